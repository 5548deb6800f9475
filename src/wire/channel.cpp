// Channel: rings, plain socket operations, opening and closing. TLS lives in channel_ssl.cpp.
#include "wire/channel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "base/logger.h"
#include "base/posix_io.h"
#include "wire/wire_internal.h"

using posix_io::Deadline;
using posix_io::RetryEintr;
using posix_io::UniqueFd;
using wire_internal::ErrnoText;
using wire_internal::kChannelLog;
using wire_internal::NowMs;

namespace {

// Runs once per process. SIGPIPE is switched to ignore only while its disposition is still the
// default, so a handler or ignore setting installed elsewhere is kept. With the signal ignored, a
// write to a closed connection returns an error instead of ending the process.
void IgnoreSigpipeOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            signal(SIGPIPE, SIG_IGN);
        }
    });
}

// Converts a timeval to milliseconds, clamped between 0 and one day so it fits in an int. For
// example, {1 s, 500000 us} gives 1500, and a negative time gives 0.
int PollMs(const timeval& tv) {
    long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    return static_cast<int>(std::clamp<long long>(ms, 0, 24LL * 3600 * 1000));
}

// True when `limit` seconds (0 = none) have passed since `since_ms`.
bool LimitReached(uint32_t limit, int64_t since_ms) {
    // For example, with limit 30 and since_ms 1000, the result becomes true once NowMs() reaches
    // 31000. A limit of 0 never ends.
    return limit != 0 && NowMs() - since_ms >= static_cast<int64_t>(limit) * 1000;
}

// The end of an inactivity limit of `limit` seconds from now (0 = none).
Deadline InactivityDeadline(uint32_t limit) {
    return limit == 0 ? Deadline::Never() : Deadline::In(static_cast<int64_t>(limit) * 1000);
}

// Sends each flushed message at once. With Nagle's algorithm on, a message written while an
// earlier one is still unacknowledged waits for that acknowledgement, which the peer delays
// (40 ms on Linux) while it has nothing to send: every pipelined request after the first, and
// every reply after the first of a pipeline, waited so. The channel's ring already gathers a
// message into one write, so this adds no small segments of its own. Best effort: a socket
// that is not TCP (a test's socketpair) keeps its behaviour.
void SetNoDelay(int sock) {
    int on = 1;
    (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

}  // namespace

// Allocates two rings of `cap` bytes each: one for buffered reads and one for buffered writes.
// m_timeout is the wait of each single poll (1 s) and is separate from channel_timeout, the
// inactivity limit. The plain ops with a null context make IsClosed true until an Open call
// succeeds.
Channel::Channel(size_t cap) : capacity(cap) {
    IgnoreSigpipeOnce();
    w_buf = new uint8_t[capacity];
    r_buf = new uint8_t[capacity];
    m_timeout.tv_sec = 1;
    m_timeout.tv_usec = 0;
    m_ops.context = nullptr;
    SwitchChannelOp(CHANNEL_PLAIN_MODE);
}

// The rings are freed only after Close, because Close still flushes pending bytes out of w_buf.
Channel::~Channel() {
    // Not virtual dispatch here: derived parts are gone already, the base close is enough.
    Channel::Close();
    delete[] w_buf;
    delete[] r_buf;
}

// Accepts any argument and opens nothing. It returns 0 without touching the channel.
int Channel::Open(const char*) {
    return 0;
}

// Adopts an already connected socket. An open channel or a negative fd is rejected. If setting an
// option fails, the socket is not taken: it stays with the caller and is not closed here. On
// success the fd is owned through a heap holder, which PlainClose later closes and frees.
int Channel::Open(int sock, bool set_options) {
    if (!IsClosed()) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): Open: Channel already opened [%d]\n", __LINE__,
                       GetFd());
        Logger::LogMsg(Logger::L_WARNING, kChannelLog, "[WARNING] channel(%d): Open: %s\n",
                       __LINE__, GetErrorString(WIRE_INVALID_ARG));
        return WIRE_INVALID_ARG;
    }
    if (sock < 0) {
        return WIRE_INVALID_ARG;
    }
    if (set_options) {
        if (SetLinger(sock, 1) != 0) {
            Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                           "[WARNING] channel(%d): Open: SetLinger to socket [%d] failed, %s\n",
                           __LINE__, sock, GetErrorString(WIRE_SYSTEM));
            return WIRE_SYSTEM;
        }
        if (SetNonBlock(sock) != 0) {
            Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                           "[WARNING] channel(%d): Open: SetNonBlock to socket [%d] failed, %s\n",
                           __LINE__, sock, GetErrorString(WIRE_SYSTEM));
            return WIRE_SYSTEM;
        }
    }
    // TCP_NODELAY is applied even when set_options is false.
    SetNoDelay(sock);
    SwitchChannelOp(CHANNEL_PLAIN_MODE);
    // Both rings are reset so that bytes left over from an earlier connection are never read or
    // sent on this one.
    m_ops.context = new int(sock);
    ClearRead();
    ClearWrite();
    Logger::LogMsg(Logger::L_DEBUG, kChannelLog,
                   "[DEBUG] channel(%d): Channel: opening socket %d\n", __LINE__, sock);
    return WIRE_OK;
}

