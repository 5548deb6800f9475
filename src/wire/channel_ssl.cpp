// Channel: TLS set-up, handshake and the TLS operation table.
#include <arpa/inet.h>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/logger.h"
#include "base/posix_io.h"
#include "base/settings.h"
#include "wire/channel.h"
#include "wire/wire_internal.h"

using wire_internal::ErrnoText;
using wire_internal::kChannelLog;
using wire_internal::NowMs;

namespace {

// Guards both key-material paths, because SetCERTPath and SetPriKeyPath may run on another thread
// while a channel is converting.
std::mutex g_path_lock;
ustring g_cert_path("/usr/kest/etc/ssl/ssl.crt/server.crt");
ustring g_key_path("/usr/kest/etc/ssl/ssl.key/server.key");

// Returns a copy taken under the lock, so a concurrent SetCERTPath cannot change the string while
// InstallCERT is loading the file.
ustring CertPath() {
    std::lock_guard<std::mutex> g(g_path_lock);
    return g_cert_path;
}

ustring KeyPath() {
    std::lock_guard<std::mutex> g(g_path_lock);
    return g_key_path;
}

// Decides whether the peer name is checked against the certificate's IP entries or its DNS names.
// The buffer is sized for IPv6, the larger form, so either parse fits.
bool IsIpLiteral(const char* name) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

}  // namespace

// Only InitSSL calls made after this see the new path; connections already set up keep the
// certificate they loaded.
void Channel::SetCERTPath(const ustring& path) {
    std::lock_guard<std::mutex> g(g_path_lock);
    g_cert_path = path;
}

void Channel::SetPriKeyPath(const ustring& path) {
    std::lock_guard<std::mutex> g(g_path_lock);
    g_key_path = path;
}

// Drains the calling thread's TLS error queue, one log line per entry (text cut at 255
// characters), so the queue is empty afterwards.
void Channel::LogSSLErrors() {
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof(text));
        Logger::LogMsg(Logger::L_WARNING, kChannelLog, "[WARNING] channel(%d): ssl-errors: %s\n",
                       __LINE__, text);
    }
}

int Channel::InstallCERT(SSL_CTX* ctx) {
    ustring path = CertPath();
    // Loads the leaf certificate and any intermediates that follow it in the PEM file, so the
    // server sends the whole chain.
    if (SSL_CTX_use_certificate_chain_file(ctx, path.c_str_utf8()) != 1) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): Install certificate failed\n", __LINE__);
        LogSSLErrors();
        return -1;
    }
    return 0;
}

int Channel::InstallPriKey(SSL_CTX* ctx) {
    ustring path = KeyPath();
    // The key check compares the key with the certificate already in the context, so InstallCERT
    // has to run first, as InitSSL does.
    if (SSL_CTX_use_PrivateKey_file(ctx, path.c_str_utf8(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): Install private key failed\n", __LINE__);
        LogSSLErrors();
        return -1;
    }
    return 0;
}

// Trust anchors and the name check of a client connection; see the header for the policy.
int Channel::SetupClientVerify(SSL_CTX* ctx, SSL* ssl) {
    Settings& settings = Settings::getInstance();
    // With checking off, SSL_VERIFY_NONE lets the handshake accept any certificate, and neither
    // trust anchors nor a name are set.
    if (!settings.getTlsVerify()) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): TLS certificate verification is turned off "
                       "(tls_verify = false); the server is not authenticated\n",
                       __LINE__);
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
        return 0;
    }
    ustring ca_file = settings.getTlsCaFile();
    // An empty setting uses the library's default trust locations; otherwise only the named CA
    // file is trusted (no directory).
    int ok = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                             : SSL_CTX_load_verify_locations(ctx, ca_file.c_str_utf8(), nullptr);
    if (ok != 1) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): cannot load trusted certificates from '%s'\n",
                       __LINE__, ca_file.empty() ? "(system store)" : ca_file.c_str_utf8());
        LogSSLErrors();
        return -1;
    }
    // An adopted socket fails here unless SetPeerName was called, so a client conversion never
    // runs checking without a name.
    if (m_peer_name.empty()) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): no server name to check the certificate against\n",
                       __LINE__);
        return -1;
    }
    const char* name = m_peer_name.c_str_utf8();
    // An IP literal must match an IP entry of the certificate; a DNS name is set as the expected
    // host and also sent as SNI. Both branches leave 1 in ok on success.
    if (IsIpLiteral(name)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name);
    } else {
        ok = SSL_set1_host(ssl, name) == 1 && SSL_set_tlsext_host_name(ssl, name) == 1;
    }
    if (ok != 1) {
        LogSSLErrors();
        return -1;
    }
    // There is no callback, so a failed chain or name check aborts the handshake and SSLHandshake
    // reads the reason from the verify result.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    return 0;
}

