// PStream: the receiving side.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "base/file_ops.h"
#include "base/logger.h"
#include "wire/pstream.h"
#include "wire/wire_internal.h"

using wire_internal::kStreamLog;

namespace {

// Progress is logged when written is an exact multiple of this: 104857600 / 81920 = 1280, so a
// body logs once every 1280 full chunks, and a body shorter than 100 MiB never does.
constexpr uint64_t kProgressLogStep = 104857600;  // 100 MiB
// A watched body goes to its sink in groups of this many chunks (about 1 MiB): handing the
// sink every 80 KiB chunk cost as much in thread hand-overs as the digest saved.
constexpr size_t kSinkGroupChunks = 13;

// Writes the whole buffer, retrying after EINTR and after short writes; returns 0, the errno of a
// failed write, or EIO when write reports 0 bytes, so the loop cannot spin forever.
int WriteAll(int fd, const uint8_t* buf, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, buf, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// The two errors that mean the file system has no room left; only these can turn into ERR_DISKFULL
// or the read-past-full path below.
bool IsDiskFull(int err) {
    return err == ENOSPC || err == EDQUOT;
}

}  // namespace

// The charge is added before it is tested, so the counters keep the refused amount: with the
// default 32 MiB byte budget, 33554431 bytes spent plus a 2-byte string length gives 33554433, and
// ERR_STREAM.
int PStream::Charge(uint64_t elements, uint64_t bytes) {
    m_elements += elements;
    m_bytes += bytes;
    if (m_elements <= m_max_elements && m_bytes <= m_max_bytes) {
        return ERR_OK;
    }
    Logger::LogMsg(Logger::L_ERR, kStreamLog,
                   "[ERROR] stream(%d): message over its budget of %llu elements and %llu bytes\n",
                   __LINE__, static_cast<unsigned long long>(m_max_elements),
                   static_cast<unsigned long long>(m_max_bytes));
    return ERR_STREAM;
}

// Every tag byte, TAG_END included, costs one byte of the budget; a failed channel read is passed
// through ChannelFailed.
int PStream::RecvTag(Channel& ch, uint8_t& tag) {
    int rc = ch.ReadByte(tag);
    if (rc != 0) {
        return ChannelFailed(rc);
    }
    return Charge(0, 1);
}

int PStream::RecvObject(Channel& ch, PObject& obj) {
    uint8_t tag = 0;
    int rc = RecvTag(ch, tag);
    if (rc != ERR_OK) {
        return rc;
    }
    return RecvDispatch(ch, tag, obj);
}

// One element is charged before the tag is examined, so every value counts once whatever its kind,
// even an unknown tag that is then refused; a map key is charged separately in RecvString.
int PStream::RecvDispatch(Channel& ch, uint8_t tag, PObject& obj) {
    if (int rc = Charge(1, 0); rc != ERR_OK) {
        return rc;
    }
    switch (tag) {
        case TAG_NULL:
            return RecvNull(ch, obj);
        case TAG_INTEGER:
            return RecvInteger(ch, obj);
        case TAG_STRING: {
            ustring text;
            int rc = RecvString(ch, text, false);
            if (rc == ERR_OK) {
                obj = text;
                if (m_debug) {
                    Logger::LogMsg(Logger::L_DEBUG, kStreamLog, "%s\"%s\"\n", Indent(),
                                   Masked() ? "***" : text.c_str_utf8());
                }
            }
            return rc;
        }
        case TAG_BINARY:
            return RecvBinary(ch, obj.asBinary());
        case TAG_ARRAY:
        case TAG_MAP:
            // indent counts the arrays and maps open around this element, so with MAX_DEPTH 64 the
            // 65th nested one is refused before anything is read into it.
            if (indent >= MAX_DEPTH) {
                Logger::LogMsg(Logger::L_ERR, kStreamLog,
                               "[ERROR] stream(%d): nesting deeper than %zu levels\n", __LINE__,
                               MAX_DEPTH);
                return ERR_STREAM;
            }
            return tag == TAG_ARRAY ? RecvArray(ch, obj) : RecvMap(ch, obj);
        default:
            Logger::LogMsg(Logger::L_ERR, kStreamLog, "[ERROR] stream(%d): unknown tag %u\n",
                           __LINE__, static_cast<unsigned>(tag));
            return ERR_STREAM;
    }
}

// A null carries a length byte that must be zero; the target is cleared only after that check, and
// SetProgress(0, 0) marks that no binary is in course.
int PStream::RecvNull(Channel& ch, PObject& obj) {
    SetProgress(0, 0);
    uint8_t len = 0;
    int rc = ch.ReadByte(len);
    if (rc != 0) {
        return ChannelFailed(rc);
    }
    if (len != 0) {
        Logger::LogMsg(Logger::L_ERR, kStreamLog,
                       "[ERROR] stream(%d): expect length 0, but we've got %u\n", __LINE__,
                       static_cast<unsigned>(len));
        return ERR_STREAM;
    }
    obj.clear();
    return Charge(0, 1);
}

// The width byte says how many big-endian bytes follow: width 0 gives 0, and bytes 01 00 with
// width 2 give 256. Both the width byte and the value bytes are charged before the value is read.
int PStream::RecvInteger(Channel& ch, PObject& obj) {
    SetProgress(0, 0);
    uint8_t width = 0;
    int rc = ch.ReadByte(width);
    if (rc != 0) {
        return ChannelFailed(rc);
    }
    if (width > 8) {
        Logger::LogMsg(Logger::L_ERR, kStreamLog,
                       "[ERROR] stream(%d): integer of %u bytes, at most 8 allowed\n", __LINE__,
                       static_cast<unsigned>(width));
        return ERR_STREAM;
    }
    if ((rc = Charge(0, 1u + width)) != ERR_OK) {
        return rc;
    }
    uint8_t bytes[8];
    if (width > 0 && (rc = ch.Read(bytes, width)) != 0) {
        return ChannelFailed(rc);
    }
    // Each step shifts in the next byte, most significant first; with at most 8 bytes nothing is
    // shifted out of the 64-bit value.
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        value = (value << 8) | bytes[i];
    }
    obj = value;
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

// The tag has been read. The text is cut at its first zero byte, and the cut noted.
int PStream::RecvString(Channel& ch, ustring& text, bool is_key) {
    // The 16-bit length bounds the scratch buffer at 65535 bytes, so no length field can make it
    // grow further; m_text is reused by every string the stream receives.
    SetProgress(0, 0);
    uint16_t len = 0;
    int rc = ch.ReadInt16(len);
    if (rc != 0) {
        return ChannelFailed(rc);
    }
    // A key is an element of its own (a map entry); a value was counted by its dispatch.
    if ((rc = Charge(is_key ? 1 : 0, 2u + len)) != ERR_OK) {
        return rc;
    }
    m_text.resize(len);
    if (len > 0 && (rc = ch.Read(m_text.data(), len)) != 0) {
        return ChannelFailed(rc);
    }
    // A string holding a zero byte is noted under the keys of the map entries open around it, e.g.
    // "file.name" inside keys "file" then "name", or "" at the top; a map key is read before it is
    // pushed, so a cut key is named by its parent's path.
    if (len > 0 && std::memchr(m_text.data(), 0, len) != nullptr) {
        std::lock_guard<std::mutex> g(status_lock);
        std::string path;
        for (const ustring& key : history) {
            path += path.empty() ? "" : ".";
            path += key.c_str_utf8();
        }
        m_nul_cut.push_back(path);
    }
    text.assign(m_text.data(), len);
    return ERR_OK;
}

// Received elements are appended after any the array already holds: an array of two that receives
// three ends with five.
int PStream::RecvArray(Channel& ch, PObject& obj) {
    PObject::array_type& arr = obj.asArray();  // keeps existing elements; new ones follow
    if (m_debug) {
        Logger::LogMsg(Logger::L_DEBUG, kStreamLog, "%s[\n", Indent());
    }
    ++indent;
    for (;;) {
        uint8_t tag = 0;
        int rc = RecvTag(ch, tag);
        if (rc != ERR_OK) {
            return rc;
        }
        if (tag == TAG_END) {
            break;
        }
        // The new slot is a default element that RecvDispatch fills; on failure it stays in the
        // array with whatever was decoded into it.
        arr.emplace_back();
        rc = RecvDispatch(ch, tag, arr.back());
        if (rc != ERR_OK) {
            return rc;
        }
    }
    --indent;
    if (m_debug) {
        Logger::LogMsg(Logger::L_DEBUG, kStreamLog, "%s]\n", Indent());
    }
    return ERR_OK;
}

int PStream::RecvMap(Channel& ch, PObject& obj) {
    obj.asMap();  // keeps existing entries; arriving ones merge into them
    if (m_debug) {
        Logger::LogMsg(Logger::L_DEBUG, kStreamLog, "%s{\n", Indent());
    }
    ++indent;
    for (;;) {
        uint8_t tag = 0;
        int rc = RecvTag(ch, tag);
        if (rc != ERR_OK) {
            return rc;
        }
        if (tag == TAG_END) {
            break;
        }
        // A map key must carry the string tag; any other tag before TAG_END ends the message with
        // ERR_STREAM.
        if (tag != TAG_STRING) {
            Logger::LogMsg(Logger::L_ERR, kStreamLog,
                           "[ERROR] stream(%d): PStream: expect string, but get tag %u\n", __LINE__,
                           static_cast<unsigned>(tag));
            return ERR_STREAM;
        }
        ustring key;
        rc = RecvString(ch, key, true);
        if (rc != ERR_OK) {
            return rc;
        }
        if (m_debug) {
            Logger::LogMsg(Logger::L_DEBUG, kStreamLog, "%s\"%s\":\n", Indent(), key.c_str_utf8());
        }
        PushKey(key);
        // obj[key] reaches the existing entry of that key, or a new one, so an entry prepared
        // beforehand (a binary target, say) receives the arriving value in place. The key is
        // pushed before the value is received and popped only once it succeeds.
        rc = RecvObject(ch, obj[key]);
        if (rc != ERR_OK) {
            return rc;  // the key stays on the stack for the error log
        }
        PopKey();
    }
    --indent;
    if (m_debug) {
        Logger::LogMsg(Logger::L_DEBUG, kStreamLog, "%s}\n", Indent());
    }
    return ERR_OK;
}

// Opens the target file of an arriving binary as the prepared offset asks: 0 = create or
// truncate, equal to length = append, otherwise cut (or extend) at offset and append.
// Returns the descriptor, or -1 after logging.
int PStream::OpenForReceive(PObject::binary_type& bin) {
    const char* path = bin.path.c_str_utf8();
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (bin.offset == 0) {
        flags |= O_TRUNC;
    } else {
        // Example: offset 100 of a file prepared with length 250 cuts the file to 100 bytes and
        // appends from there; offset 250 with length 250 only appends. This open has no O_CREAT,
        // so the file must already exist.
        if (bin.offset != bin.length) {
            int fd = ::open(path, O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                Logger::LogMsg(Logger::L_ERR, kStreamLog,
                               "[ERROR] stream(%d): CreateFile: Error code %d\n", __LINE__, errno);
                return -1;
            }
            // errno is saved before close, which may overwrite it.
            int trc = ftruncate(fd, static_cast<off_t>(bin.offset));
            int terr = errno;
            ::close(fd);
            if (trc != 0) {
                Logger::LogMsg(Logger::L_ERR, kStreamLog,
                               "[ERROR] stream(%d): SetEndOfFile: Error code %d\n", __LINE__, terr);
                return -1;
            }
        }
        flags |= O_APPEND;
    }
    int fd = ::open(path, flags, 0666);
    if (fd < 0) {
        Logger::LogMsg(Logger::L_ERR, kStreamLog,
                       "[ERROR] stream(%d): CreateFile(\"%s\"): Error code %d\n", __LINE__, path,
                       errno);
        return -1;
    }
    return fd;
}

int PStream::RecvBinary(Channel& ch, PObject::binary_type& bin) {
    uint64_t len = 0;
    int rc = ch.ReadInt64(len);
    if (rc != 0) {
        return ChannelFailed(rc);
    }
    // Only the 8-byte length counts against the byte budget; the body goes straight to disk and is
    // not charged.
    if ((rc = Charge(0, 8)) != ERR_OK) {
        return rc;
    }
    // Without a prepared path, a temporary file is made in recv_path; on failure bin.path is
    // cleared again, so the element names no file.
    if (bin.path.empty()) {
        // Nowhere prepared: a new file in the receive directory, never a guessed place.
        if (recv_path.empty() || FSMktemp(recv_path, bin.path) != 0) {
            Logger::LogMsg(Logger::L_ERR, kStreamLog,
                           "[ERROR] stream(%d): no receive location for a binary of %llu bytes\n",
                           __LINE__, static_cast<unsigned long long>(len));
            bin.path.clear();
            return ERR_SYS;
        }
        // A fresh temporary file has offset 0, so the open below truncates it and offset and
        // length count from zero.
        bin.offset = 0;
        bin.length = 0;
    } else {
        Logger::LogMsg(Logger::L_DEBUG, kStreamLog,
                       "[DEBUG] stream(%d): store binary to %s, offset %llu\n", __LINE__,
                       bin.path.c_str_utf8(), static_cast<unsigned long long>(bin.offset));
    }
    int fd = OpenForReceive(bin);
    if (fd < 0) {
        return ERR_SYS;
    }
    uint64_t written = 0;
    BodySink* sink = nullptr;
    // The sink chooses per body whether to watch it; the key path is read under status_lock, the
    // lock GetStatus takes from other threads.
    if (m_sink != nullptr) {
        ustring key_path;
        {
            std::lock_guard<std::mutex> g(status_lock);
            key_path = KeyPathLocked();
        }
        if (m_sink->BodyBegin(key_path, bin.path, bin.offset, len)) {
            sink = m_sink;
        }
    }
    // The buffers outlive the sink's last call: it may still be digesting the last piece.
    const size_t count = sink != nullptr ? 2 * kSinkGroupChunks : 1;
    // Unwatched, a single 81920-byte chunk is reused; watched, two groups of 13 chunks, 2129920
    // bytes, so one group can be read into while the sink holds the other.
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[CHUNK_SIZE * count]);
    if (!buf) {
        Logger::LogMsg(Logger::L_ERR, kStreamLog, "[ERROR] stream(%d): malloc error\n", __LINE__);
        rc = ERR_SYS;
    } else {
        rc = ReceiveBody(ch, fd, bin.path, len, written, sink, buf.get(), count);
    }
    // A failing close can still report a full disk; it only changes a result that was ERR_OK, and
    // with read-past-full it marks the message instead of failing the element.
    if (::close(fd) != 0 && rc == ERR_OK) {
        if (IsDiskFull(errno) && m_read_past_full)
            m_disk_full = true;
        else
            rc = IsDiskFull(errno) ? ERR_DISKFULL : ERR_SYS;
    }
    if (sink != nullptr) {
        // complete is false after any failure, and also after the read-past-full path, which
        // returns ERR_OK with fewer bytes written than len.
        sink->BodyEnd(rc == ERR_OK && written == len);
    }
    // Offset and length move past the bytes actually written, so a cut body leaves bin describing
    // only what reached the file: a prepared offset 100 plus 5000 bytes written gives offset and
    // length 5100.
    bin.offset += written;
    bin.length = bin.offset;
    if (rc == ERR_OK && m_debug) {
        Logger::LogMsg(Logger::L_DEBUG, kStreamLog,
                       "%sbinary has been stored at '%s' with length %llu\n", Indent(),
                       bin.path.c_str_utf8(), static_cast<unsigned long long>(bin.length));
    }
    return rc;
}