// Accepts only a dotted IPv4 address; no name lookup is done. Arguments are checked before the
// current connection is closed, so a bad address leaves that connection open. UniqueFd closes the
// new socket on every failure path. It is released into the holder only after connect succeeds,
// and any connect failure is reported as WIRE_IO.
int Channel::Open(const char* address, int port) {
    if (address == nullptr || port < 0 || port > 65535) {
        return WIRE_INVALID_ARG;
    }
    in_addr probe{};
    if (inet_pton(AF_INET, address, &probe) != 1) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): Invalid argumants (ip: %s, port: %d\n", __LINE__,
                       address, port);
        return WIRE_INVALID_ARG;
    }
    if (!IsClosed()) {
        Close();
    }
    UniqueFd sock(CreateSock());
    if (!sock) {
        return WIRE_IO;
    }
    if (SetLinger(sock.get(), 1) != 0 || SetNonBlock(sock.get()) != 0) {
        return WIRE_SYSTEM;
    }
    SetNoDelay(sock.get());
    // Waits for the connection up to channel_timeout seconds. A value of 0 waits without limit.
    if (ConnectWithTimeout(sock.get(), address, port) != 0) {
        return WIRE_IO;
    }
    SwitchChannelOp(CHANNEL_PLAIN_MODE);
    m_ops.context = new int(sock.release());
    ClearRead();
    ClearWrite();
    // m_peer_name is set only by this overload, not when an fd is adopted.
    m_peer_name = address;
    return WIRE_OK;
}

// Pending writes are flushed first, because FlushWrite(0) means "everything". If the flush fails,
// both rings are discarded. The active ops then close and free the context, and the else branch
// frees a holder whose fd is negative. The channel always ends in plain mode with a null context,
// and the method returns WIRE_OK even after a failed flush.
int Channel::Close() {
    if (!IsClosed()) {
        int rc = FlushWrite(0);
        if (rc != 0) {
            Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                           "[WARNING] channel(%d): FlushWrite: %s\n", __LINE__, GetErrorString(rc));
            ClearRead();
            ClearWrite();
        }
        m_ops.close(m_ops.context);
    } else if (m_ops.context != nullptr) {
        // An invalid plain holder still needs freeing.
        m_ops.close(m_ops.context);
    }
    m_ops.context = nullptr;
    m_isSSL = false;
    SwitchChannelOp(CHANNEL_PLAIN_MODE);
    return WIRE_OK;
}

// Inactivity limit in seconds used by ReadMore, FlushWrite and connect. A value of 0 means no
// limit.
void Channel::SetTimeout(uint32_t seconds) {
    channel_timeout = seconds;
}

// The flag is not owned by the channel and must stay valid while the channel does I/O. A nonzero
// value stops the next ReadMore or FlushWrite loop with WIRE_INTERRUPTED.
void Channel::SetFlag(int* abort_flag) {
    flag = abort_flag;
}

bool Channel::Aborted() const {
    return flag != nullptr && std::atomic_ref<int>(*flag).load(std::memory_order_acquire) != 0;
}

int Channel::ReadByte(uint8_t& value) {
    return Read(&value, 1);
}

// Big-endian: bytes 0x12 0x34 give 0x1234. If the read fails, `value` is left untouched.
int Channel::ReadInt16(uint16_t& value) {
    uint8_t b[2];
    int rc = Read(b, sizeof(b));
    if (rc == 0) {
        value = static_cast<uint16_t>((b[0] << 8) | b[1]);
    }
    return rc;
}

