// PStream: whole-value operations, progress and the sending side.
#include "wire/pstream.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "base/logger.h"
#include "base/posix_io.h"
#include "wire/wire_internal.h"

using wire_internal::kStreamLog;

namespace {

// A progress line is logged when the sent count of a binary lands exactly on a multiple of this
// value.
constexpr uint64_t kProgressLogStep = 104857600;  // 100 MiB

}  // namespace

int PStream::Send(Channel& channel, const PObject& value) {
    // The debug check is taken once per value, so a change of log level mid-send takes effect at
    // the next Send.
    m_debug = Logger::IsEnabled(Logger::L_DEBUG, kStreamLog);
    m_channel_error = 0;
    indent = 0;
    // The flush runs only after the whole value has encoded without error; a failed encode skips
    // it.
    int rc = SendObject(channel, value);
    if (rc == ERR_OK) {
        int frc = channel.FlushWrite(0);
        if (frc != 0) {
            // A flush failure is recorded like any other channel failure and reported as ERR_IO.
            rc = ChannelFailed(frc);
        }
    }
    Finish(rc);
    return rc;
}

int PStream::Recv(Channel& channel, PObject& value) {
    m_debug = Logger::IsEnabled(Logger::L_DEBUG, kStreamLog);
    m_channel_error = 0;
    indent = 0;
    // The per-receive counters are reset so that figures from the previous reply cannot carry into
    // this one.
    m_elements = 0;
    m_bytes = 0;
    m_nul_cut.clear();
    m_disk_full = false;
    int rc = RecvObject(channel, value);
    // m_disk_full turns an otherwise successful receive into ERR_DISKFULL; a failing receive keeps
    // its own code.
    if (rc == ERR_OK && m_disk_full)
        rc = ERR_DISKFULL;
    Finish(rc);
    return rc;
}

void PStream::Finish(int rc) {
    // This runs after every Send and Recv. On failure the key stack still holds the keys down to
    // the failing value, so the log names where it broke. Afterwards the stack, secret-key count,
    // progress and indent are all reset, so GetStatus reports empty.
    std::lock_guard<std::mutex> g(status_lock);
    if (rc != ERR_OK) {
        ustring stack = KeyPathLocked();
        Logger::LogMsg(Logger::L_ERR, kStreamLog, "[ERROR] stream(%d): Error stack: %s\n", __LINE__,
                       stack.c_str_utf8());
    }
    history.clear();
    m_secret_keys = 0;
    total_sent = 0;
    total_size = 0;
    indent = 0;
}

// Taking status_lock lets another thread poll the item and progress while a transfer runs.
void PStream::GetStatus(ustring& item, uint64_t& sent, uint64_t& size) {
    std::lock_guard<std::mutex> g(status_lock);
    item = KeyPathLocked();
    sent = total_sent;
    size = total_size;
}

void PStream::GetProgress(uint64_t& sent, uint64_t& size) {
    std::lock_guard<std::mutex> g(status_lock);
    sent = total_sent;
    size = total_size;
}

// The first key, then "." and each key of the stack, the first included: keys file, data
// give "file.file.data". Readers of the status compare with that exact text.
ustring PStream::KeyPathLocked() const {
    // The caller must hold status_lock, as Finish and GetStatus both do. An empty stack gives
    // empty text.
    ustring text;
    if (history.empty()) {
        return text;
    }
    text = history.front();
    for (const ustring& key : history) {
        text += '.';
        text += key;
    }
    return text;
}

void PStream::SetProgress(uint64_t sent, uint64_t size) {
    std::lock_guard<std::mutex> g(status_lock);
    total_sent = sent;
    total_size = size;
}

// m_secret_keys counts the stack entries that IsSecretKey accepts. PopKey applies the same test,
// so the count always matches the keys currently on the stack.
void PStream::PushKey(const ustring& key) {
    std::lock_guard<std::mutex> g(status_lock);
    history.push_back(key);
    if (wire_internal::IsSecretKey(key)) {
        ++m_secret_keys;
    }
}

void PStream::PopKey() {
    std::lock_guard<std::mutex> g(status_lock);
    // Popping an empty stack is ignored, and the count is left unchanged.
    if (!history.empty()) {
        if (wire_internal::IsSecretKey(history.back())) {
            --m_secret_keys;
        }
        history.pop_back();
    }
}

int PStream::ChannelFailed(int rc) {
    // The channel's own code is kept in m_channel_error while callers see only ERR_IO; Send and
    // Recv clear it at the start.
    m_channel_error = rc;
    Logger::LogMsg(Logger::L_WARNING, kStreamLog, "[WARNING] stream(%d): Channel: %d\n", __LINE__,
                   rc);
    return ERR_IO;
}

const char* PStream::Indent() const {
    static const char kSpaces[] = "                      ";  // 11 levels of two blanks
    // Depth is capped at 11, and the pointer skips the unused front of the 22 blanks: indent 3
    // gives kSpaces + 16, which is six blanks, and indent 20 gives all 22.
    size_t level = indent > 11 ? 11 : indent;
    return kSpaces + (22 - 2 * level);
}