// Returns ERR_OK also when the disk filled and the rest of the body was read and dropped; written
// then counts only the chunks fully written before the failing one.
int PStream::ReceiveBody(Channel& ch, int fd, const ustring& path, uint64_t len,
                         uint64_t& written, BodySink* sink, uint8_t* buf, size_t count) {
    // A body is read and written chunk by chunk (a cut keeps every chunk written). A watched
    // body is handed to the sink a group of chunks at a time, alternating between two groups:
    // the sink may still be digesting one while the next one arrives into the other.
    const size_t group = count > 1 ? count / 2 : 1;
    // Progress starts at 0 of len and is updated after each chunk, so GetStatus sees the body
    // advance.
    SetProgress(0, len);
    size_t cur = 0;    // group being filled
    size_t filled = 0;  // its chunks' bytes so far
    while (written < len) {
        // Unwatched, group is 1 and cur and filled stay 0, so every chunk lands at the start of
        // buf; watched, chunks pile up in group cur until it holds 13 chunks or the body ends.
        uint8_t* piece = buf + CHUNK_SIZE * (group * cur) + filled;
        // Only the last read is short: a body of 200000 bytes is read as 81920, 81920 and 36160.
        size_t want = static_cast<size_t>(std::min<uint64_t>(CHUNK_SIZE, len - written));
        int rc = ch.Read(piece, want);
        if (rc != 0) {
            return ChannelFailed(rc);
        }
        int err = WriteAll(fd, piece, want);
        if (err != 0) {
            Logger::LogMsg(Logger::L_ERR, kStreamLog,
                           "[ERROR] stream(%d): write to %s failed: Error code %d\n", __LINE__,
                           path.c_str_utf8(), err);
            if (!IsDiskFull(err))
                return ERR_SYS;
            if (!m_read_past_full)
                return ERR_DISKFULL;
            // The message goes on after the body: read the rest of it and drop it.
            // Into a buffer of its own: the sink may still be digesting the ones above.
            m_disk_full = true;
            std::unique_ptr<uint8_t[]> drop(new (std::nothrow) uint8_t[CHUNK_SIZE]);
            if (!drop)
                return ERR_DISKFULL;
            // The failing chunk was already read, so len - written - want bytes remain on the
            // channel; they are read and dropped so that the next element starts where expected.
            for (uint64_t left = len - written - want; left > 0;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK_SIZE, left));
                if ((rc = ch.Read(drop.get(), n)) != 0)
                    return ChannelFailed(rc);
                left -= n;
            }
            return ERR_OK;
        }
        written += want;
        filled += want;
        // Example: a watched body of 200000 bytes never fills a 13-chunk group, so the sink gets a
        // single BodyData of 200000 bytes when written reaches len; a larger body alternates cur
        // between the two halves of buf.
        if (sink != nullptr && (filled == CHUNK_SIZE * group || written == len)) {
            sink->BodyData(buf + CHUNK_SIZE * (group * cur), filled);
            cur ^= 1;
            filled = 0;
        } else if (sink == nullptr) {
            // Unwatched, the single chunk buffer is reused for the next read.
            filled = 0;
        }
        if (written % kProgressLogStep == 0) {
            Logger::LogMsg(Logger::L_INFO, kStreamLog,
                           "[INFO] stream(%d): receiving %s ... (%llu / %llu)\n", __LINE__,
                           path.c_str_utf8(), static_cast<unsigned long long>(written),
                           static_cast<unsigned long long>(len));
        }
        SetProgress(written, len);
    }
    return ERR_OK;
}