// Each byte shifts the earlier ones up by 8 bits. For example, 00 00 01 02 gives 0x0102.
int Channel::ReadInt32(uint32_t& value) {
    uint8_t b[4];
    int rc = Read(b, sizeof(b));
    if (rc == 0) {
        value = 0;
        for (uint8_t byte : b) {
            value = (value << 8) | byte;
        }
    }
    return rc;
}

int Channel::ReadInt64(uint64_t& value) {
    uint8_t b[8];
    int rc = Read(b, sizeof(b));
    if (rc == 0) {
        value = 0;
        for (uint8_t byte : b) {
            value = (value << 8) | byte;
        }
    }
    return rc;
}

int Channel::WriteByte(uint8_t value) {
    return Write(&value, 1);
}

int Channel::WriteInt16(uint16_t value) {
    uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return Write(b, sizeof(b));
}

// Fills the array from the last byte. For example, 0x01020304 is written as 01 02 03 04.
int Channel::WriteInt32(uint32_t value) {
    uint8_t b[4];
    for (int i = 3; i >= 0; --i, value >>= 8) {
        b[i] = static_cast<uint8_t>(value);
    }
    return Write(b, sizeof(b));
}

int Channel::WriteInt64(uint64_t value) {
    uint8_t b[8];
    for (int i = 7; i >= 0; --i, value >>= 8) {
        b[i] = static_cast<uint8_t>(value);
    }
    return Write(b, sizeof(b));
}

// Takes up to len buffered bytes in two memcpy calls when they wrap. For example, with capacity 8,
// r_head 6, r_size 4 and len 3, it copies bytes 6 and 7, then byte 0, leaving r_head 1 and r_size
// 1. An empty ring restarts at 0, so the next fill gets the largest contiguous room.
size_t Channel::CopyFromRing(uint8_t* out, size_t len) {
    size_t n = std::min(len, r_size);
    size_t first = std::min(n, capacity - r_head);
    std::memcpy(out, r_buf + r_head, first);
    std::memcpy(out + first, r_buf, n - first);
    r_head = (r_head + n) % capacity;
    r_size -= n;
    if (r_size == 0) {
        r_head = 0;
    }
    return n;
}

int Channel::Read(void* buf, size_t len) {
    size_t done = 0;
    return Read(buf, len, done);
}

// `done` counts the bytes delivered even when a failure is returned. Buffered bytes are used
// first. Each ReadMore call asks for no more than is still missing and no more than the ring can
// take, so len may exceed the capacity. Bytes that arrived are copied before rc is checked, so a
// partial read is still counted.
int Channel::Read(void* buf, size_t len, size_t& done) {
    done = 0;
    uint8_t* out = static_cast<uint8_t*>(buf);
    done += CopyFromRing(out, len);
    while (done < len) {
        if (IsClosed()) {
            return WIRE_IO;
        }
        int rc = ReadMore(std::min(len - done, capacity - r_size));
        done += CopyFromRing(out + done, len - done);
        if (rc != 0) {
            return rc;
        }
    }
    return WIRE_OK;
}

// Fills the read ring with up to `want` bytes, one contiguous free stretch at a time. A
// WIRE_TIMEOUT from the op only means one poll interval passed. It is retried until
// channel_timeout seconds go by without any bytes arriving, and every successful read restarts
// that clock. With channel_timeout 0, only the abort flag or an I/O error ends the wait.
int Channel::ReadMore(size_t want) {
    if (IsClosed()) {
        return WIRE_IO;
    }
    want = std::min(want, capacity - r_size);
    size_t added = 0;
    int64_t last_progress = NowMs();
    while (added < want) {
        if (Aborted()) {
            return WIRE_INTERRUPTED;
        }
        if (r_size == 0) {
            r_head = 0;
        }
        // The free stretch runs from the tail to the end of the buffer, or up to the head when the
        // data wraps. For example, with capacity 8, head 2 and size 6, tail is 0 and room is 2. A
        // full ring also has tail equal to head, so its room must be forced to 0.
        size_t tail = (r_head + r_size) % capacity;
        size_t room = tail >= r_head ? capacity - tail : r_head - tail;
        if (r_size == capacity) {
            room = 0;
        }
        if (room == 0) {
            break;
        }
        int n = m_ops.read(this, m_ops.context, r_buf + tail, room);
        if (n == WIRE_TIMEOUT) {
            if (LimitReached(channel_timeout, last_progress)) {
                Logger::LogMsg(Logger::L_DEBUG, kChannelLog,
                               "[DEBUG] channel(%d): ReadMore: Channel timeout for %u seconed\n",
                               __LINE__, channel_timeout);
                return WIRE_TIMEOUT;
            }
            continue;
        }
        if (n < 0) {
            return n;
        }
        r_size += static_cast<size_t>(n);
        added += static_cast<size_t>(n);
        last_progress = NowMs();
    }
    return WIRE_OK;
}