// Order: context, then the server credentials in the context, then the connection object, then
// client checking (trust anchors go on the context, the name on the connection). Each failure
// frees what was made, so ssl stays null.
int Channel::InitSSL(SSL*& ssl, bool server) {
    ssl = nullptr;
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): m_ssl_ctx created failed\n", __LINE__);
        LogSSLErrors();
        return -1;
    }
    // The library's default cipher list, and nothing older than TLS 1.2.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (server) {
        if (InstallCERT(ctx) != 0) {
            Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                           "[WARNING] channel(%d): Open: init ssl certificate failed\n", __LINE__);
            SSL_CTX_free(ctx);
            return -1;
        }
        if (InstallPriKey(ctx) != 0) {
            Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                           "[WARNING] channel(%d): Open: init ssl private key failed\n", __LINE__);
            SSL_CTX_free(ctx);
            return -1;
        }
    }
    SSL* s = SSL_new(ctx);
    if (s == nullptr) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): m_ssl created failed\n", __LINE__);
        LogSSLErrors();
        SSL_CTX_free(ctx);
        return -1;
    }
    if (!server && SetupClientVerify(ctx, s) != 0) {
        SSL_free(s);
        SSL_CTX_free(ctx);
        return -1;
    }
    // The context now lives exactly as long as the connection object and is released by the
    // SSL_free in DeinitSSL or SSLClose.
    SSL_CTX_free(ctx);  // the connection object keeps its own reference
    // The write ring hands over one contiguous stretch at a time and may retry from a
    // different address after a partial send.
    SSL_set_mode(s, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (server) {
        // The role set here is the side SSL_do_handshake plays in SSLHandshake.
        SSL_set_accept_state(s);
    } else {
        SSL_set_connect_state(s);
    }
    ssl = s;
    return 0;
}

// Used when a conversion fails. Quiet mode marks the shutdown as done without sending anything;
// otherwise a closing message goes out only after a finished handshake. The socket stays open, so
// the channel remains plain.
void Channel::DeinitSSL(SSL*& ssl, bool quiet) {
    if (ssl == nullptr) {
        return;
    }
    if (quiet) {
        SSL_set_quiet_shutdown(ssl, 1);
    } else if (SSL_is_init_finished(ssl)) {
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);  // the socket is not closed: it was attached without ownership
    ssl = nullptr;
    // Drops errors left by the shutdown so they do not appear in a later LogSSLErrors.
    ERR_clear_error();
}

