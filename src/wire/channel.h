// Channel: the buffered byte pipe under every conversation (control port, UI reports, server
// connections). One TCP socket, or one TLS connection over such a socket, behind a read ring
// and a write ring of `capacity` bytes each (81920 everywhere in the system).
//
// Reads are exact: they deliver all asked bytes or fail. Writes are buffered: bytes leave with
// FlushWrite, or earlier when the write ring would overflow. Every socket wait lasts one poll
// interval (m_timeout, 1 s by default); a wait that sees nothing is retried until the
// inactivity limit (channel_timeout, 60 s by default, 0 = no limit) has passed since the last
// byte moved. An abort flag owned by the caller stops reads and flushes (-1) before the next
// socket operation.
//
// Results: 0 (or a positive byte count where stated) or a negative code of
// wire/result_codes.h. After a failed read or write the byte stream is at an undefined
// position; the owner closes the channel.
//
// TLS: ConvertToSSLChannel turns an open plain channel into a TLS channel in place, client or
// server side. A client checks the server's certificate against the CA file named by the
// "tls_ca_file" setting (the system trust store when empty) and requires it to match the
// address the channel was opened to (SetPeerName overrides it); only the explicit setting
// "tls_verify" = false turns checking off, with a warning in the log. TLS 1.2 is the lowest
// version accepted; the library's default cipher list is used. A server side needs the
// certificate and key files set with SetCERTPath / SetPriKeyPath.
//
// Thread rules: one thread uses a channel at a time. Only the abort flag is shared: another
// thread may set it while I/O runs (store it with std::atomic_ref<int> or an atomic store);
// the channel reads it atomically.
//
// SIGPIPE: plain sends use MSG_NOSIGNAL. The TLS library writes with write(2), so the first
// channel built ignores SIGPIPE for the process when its disposition is still the default.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "base/ustring.h"
#include "wire/result_codes.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// Ring size of every channel in the system.
constexpr size_t CHANNEL_BUFFER_SIZE = 81920;

class Channel {
  public:
    enum { CHANNEL_SSL_MODE = 0, CHANNEL_PLAIN_MODE = 1 };

    // Operation table of the current mode. `context` is a heap-held socket handle (plain) or
    // the SSL connection object (TLS).
    struct __tag_CHANNEL_OPS {
        void* context;
        int (*read)(Channel* ch, void* ctx, uint8_t* buf, size_t len);
        int (*write)(Channel* ch, void* ctx, const uint8_t* buf, size_t len);
        int (*get_fd)(void* ctx);
        void (*close)(void* ctx);
        bool (*isInvalid)(void* ctx);
    };

    explicit Channel(size_t capacity = CHANNEL_BUFFER_SIZE);
    virtual ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Kept for derived channels that open from a description; the base does nothing, 0.
    [[nodiscard]] virtual int Open(const char* text);
    // Adopts a connected socket (e.g. one returned by accept). With `set_options` it first
    // turns linger on (1 s) and the socket non-blocking (failure -3). -4 when the channel is
    // already open or `sock` is invalid (the socket is then not adopted). On success the
    // channel owns the socket and closes it on Close.
    [[nodiscard]] virtual int Open(int sock, bool set_options);
    // Connects to an IPv4 address in dotted form (no name lookup): socket, linger 1 s,
    // non-blocking, connect bounded by the inactivity limit. 0; -2 when the socket cannot be
    // made or the connect fails; -3 when the socket options cannot be set; -4 for a null or
    // malformed address or a port outside 0..65535. The address becomes the peer name
    // checked by a later client-side TLS conversion.
    [[nodiscard]] virtual int Open(const char* address, int port);
    // Flushes what is buffered (a failure is logged and the rings emptied), closes the
    // connection and returns to the plain table. Safe on a closed channel. Returns 0.
    virtual int Close();
    // Inactivity limit in seconds; 0 = wait without limit.
    virtual void SetTimeout(uint32_t seconds);
    // Abort flag owned by the caller (may be null). While it points at a non-zero value,
    // ReadMore and FlushWrite return -1 without touching the socket.
    virtual void SetFlag(int* abort_flag);
    // Turns the open plain channel into TLS (client or server side). Already TLS: 0, nothing
    // changes. Failure -2: the channel stays plain and open (the caller normally closes it).
    // The rings are left as they are.
    [[nodiscard]] virtual int ConvertToSSLChannel(bool server);

    [[nodiscard]] virtual int ReadByte(uint8_t& value);
    [[nodiscard]] virtual int ReadInt16(uint16_t& value);
    [[nodiscard]] virtual int ReadInt32(uint32_t& value);
    [[nodiscard]] virtual int ReadInt64(uint64_t& value);
    [[nodiscard]] virtual int WriteByte(uint8_t value);
    [[nodiscard]] virtual int WriteInt16(uint16_t value);
    [[nodiscard]] virtual int WriteInt32(uint32_t value);
    [[nodiscard]] virtual int WriteInt64(uint64_t value);

    // Delivers exactly `len` bytes. 0, or the failure code (-2 on a closed channel).
    [[nodiscard]] virtual int Read(void* buf, size_t len);
    // The same; `done` receives the count delivered, also on failure.
    [[nodiscard]] virtual int Read(void* buf, size_t len, size_t& done);
    // Buffers `len` bytes, flushing first as much as needed to make room. A block larger than
    // the capacity is refused with -4 and nothing is sent.
    [[nodiscard]] virtual int Write(const void* buf, size_t len);
    virtual void ClearRead();
    virtual void ClearWrite();
    // Sends at least `want` buffered bytes (0 = all of them). 0 or the failure code.
    [[nodiscard]] virtual int FlushWrite(size_t want);
    // The peer's IPv4 address and port; the base has none to give and returns -3.
    [[nodiscard]] virtual int GetPeerInfo(ustring& address, int& port);
    virtual bool IsClosed();
    // Reads into the read ring until at least `want` more bytes are in it (one read may bring
    // more). `want` must not exceed the free space. 0 or the failure code.
    [[nodiscard]] virtual int ReadMore(size_t want);