// Write only buffers; nothing is sent until the ring lacks room or FlushWrite is called. When
// there is not enough room, just the shortfall is flushed. For example, with capacity 8, w_size 6
// and len 4, the free space is 2, so at least 2 bytes are sent first. A block larger than the
// whole ring is refused.
int Channel::Write(const void* buf, size_t len) {
    if (len > capacity) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): Write: Exceed maximum data block size\n", __LINE__);
        return WIRE_INVALID_ARG;
    }
    if (capacity - w_size < len) {
        int rc = FlushWrite(len - (capacity - w_size));
        if (rc != 0) {
            Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                           "[WARNING] channel(%d): Write: FlushWrite failed\n", __LINE__);
            return rc;
        }
    }
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    size_t tail = (w_head + w_size) % capacity;
    size_t first = std::min(len, capacity - tail);
    std::memcpy(w_buf + tail, in, first);
    std::memcpy(w_buf, in + first, len - first);
    w_size += len;
    return WIRE_OK;
}

void Channel::ClearRead() {
    r_head = 0;
    r_size = 0;
}

void Channel::ClearWrite() {
    w_head = 0;
    w_size = 0;
}

// A want of 0, or more than is pending, means everything. Each pass sends the contiguous stretch
// from w_head to the buffer's end, which is not cut at `want`, so more than requested can go out.
// Timeouts follow the same inactivity rule as ReadMore.
int Channel::FlushWrite(size_t want) {
    if (want == 0 || want > w_size) {
        want = w_size;
    }
    if (want == 0) {
        return WIRE_OK;
    }
    if (IsClosed()) {
        return WIRE_IO;
    }
    size_t sent = 0;
    int64_t last_progress = NowMs();
    while (sent < want) {
        if (Aborted()) {
            return WIRE_INTERRUPTED;
        }
        size_t stretch = std::min(w_size, capacity - w_head);
        int n = m_ops.write(this, m_ops.context, w_buf + w_head, stretch);
        if (n == WIRE_TIMEOUT) {
            if (LimitReached(channel_timeout, last_progress)) {
                Logger::LogMsg(
                    Logger::L_WARNING, kChannelLog,
                    "[WARNING] channel(%d): FlushWrite: Channel timeout for %u seconds\n", __LINE__,
                    channel_timeout);
                return WIRE_TIMEOUT;
            }
            continue;
        }
        if (n < 0) {
            return n;
        }
        sent += static_cast<size_t>(n);
        w_head += static_cast<size_t>(n);
        w_size -= static_cast<size_t>(n);
        // The head wraps at the buffer's end and returns to 0 when the ring empties. For example,
        // with capacity 8, head 6 and 2 bytes sent, w_head becomes 0.
        if (w_size == 0 || w_head == capacity) {
            w_head = w_size == 0 ? 0 : w_head % capacity;
        }
        last_progress = NowMs();
    }
    return WIRE_OK;
}

int Channel::GetPeerInfo(ustring&, int&) {
    return WIRE_SYSTEM;
}

// With the plain ops, a null context or a negative fd counts as closed.
bool Channel::IsClosed() {
    return m_ops.isInvalid(m_ops.context);
}

int Channel::GetFd() {
    return m_ops.context == nullptr ? -1 : m_ops.get_fd(m_ops.context);
}

// Reverses byte order unconditionally, whatever the host's byte order is.
uint64_t Channel::Convert(uint64_t value) {
    return __builtin_bswap64(value);
}
uint32_t Channel::Convert(uint32_t value) {
    return __builtin_bswap32(value);
}
uint16_t Channel::Convert(uint16_t value) {
    return __builtin_bswap16(value);
}