int Channel::SSLHandshake(SSL* ssl, const timeval& poll_interval, uint32_t limit) {
    // Cleared first so CertificateFailure describes only this handshake.
    m_cert_failure.clear();
    int fd = SSL_get_fd(ssl);
    // A 1 s, 0 µs interval gives 1000 ms; 0 s, 500000 µs gives 500 ms.
    int wait_ms = static_cast<int>(poll_interval.tv_sec * 1000 + poll_interval.tv_usec / 1000);
    int64_t since = NowMs();
    for (;;) {
        // An empty queue makes SSL_get_error judge only this call.
        ERR_clear_error();
        int r = SSL_do_handshake(ssl);
        if (r == 1) {
            return WIRE_OK;
        }
        int err = SSL_get_error(ssl, r);
        // r == 0 means the peer closed during the handshake; any error other than a want-read or
        // want-write ends it as well.
        if (r == 0 || (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)) {
            Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                           "[WARNING] channel(%d): SSLHandshake: SSL error code: %d\n", __LINE__,
                           err);
            // The verify result differs from X509_V_OK only when the chain or name check refused
            // the peer; that text is kept for CertificateFailure.
            long vr = SSL_get_verify_result(ssl);
            if (vr != X509_V_OK) {
                m_cert_failure = X509_verify_cert_error_string(vr);
                Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                               "[WARNING] channel(%d): SSLHandshake: certificate check failed: "
                               "%s\n",
                               __LINE__, X509_verify_cert_error_string(vr));
            }
            LogSSLErrors();
            return WIRE_IO;
        }
        // A want-read waits for input, a want-write for room to send.
        short events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        posix_io::IoResult wr = posix_io::WaitReady(fd, events, posix_io::Deadline::In(wait_ms));
        if (wr == posix_io::IO_BAD_FD) {
            Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                           "[WARNING] channel(%d): SSLHandshake: select returns but fd is not "
                           "set\n",
                           __LINE__);
            return WIRE_SYSTEM;
        }
        if (wr != posix_io::IO_OK && wr != posix_io::IO_TIMEOUT) {
            Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                           "[WARNING] channel(%d): SSLHandshake: select: Error Code: %d\n",
                           __LINE__, errno);
            return WIRE_SYSTEM;
        }
        // Readiness counts as progress: the inactivity clock restarts and the handshake step is
        // retried at once.
        if (wr == posix_io::IO_OK) {
            Logger::LogMsg(Logger::L_DEBUG, kChannelLog,
                           "[DEBUG] channel(%d): SSLHandshake: reset timeout\n", __LINE__);
            since = NowMs();
            continue;
        }
        // An empty wait only ends the handshake once the limit has passed since the last progress.
        // With a limit of 60 and a 1 s poll, about 60 idle waits in a row give WIRE_TIMEOUT. A
        // limit of 0 never ends it.
        if (limit != 0 && NowMs() - since >= static_cast<int64_t>(limit) * 1000) {
            Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                           "[WARNING] channel(%d): SSLHandshake: timed out during connect (%d "
                           "seconds), abort anyway\n",
                           __LINE__, static_cast<int>(limit));
            return WIRE_TIMEOUT;
        }
    }
}

// The plain table and context stay untouched until the handshake succeeds, so every failure leaves
// the channel plain and open.
int Channel::ConvertToSSLChannel(bool server) {
    if (m_isSSL) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): ConvertToSSLChannel: Channel is SSL channel, no "
                       "need to be converted\n",
                       __LINE__);
        return WIRE_OK;
    }
    if (IsClosed()) {
        return WIRE_IO;
    }
    SSL* ssl = nullptr;
    if (InitSSL(ssl, server) != 0) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): Open: init ssl failed\n", __LINE__);
        return WIRE_IO;
    }
    // The plain context is a heap-held int with the socket; its value is read before that holder
    // is freed below.
    int fd = *static_cast<int*>(m_ops.context);
    if (SSL_set_fd(ssl, fd) != 1) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog, "[WARNING] channel(%d): set fd failed\n",
                       __LINE__);
        LogSSLErrors();
        DeinitSSL(ssl, true);
        return WIRE_IO;
    }
    // Uses the channel's own poll interval and inactivity limit, the same waits as ordinary reads
    // and writes.
    if (SSLHandshake(ssl, m_timeout, channel_timeout) != 0) {
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): Open to SSL connect to server failed\n", __LINE__);
        DeinitSSL(ssl, true);
        return WIRE_IO;
    }
    // From here the socket is reached through SSL_get_fd and closed by SSLClose.
    delete static_cast<int*>(m_ops.context);  // the socket lives on inside the TLS object
    m_ops.context = ssl;
    // The table is switched only after the context holds the SSL object, because the TLS functions
    // cast the context to SSL*.
    SwitchChannelOp(CHANNEL_SSL_MODE);
    m_isSSL = true;
    return WIRE_OK;
}