    virtual uint64_t Convert(uint64_t value);
    virtual uint32_t Convert(uint32_t value);
    virtual uint16_t Convert(uint16_t value);

    // IPv4 stream socket, close-on-exec; -1 on failure.
    [[nodiscard]] virtual int CreateSock();
    // Linger on with `seconds`. 0 or -1.
    [[nodiscard]] virtual int SetLinger(int sock, int seconds);
    [[nodiscard]] virtual int SetNonBlock(int sock);
    // Non-blocking connect, waited for in poll intervals until the inactivity limit. 0; -4 for
    // bad arguments; -9 on the limit; -3 for any other failure (including a refused connect).
    [[nodiscard]] virtual int ConnectWithTimeout(int sock, const char* address, int port);
    // Installs the table of `mode`; the context is not touched.
    virtual void SwitchChannelOp(int mode);

    // Makes the TLS context and connection object for this channel (client: peer checking as
    // described above; server: certificate and key from SetCERTPath / SetPriKeyPath). The
    // connection object holds the only reference to the context. 0 or -1 (nothing left made).
    [[nodiscard]] int InitSSL(SSL*& ssl, bool server);
    // Frees a connection object made by InitSSL. `quiet` skips the closing message.
    void DeinitSSL(SSL*& ssl, bool quiet);
    // Runs the TLS handshake on a connection object attached to a non-blocking socket,
    // waiting in steps of `poll` until `limit` seconds pass without progress (0 = no limit).
    // 0; -2 on a failed handshake (certificate checks included); -3 on a wait failure; -9.
    [[nodiscard]] int SSLHandshake(SSL* ssl, const timeval& poll, uint32_t limit);
    [[nodiscard]] int InstallCERT(SSL_CTX* ctx);
    [[nodiscard]] int InstallPriKey(SSL_CTX* ctx);
    // Process-wide PEM files of a server-side TLS channel. Set before channels convert.
    static void SetCERTPath(const ustring& path);
    static void SetPriKeyPath(const ustring& path);

    // Name the server certificate must match (an IPv4/IPv6 address or a DNS name). Open with
    // an address sets it; an adopted socket has none, and a client conversion with checking
    // on then fails.
    void SetPeerName(const ustring& name) { m_peer_name = name; }
    const ustring& GetPeerName() const { return m_peer_name; }
    // Poll interval (one socket wait).
    void SetPollInterval(const timeval& interval) { m_timeout = interval; }
    const timeval& GetPollInterval() const { return m_timeout; }
    uint32_t GetTimeout() const { return channel_timeout; }
    bool IsSSL() const { return m_isSSL; }
    // Why the peer's certificate was refused in this channel's last TLS handshake (the
    // verifier's text, e.g. "certificate has expired"); empty when it was not refused.
    const ustring& CertificateFailure() const { return m_cert_failure; }
    // Socket of the connection, -1 when closed.
    [[nodiscard]] int GetFd();
    // Lets a later Close() return at once, leaving the orderly shutdown to the kernel (linger
    // off). For connections whose last bytes are best effort, such as the UI reports: with the
    // linger that Open sets, a close waits for the peer to acknowledge it, which a peer that
    // keeps reading until the close acknowledges only after its delayed-acknowledgement timer.
    // 0, or -1 when the channel is closed or the option cannot be set.
    [[nodiscard]] int SetLingerOff();

    // Logs every error waiting in the TLS library's queue ("ssl-errors: %s").
    static void LogSSLErrors();

  protected:
    // Waits one poll interval for `events` on `fd`: 0 ready, -9 nothing, -2/-3 failure. The
    // messages name the caller's operation.
    [[nodiscard]] int WaitFd(int fd, short events, bool for_write);
    bool Aborted() const;

    __tag_CHANNEL_OPS m_ops;
    uint8_t* w_buf;
    size_t w_head = 0;
    size_t w_size = 0;
    uint8_t* r_buf;
    size_t r_head = 0;
    size_t r_size = 0;
    size_t capacity;
    timeval m_timeout;
    uint32_t channel_timeout = 60;
    ustring m_cert_failure;
    int* flag = nullptr;
    bool m_isSSL = false;
    ustring m_peer_name;

  private:
    [[nodiscard]] static int ReadFd(Channel* ch, void* ctx, uint8_t* buf, size_t len);
    [[nodiscard]] static int WriteFd(Channel* ch, void* ctx, const uint8_t* buf, size_t len);
    [[nodiscard]] static int PlainGetFd(void* ctx);
    static void PlainClose(void* ctx);
    static bool PlainIsInvalid(void* ctx);
    [[nodiscard]] static int SSLReadFd(Channel* ch, void* ctx, uint8_t* buf, size_t len);
    [[nodiscard]] static int SSLWriteFd(Channel* ch, void* ctx, const uint8_t* buf, size_t len);
    [[nodiscard]] static int SSLGetFd(void* ctx);
    static void SSLClose(void* ctx);
    static bool SSLIsInvalid(void* ctx);

    [[nodiscard]] int SetupClientVerify(SSL_CTX* ctx, SSL* ssl);
    size_t CopyFromRing(uint8_t* out, size_t len);
};