// SOCK_CLOEXEC keeps the socket from being inherited across exec.
int Channel::CreateSock() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Turns SO_LINGER on with the given timeout. On failure it logs the errno text and returns -1.
int Channel::SetLinger(int sock, int seconds) {
    linger lg{};
    lg.l_onoff = 1;
    lg.l_linger = seconds;
    if (setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) != 0) {
        char eb[128];
        Logger::LogMsg(Logger::L_WARNING, kChannelLog, "[WARNING] channel(%d): setsockopt: %s\n",
                       __LINE__, ErrnoText(errno, eb, sizeof(eb)));
        return -1;
    }
    return 0;
}

// A zeroed linger struct has l_onoff 0, which switches lingering off for the open socket. The
// method returns -1 when there is no fd.
int Channel::SetLingerOff() {
    const int sock = GetFd();
    if (sock < 0)
        return -1;
    linger lg{};
    return setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0 ? 0 : -1;
}

// The current flags are read first so that only O_NONBLOCK is added and the rest are kept.
int Channel::SetNonBlock(int sock) {
    int fl = fcntl(sock, F_GETFL, 0);
    if (fl < 0 || fcntl(sock, F_SETFL, fl | O_NONBLOCK) != 0) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): ioctl: Error code: %d\n", __LINE__, errno);
        return -1;
    }
    return 0;
}

// Validates the arguments, starts a non-blocking connect, then waits for writability up to
// channel_timeout seconds (0 means no limit). Because writability alone does not show success, it
// finally checks SO_ERROR. Failures return WIRE_INVALID_ARG, WIRE_SYSTEM or WIRE_TIMEOUT.
int Channel::ConnectWithTimeout(int sock, const char* address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (sock < 0 || address == nullptr || port < 0 || port > 65535 ||
        inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): Invalid argumants (ip: %s, port: %d\n", __LINE__,
                       address ? address : "(null)", port);
        return WIRE_INVALID_ARG;
    }
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // A non-blocking connect is never restarted: after EINTR it goes on in the background
    // (a second call would fail with EALREADY), so EINTR is waited out like EINPROGRESS.
    if (::connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
        return WIRE_OK;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): connect: Error Code: %d\n", __LINE__, errno);
        return WIRE_SYSTEM;
    }
    posix_io::IoResult wr = WaitReady(sock, POLLOUT, InactivityDeadline(channel_timeout));
    if (wr == posix_io::IO_TIMEOUT) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): Channel timed out during connect (%d seconds), "
                       "abort anyway\n",
                       __LINE__, static_cast<int>(channel_timeout));
        return WIRE_TIMEOUT;
    }
    if (wr != posix_io::IO_OK) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): select: Error Code: %d\n", __LINE__, errno);
        return WIRE_SYSTEM;
    }
    // Writability only says the attempt ended; a refused connect is writable too.
    int err = 0;
    socklen_t elen = sizeof(err);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): connect: Error Code: %d\n", __LINE__, err);
        return WIRE_SYSTEM;
    }
    return WIRE_OK;
}

// Selects all five op pointers together. Any mode other than CHANNEL_SSL_MODE selects plain. The
// context is not touched, so the caller must store a context that matches the chosen mode.
void Channel::SwitchChannelOp(int mode) {
    if (mode == CHANNEL_SSL_MODE) {
        m_ops.read = &Channel::SSLReadFd;
        m_ops.write = &Channel::SSLWriteFd;
        m_ops.get_fd = &Channel::SSLGetFd;
        m_ops.close = &Channel::SSLClose;
        m_ops.isInvalid = &Channel::SSLIsInvalid;
    } else {
        m_ops.read = &Channel::ReadFd;
        m_ops.write = &Channel::WriteFd;
        m_ops.get_fd = &Channel::PlainGetFd;
        m_ops.close = &Channel::PlainClose;
        m_ops.isInvalid = &Channel::PlainIsInvalid;
    }
}