// Returns a byte count above 0 or a negative code. SSL_read takes an int, so a request is capped
// at 2^30 bytes. Decrypted bytes already held by the library are served without a socket wait,
// which could otherwise sit idle for a full interval although data is available.
int Channel::SSLReadFd(Channel* ch, void* ctx, uint8_t* buf, size_t len) {
    if (len == 0) {
        return WIRE_INVALID_ARG;
    }
    SSL* ssl = static_cast<SSL*>(ctx);
    int want = static_cast<int>(std::min<size_t>(len, 1 << 30));
    int pending = SSL_pending(ssl);
    if (pending > 0) {
        ERR_clear_error();
        int n = SSL_read(ssl, buf, std::min(want, pending));
        if (n <= 0) {
            Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                           "[WARNING] channel(%d): Diagnose: SSL_read failed\n", __LINE__);
            LogSSLErrors();
            return WIRE_IO;
        }
        return n;
    }
    // An idle interval comes back as WIRE_TIMEOUT, which the caller retries until the inactivity
    // limit.
    int rc = ch->WaitFd(SSL_get_fd(ssl), POLLIN, false);
    if (rc != 0) {
        return rc;
    }
    ERR_clear_error();
    int n = SSL_read(ssl, buf, want);
    if (n > 0) {
        return n;
    }
    int err = SSL_get_error(ssl, n);
    // The socket was readable but no whole record arrived; this is reported like an idle interval
    // so the caller waits again. A peer's close lands in the WIRE_IO path below.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        Logger::LogMsg(Logger::L_DEBUG, kChannelLog, "[DEBUG] channel(%d): SSL want read\n",
                       __LINE__);
        return WIRE_TIMEOUT;
    }
    Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                   "[WARNING] channel(%d): Diagnose: SSL_read failed\n", __LINE__);
    LogSSLErrors();
    return WIRE_IO;
}

// Waits for room first. Partial writes are enabled in InitSSL, so the returned count may be
// smaller than len and the caller sends the rest.
int Channel::SSLWriteFd(Channel* ch, void* ctx, const uint8_t* buf, size_t len) {
    SSL* ssl = static_cast<SSL*>(ctx);
    int rc = ch->WaitFd(SSL_get_fd(ssl), POLLOUT, true);
    if (rc != 0) {
        return rc;
    }
    ERR_clear_error();
    // Reset so the errno logged for a system-call failure comes from this write alone.
    errno = 0;
    int n = SSL_write(ssl, buf, static_cast<int>(std::min<size_t>(len, 1 << 30)));
    if (n > 0) {
        return n;
    }
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        Logger::LogMsg(Logger::L_DEBUG, kChannelLog, "[DEBUG] channel(%d): SSL want write\n",
                       __LINE__);
        return WIRE_TIMEOUT;
    }
    int e = errno;
    // A failure in the underlying socket write maps to WIRE_SYSTEM; other TLS failures map to
    // WIRE_IO.
    if (err == SSL_ERROR_SYSCALL) {
        char eb[128];
        Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                       "[WARNING] channel(%d): syscall error: n = %d, ssl_ret = %d, errno = %d, "
                       "err = %s\n",
                       __LINE__, n, err, e, ErrnoText(e, eb, sizeof(eb)));
        LogSSLErrors();
        return WIRE_SYSTEM;
    }
    Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                   "[WARNING] channel(%d): misc error: n = %d, ssl_ret = %d, errno = %d\n",
                   __LINE__, n, err, e);
    LogSSLErrors();
    return WIRE_IO;
}

// A null context gives -1, the closed-channel value GetFd reports.
int Channel::SSLGetFd(void* ctx) {
    return ctx == nullptr ? -1 : SSL_get_fd(static_cast<SSL*>(ctx));
}

// Unlike DeinitSSL, this path owns the socket. The fd is fetched before SSL_free, because the
// object is gone afterwards; then the socket is shut down and closed.
void Channel::SSLClose(void* ctx) {
    if (ctx == nullptr) {
        return;
    }
    SSL* ssl = static_cast<SSL*>(ctx);
    int fd = SSL_get_fd(ssl);
    // One non-blocking attempt to send the closing message; the peer does not wait for it.
    if (SSL_is_init_finished(ssl)) {
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

// Only a missing connection object counts as invalid; the socket's state is not examined.
bool Channel::SSLIsInvalid(void* ctx) {
    return ctx == nullptr;
}