int PStream::SendObject(Channel& ch, const PObject& obj) {
    // An unknown type yields ERR_SYS without writing anything; integers always go out through
    // asUInt64.
    switch (obj.getType()) {
        case PObject::TYPE_NULL:
            return SendNull(ch);
        case PObject::TYPE_INTEGER:
            return SendInteger(ch, obj.asUInt64());
        case PObject::TYPE_STRING: {
            // asString copies; the const map/array accessors below do not.
            return SendString(ch, obj.asString(), false);
        }
        case PObject::TYPE_BINARY:
            return SendBinary(ch, obj.asBinary());
        case PObject::TYPE_ARRAY:
            return SendArray(ch, obj.asArray());
        case PObject::TYPE_MAP:
            return SendMap(ch, obj.asMap());
        default:
            return ERR_SYS;
    }
}

int PStream::SendNull(Channel& ch) {
    // Clears the progress that a previous binary left behind, so status readers do not see a
    // finished file as current.
    SetProgress(0, 0);
    const uint8_t bytes[2] = {TAG_NULL, 0};
    int rc = ch.Write(bytes, sizeof(bytes));
    return rc == 0 ? ERR_OK : ChannelFailed(rc);
}

int PStream::SendInteger(Channel& ch, uint64_t value) {
    SetProgress(0, 0);
    // Picks the smallest width of 1, 2, 4 or 8 bytes that holds the value. For example, 300
    // (0x012C) gets width 2 and goes out as tag, 2, 0x01, 0x2C, four bytes in all.
    uint8_t width = value < 0x100ULL ? 1 : value < 0x10000ULL ? 2 : value < 0x100000000ULL ? 4 : 8;
    uint8_t bytes[10];
    bytes[0] = TAG_INTEGER;
    bytes[1] = width;
    // Most significant byte first: i = 0 shifts by 8*(width-1).
    for (int i = 0; i < width; ++i) {
        bytes[2 + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    }
    int rc = ch.Write(bytes, 2u + width);
    if (rc != 0) {
        return ChannelFailed(rc);
    }
    if (m_debug) {
        if (Masked()) {
            Logger::LogMsg(Logger::L_DEBUG, kStreamLog, "%s***\n", Indent());
        } else {
            Logger::LogMsg(Logger::L_DEBUG, kStreamLog, "%s%llu\n", Indent(),
                           static_cast<unsigned long long>(value));
        }
    }
    return ERR_OK;
}

int PStream::SendString(Channel& ch, const ustring& text, bool is_key) {
    // Keys leave progress alone, so a value's progress is not cleared by its own key; SendMap logs
    // keys itself.
    if (!is_key) {
        SetProgress(0, 0);
    }
    size_t len = text.length();
    if (len > 0xFFFF) {
        // The length field has 16 bits; a cut length would desynchronise the peer.
        Logger::LogMsg(Logger::L_ERR, kStreamLog,
                       "[ERROR] stream(%d): string of %zu bytes is too long to send\n", __LINE__,
                       len);
        return ERR_INPUT;
    }
    // The length follows the tag as 16 bits, big-endian: a 300-byte string gives 0x01 0x2C.
    uint8_t head[3] = {TAG_STRING, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    int rc = ch.Write(head, sizeof(head));
    // A string fits in one ring (65535 < 81920), so one Write suffices.
    if (rc == 0 && len > 0) {
        rc = ch.Write(text.c_str_utf8(), len);
    }
    if (rc != 0) {
        return ChannelFailed(rc);
    }
    if (m_debug && !is_key) {
        Logger::LogMsg(Logger::L_DEBUG, kStreamLog, "%s\"%s\"\n", Indent(),
                       Masked() ? "***" : text.c_str_utf8());
    }
    return ERR_OK;
}

int PStream::SendArray(Channel& ch, const PObject::array_type& arr) {
    // Elements are written in array order and closed by TAG_END. A failing element returns before
    // TAG_END and before indent is lowered; Finish resets indent afterwards.
    int rc = ch.WriteByte(TAG_ARRAY);
    if (rc != 0) {
        return ChannelFailed(rc);
    }
    if (m_debug) {
        Logger::LogMsg(Logger::L_DEBUG, kStreamLog, "%s[\n", Indent());
    }
    ++indent;
    for (const PObject& element : arr) {
        int erc = SendObject(ch, element);
        if (erc != ERR_OK) {
            return erc;
        }
    }
    --indent;
    if (m_debug) {
        Logger::LogMsg(Logger::L_DEBUG, kStreamLog, "%s]\n", Indent());
    }
    rc = ch.WriteByte(TAG_END);
    return rc == 0 ? ERR_OK : ChannelFailed(rc);
}

int PStream::SendMap(Channel& ch, const PObject::map_type& map) {
    // Members go out in the map's iteration order, each as a key string followed by its value, and
    // then TAG_END.
    int rc = ch.WriteByte(TAG_MAP);
    if (rc != 0) {
        return ChannelFailed(rc);
    }
    if (m_debug) {
        Logger::LogMsg(Logger::L_DEBUG, kStreamLog, "%s{\n", Indent());
    }
    ++indent;
    for (const auto& [key, value] : map) {
        // "_action" travels as "action": the "_" only makes the key sort first.
        ustring wire_key = (!key.empty() && key[0] == '_') ? key.substr(1) : key;
        int erc = SendString(ch, wire_key, true);
        if (erc != ERR_OK) {
            return erc;
        }
        if (m_debug) {
            Logger::LogMsg(Logger::L_DEBUG, kStreamLog, "%s\"%s\":\n", Indent(),
                           wire_key.c_str_utf8());
        }
        // The key is pushed after it is sent and popped only after its value succeeds, so the
        // status key path names the member being sent.
        PushKey(wire_key);
        erc = SendObject(ch, value);
        if (erc != ERR_OK) {
            return erc;  // the key stays on the stack for the error log
        }
        PopKey();
    }
    --indent;
    if (m_debug) {
        Logger::LogMsg(Logger::L_DEBUG, kStreamLog, "%s}\n", Indent());
    }
    rc = ch.WriteByte(TAG_END);
    return rc == 0 ? ERR_OK : ChannelFailed(rc);
}

int PStream::SendBinary(Channel& ch, const PObject::binary_type& bin) {
    const char* path = bin.path.c_str_utf8();
    // UniqueFd closes the file on every return below, and RetryEintr repeats open when a signal
    // interrupts it.
    posix_io::UniqueFd owned(
        posix_io::RetryEintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
    int fd = owned.get();
    if (fd < 0) {
        Logger::LogMsg(Logger::L_ERR, kStreamLog,
                       "[ERROR] stream(%d): CreateFile(\"%s\"): Error code %d\n", __LINE__, path,
                       errno);
        Logger::LogMsg(Logger::L_ERR, kStreamLog, "[ERROR] stream(%d): fopen error\n", __LINE__);
        return ERR_SYS;
    }
    // This is only an access-pattern hint, and its result is not checked.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Sending starts at bin.offset, so bin.length counts bytes from there, not from the start of
    // the file.
    if (lseek(fd, static_cast<off_t>(bin.offset), SEEK_SET) < 0) {
        Logger::LogMsg(Logger::L_ERR, kStreamLog, "[ERROR] stream(%d): fseek error\n", __LINE__);
        return ERR_SYS;
    }
    // The nothrow allocation turns out-of-memory into ERR_SYS instead of an exception.
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[CHUNK_SIZE]);
    if (!buf) {
        Logger::LogMsg(Logger::L_ERR, kStreamLog, "[ERROR] stream(%d): malloc error\n", __LINE__);
        return ERR_SYS;
    }
    // The tag is followed by the 64-bit length, big-endian. It is written before any file data is
    // read, so it announces exactly bin.length bytes.
    uint8_t head[9] = {TAG_BINARY};
    for (int i = 0; i < 8; ++i) {
        head[1 + i] = static_cast<uint8_t>(bin.length >> (8 * (7 - i)));
    }
    int rc = ch.Write(head, sizeof(head));
    if (rc != 0) {
        return ChannelFailed(rc);
    }
    // Progress starts at 0 of the full length and is updated after each chunk for GetStatus and
    // GetProgress.
    SetProgress(0, bin.length);
    uint64_t count = 0;
    while (count < bin.length) {
        // Each read asks for at most CHUNK_SIZE and never for more than remains, so nothing past
        // offset + length is read.
        size_t want = static_cast<size_t>(std::min<uint64_t>(CHUNK_SIZE, bin.length - count));
        ssize_t n = posix_io::RetryEintr([&] { return ::read(fd, buf.get(), want); });
        if (n < 0) {
            Logger::LogMsg(Logger::L_ERR, kStreamLog, "[ERROR] stream(%d): fread error\n",
                           __LINE__);
            return ERR_SYS;
        }
        if (n == 0) {
            break;  // end of file before `length` bytes
        }
        rc = ch.Write(buf.get(), static_cast<size_t>(n));
        if (rc != 0) {
            return ChannelFailed(rc);
        }
        count += static_cast<uint64_t>(n);
        if (count % kProgressLogStep == 0) {
            Logger::LogMsg(Logger::L_INFO, kStreamLog,
                           "[INFO] stream(%d): sending %s ... (%llu / %llu)\n", __LINE__, path,
                           static_cast<unsigned long long>(count),
                           static_cast<unsigned long long>(bin.length));
        }
        SetProgress(count, bin.length);
    }
    // Fewer bytes than the header announced give ERR_STREAM after the bytes already read have been
    // written.
    if (count != bin.length) {
        Logger::LogMsg(Logger::L_ERR, kStreamLog, "[ERROR] stream(%d): file length is incorrect.\n",
                       __LINE__);
        return ERR_STREAM;
    }
    if (m_debug) {
        Logger::LogMsg(Logger::L_DEBUG, kStreamLog, "%sbinary, %llu bytes\n", Indent(),
                       static_cast<unsigned long long>(bin.length));
    }
    return ERR_OK;
}