// Each wait lasts m_timeout (1 s from the constructor). Returning WIRE_TIMEOUT lets ReadMore and
// FlushWrite check the abort flag and the inactivity limit between waits. A bad fd maps to
// WIRE_SYSTEM, and any other poll failure maps to WIRE_IO.
int Channel::WaitFd(int fd, short events, bool for_write) {
    // POLLERR/POLLHUP count as ready: the following recv/send reports what happened.
    posix_io::IoResult rc = WaitReady(fd, events, Deadline::In(PollMs(m_timeout)));
    if (rc == posix_io::IO_OK) {
        return WIRE_OK;
    }
    if (rc == posix_io::IO_TIMEOUT) {
        return WIRE_TIMEOUT;
    }
    if (rc == posix_io::IO_BAD_FD) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       for_write ? "[WARNING] channel(%d): WriteFd: select but fd [%d] not ready\n"
                                 : "[WARNING] channel(%d): ReadFd: select but fd [%d] not ready\n",
                       __LINE__, fd);
        return WIRE_SYSTEM;
    }
    char eb[128];
    if (for_write) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog, "[WARNING] channel(%d): select: %s\n",
                       __LINE__, ErrnoText(errno, eb, sizeof(eb)));
    } else {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog, "[WARNING] channel(%d): select: [%d] %s\n",
                       __LINE__, errno, ErrnoText(errno, eb, sizeof(eb)));
    }
    return WIRE_IO;
}

// Returns a positive byte count or a negative WIRE code. A zero-length request is refused, because
// recv would return 0 and look like a closed peer. EAGAIN after readiness is reported as
// WIRE_TIMEOUT, so the caller polls again. A return of 0 from recv means the peer closed, which
// becomes WIRE_IO.
int Channel::ReadFd(Channel* ch, void* ctx, uint8_t* buf, size_t len) {
    if (len == 0) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog, "[WARNING] channel(%d): ReadFd: request 0\n",
                       __LINE__);
        return WIRE_INVALID_ARG;
    }
    int fd = *static_cast<int*>(ctx);
    int rc = ch->WaitFd(fd, POLLIN, false);
    if (rc != 0) {
        return rc;
    }
    ssize_t n = RetryEintr([&] { return ::recv(fd, buf, len, 0); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return WIRE_TIMEOUT;
    }
    if (n <= 0) {
        char eb[128];
        Logger::LogMsg(Logger::L_WARNING, kChannelLog, "[WARNING] channel(%d): read: %s\n",
                       __LINE__, n < 0 ? ErrnoText(errno, eb, sizeof(eb)) : "Success");
        if (n == 0) {
            Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                           "[WARNING] channel(%d): Diagnose: select says the socket is readable "
                           "but actually we can't read ... connection closed?\n",
                           __LINE__);
        }
        return WIRE_IO;
    }
    Logger::LogMsg(Logger::L_DEBUG, kChannelLog, "[DEBUG] channel(%d): ReadFd: %zd bytes\n",
                   __LINE__, n);
    return static_cast<int>(n);
}

// MSG_NOSIGNAL stops this send from raising SIGPIPE on a closed peer. Otherwise the results are
// mapped the same way as in ReadFd.
int Channel::WriteFd(Channel* ch, void* ctx, const uint8_t* buf, size_t len) {
    int fd = *static_cast<int*>(ctx);
    int rc = ch->WaitFd(fd, POLLOUT, true);
    if (rc != 0) {
        return rc;
    }
    ssize_t n = RetryEintr([&] { return ::send(fd, buf, len, MSG_NOSIGNAL); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return WIRE_TIMEOUT;
    }
    if (n <= 0) {
        char eb[128];
        Logger::LogMsg(Logger::L_WARNING, kChannelLog, "[WARNING] channel(%d): write: %s\n",
                       __LINE__, n < 0 ? ErrnoText(errno, eb, sizeof(eb)) : "Success");
        if (n == 0) {
            Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                           "[WARNING] channel(%d): Diagnose: select says the socket is writeable "
                           "but actually we can't write ... connection closed?\n",
                           __LINE__);
        }
        return WIRE_IO;
    }
    Logger::LogMsg(Logger::L_DEBUG, kChannelLog, "[DEBUG] channel(%d): WriteFd: %zd bytes\n",
                   __LINE__, n);
    return static_cast<int>(n);
}

// Reads the fd from the plain heap holder. A null holder gives -1.
int Channel::PlainGetFd(void* ctx) {
    return ctx == nullptr ? -1 : *static_cast<int*>(ctx);
}

// shutdown ends both directions before close. The holder is deleted even when its fd is already
// negative.
void Channel::PlainClose(void* ctx) {
    if (ctx == nullptr) {
        return;
    }
    int* holder = static_cast<int*>(ctx);
    if (*holder >= 0) {
        ::shutdown(*holder, SHUT_RDWR);
        ::close(*holder);
    }
    delete holder;
}

bool Channel::PlainIsInvalid(void* ctx) {
    return ctx == nullptr || *static_cast<int*>(ctx) < 0;
}
