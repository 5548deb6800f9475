/*
 * Implements the relay handshake and its token. KESTCryptoEncrypt fills a 24-byte header with
 * random bytes, then writes a marker, a version and a length into it. It derives a 3DES key from
 * four of those random bytes, encrypts the plain text after the header and appends two random
 * bytes; KESTCryptoDecrypt checks the header and reverses this. KESTTunnelClientHandshake puts
 * "host:port" into such a token, sends the upgrade request over TLS and reads the answer header
 * line by line. Every TLS wait goes through WaitSsl, which polls in steps of the poll interval
 * until the inactivity limit passes.
 */
#include "wire/kest_tunnel.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/base64.h"
#include "base/logger.h"
#include "base/posix_io.h"
#include "wire/wire_internal.h"

using wire_internal::kChannelLog;
using wire_internal::NowMs;

// Fixed 8-byte CBC IV used both to encrypt and to decrypt tokens.
const unsigned char KEST_TUNNEL_IV[8] = {0x43, 0x6F, 0x72, 0x76, 0x54, 0x75, 0x6E, 0x31};

namespace {

// Header layout: marker at bytes 0-1, version at 2-3, seed at 10-13 and cipher length at 20-23;
// the other bytes stay random.
constexpr int kHeaderSize = 24;
// Two random bytes follow the cipher text and are not checked when decrypting.
constexpr int kTrailerSize = 2;
constexpr size_t kMaxRequest = 1024;
// A longer answer line comes back in 1023-byte pieces, each handled as its own line.
constexpr size_t kMaxLine = 1023;

void PutBE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t GetBE32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Key of the token cipher: SHA-1 then MD5 of the transformed seed, first 24 bytes.
bool DeriveKey(const unsigned char* seed, unsigned char key[24]) {
    // The seed is read big-endian, and the arithmetic wraps modulo 2^32.
    uint32_t v = GetBE32(seed) * KEST_SEED_MULTIPLIER + KEST_SEED_INCREMENT;
    unsigned char vb[4];
    PutBE32(vb, v);
    unsigned char material[36];
    unsigned int len = 0;
    // Both digests hash the same 4 bytes. SHA-1 fills bytes 0-19 and MD5 bytes 20-35, so the key
    // is all of SHA-1 plus the first 4 bytes of MD5.
    if (EVP_Digest(vb, 4, material, &len, EVP_sha1(), nullptr) != 1 || len != 20 ||
        EVP_Digest(vb, 4, material + 20, &len, EVP_md5(), nullptr) != 1 || len != 16) {
        return false;
    }
    std::memcpy(key, material, 24);
    // Wipes the digest material so that key bytes do not stay on the stack.
    OPENSSL_cleanse(material, sizeof(material));
    return true;
}

// 3DES-CBC with PKCS #5 padding. Returns the output length or -1.
int RunCipher(bool encrypt, const unsigned char* key, const unsigned char* in, int in_len,
              unsigned char* out) {
    // The unique_ptr frees the context on every return path.
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                   EVP_CIPHER_CTX_free);
    int n1 = 0, n2 = 0;
    // EVP_des_ede3_cbc takes the 24-byte key, and padding is on by default, so encryption adds 1
    // to 8 bytes and out needs room for in_len + 8.
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key, KEST_TUNNEL_IV,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out, &n1, in, in_len) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out + n1, &n2) != 1) {
        // Empties OpenSSL's per-thread error queue so that a leftover entry does not distort a
        // later SSL_get_error.
        ERR_clear_error();
        return -1;
    }
    return n1 + n2;
}

int WaitSsl(SSL* ssl, short events, const timeval& poll_interval, uint32_t limit) {
    int fd = SSL_get_fd(ssl);
    // For example, a poll interval of 0.5 s gives a 500 ms wait per step.
    int ms = static_cast<int>(poll_interval.tv_sec * 1000 + poll_interval.tv_usec / 1000);
    int64_t since = NowMs();
    for (;;) {
        posix_io::IoResult rc = posix_io::WaitReady(fd, events, posix_io::Deadline::In(ms));
        if (rc == posix_io::IO_OK) {
            return 0;
        }
        if (rc != posix_io::IO_TIMEOUT) {
            return KEST_TUNNEL_ERR_IO;
        }
        // The limit counts from the start of this wait, so it bounds inactivity rather than the
        // whole transfer. With a 10 s limit and 500 ms steps it fails after about 20 timeouts; a
        // limit of 0 waits forever.
        if (limit != 0 && NowMs() - since >= static_cast<int64_t>(limit) * 1000) {
            return KEST_TUNNEL_ERR_TIMEOUT;
        }
    }
}

// Reads one header line, up to and including its line feed (at most kMaxLine bytes).
int ReadLine(SSL* ssl, const timeval& poll_interval, uint32_t limit, std::string& line) {
    line.clear();
    while (line.size() < kMaxLine) {
        // Uses decrypted bytes already buffered in the TLS object before waiting on the socket.
        int rc = KESTTunnelNonBlockingReadWait(ssl, poll_interval, limit);
        if (rc != 0) {
            return rc;
        }
        char c;
        ERR_clear_error();
        // Reading one byte at a time leaves everything after the header inside the TLS object for
        // the tunnel's data.
        int n = SSL_read(ssl, &c, 1);
        if (n <= 0) {
            int err = SSL_get_error(ssl, n);
            // WANT_READ and WANT_WRITE mean the TLS layer needs more socket activity, so the loop
            // waits again.
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                continue;
            }
            return KEST_TUNNEL_ERR_IO;
        }
        line += c;
        if (c == '\n') {
            break;
        }
    }
    return 0;
}

bool UsableHost(const char* host) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(host); *p; ++p) {
        if (*p <= ' ' || *p == 0x7F) {
            return false;
        }
    }
    // Tested after the loop so that an empty string is rejected too.
    return *host != '\0';
}

}  // namespace

int KESTCryptoEncryptLength(int n) {
    // 24 header bytes, 2 trailer bytes and up to 8 padding bytes; for example, 16 plain bytes need
    // room for 50.
    return n + 34;
}

int KESTCryptoEncrypt(unsigned char* out, int out_size, const unsigned char* plain, int plain_len) {
    if (out == nullptr || plain_len < 0 || out_size < KESTCryptoEncryptLength(plain_len)) {
        return 0;
    }
    // The whole header starts random, so the seed at offset 10 and the filler bytes differ per
    // token.
    if (RAND_bytes(out, kHeaderSize) != 1) {
        return 0;
    }
    // Marker 0xFFFF and version 1, which KESTCryptoDecrypt checks.
    out[0] = 0xFF;
    out[1] = 0xFF;
    out[2] = 0x00;
    out[3] = 0x01;
    unsigned char key[24];
    if (!DeriveKey(out + 10, key)) {
        return 0;
    }
    int len = RunCipher(true, key, plain, plain_len, out + kHeaderSize);
    // Wipes the key whether or not encryption succeeded.
    OPENSSL_cleanse(key, sizeof(key));
    if (len < 0) {
        return 0;
    }
    // The length field holds only the cipher length, for example 24 for 16 plain bytes.
    PutBE32(out + 20, static_cast<uint32_t>(len));
    if (RAND_bytes(out + kHeaderSize + len, kTrailerSize) != 1) {
        return 0;
    }
    return len + kHeaderSize + kTrailerSize;
}

int KESTCryptoDecrypt(unsigned char* out, int out_size, const unsigned char* token, int token_len) {
    if (out == nullptr || token == nullptr || token_len <= kHeaderSize + kTrailerSize) {
        return 0;
    }
    // Only versions 0 and 1 pass.
    if (token[0] != 0xFF || token[1] != 0xFF || ((token[2] << 8) | token[3]) > 1) {
        return 0;
    }
    uint32_t len = GetBE32(token + 20);
    // The cipher text must fit between header and trailer; bytes beyond the two-byte trailer are
    // ignored.
    if (len > static_cast<uint32_t>(token_len - kHeaderSize - kTrailerSize)) {
        return 0;
    }
    unsigned char key[24];
    if (!DeriveKey(token + 10, key)) {
        return 0;
    }
    // Decrypt into a scratch buffer first: the caller's buffer only receives what fits.
    std::unique_ptr<unsigned char[]> plain(new unsigned char[len + 8]);
    // The scratch buffer follows OpenSSL's rule for decryption output: input length plus one
    // block.
    int n = RunCipher(false, key, token + kHeaderSize, static_cast<int>(len), plain.get());
    OPENSSL_cleanse(key, sizeof(key));
    // A failed padding check and plain text larger than out_size both give 0 and leave out
    // untouched.
    if (n < 0 || n > out_size) {
        return 0;
    }
    std::memcpy(out, plain.get(), static_cast<size_t>(n));
    return n;
}

std::string KESTCryptoBase64Encode(const unsigned char* data, size_t len) {
    return Base64Encode(data, len);
}

bool KESTCryptoBase64Decode(const std::string& text, std::string& out) {
    return Base64Decode(text, out);
}

int KESTTunnelNonBlockingWrite(SSL* ssl, const void* buf, size_t len, const timeval& poll,
                               uint32_t limit) {
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    size_t done = 0;
    // Waits for writability before each try until every byte is written.
    while (done < len) {
        int rc = WaitSsl(ssl, POLLOUT, poll, limit);
        if (rc != 0) {
            return rc;
        }
        ERR_clear_error();
        int n = SSL_write(ssl, p + done, static_cast<int>(len - done));
        if (n > 0) {
            done += static_cast<size_t>(n);  // partial writes are enabled on our TLS objects
            continue;
        }
        int err = SSL_get_error(ssl, n);
        // Any error other than WANT_READ or WANT_WRITE, including a peer that closed, ends with
        // -402.
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            return KEST_TUNNEL_ERR_IO;
        }
    }
    return 0;
}

int KESTTunnelNonBlockingReadWait(SSL* ssl, const timeval& poll, uint32_t limit) {
    // Bytes already decrypted inside the TLS object do not show on the socket, so a poll alone
    // could wait for data that has already arrived.
    if (SSL_pending(ssl) > 0) {
        return 0;
    }
    return WaitSsl(ssl, POLLIN, poll, limit);
}

int KESTTunnelClientHandshake(SSL* ssl, const char* host, int port, const timeval& poll,
                              uint32_t limit) {
    // Blanks or control characters in host would break the request's header lines.
    if (host == nullptr || !UsableHost(host)) {
        return KEST_TUNNEL_ERR_ARGS;
    }
    char target[kMaxRequest];
    // For example, host example.org and port 443 give example.org:443, which is 15 characters.
    int tlen = std::snprintf(target, sizeof(target), "%s:%d", host, port);
    if (tlen < 0 || static_cast<size_t>(tlen) >= sizeof(target)) {
        return KEST_TUNNEL_ERR_ARGS;
    }
    // The zero byte travels too: the relay reads the text as a C string.
    std::unique_ptr<unsigned char[]> token(new unsigned char[KESTCryptoEncryptLength(tlen + 1)]);
    // With its zero byte, example.org:443 is 16 plain bytes, padded to 24. The token is then 50
    // bytes and its Base64 text 68 characters.
    int token_len = KESTCryptoEncrypt(token.get(), KESTCryptoEncryptLength(tlen + 1),
                                      reinterpret_cast<const unsigned char*>(target), tlen + 1);
    if (token_len <= 0) {
        return KEST_TUNNEL_ERR_IO;
    }
    std::string b64 = KESTCryptoBase64Encode(token.get(), static_cast<size_t>(token_len));
    char request[kMaxRequest];
    // The whole request must fit in 1024 bytes, and host appears in it both directly and inside
    // the token.
    int rlen = std::snprintf(request, sizeof(request),
                             "GET /kest-tunnel HTTP/1.1\r\nHost: %s\r\nUpgrade: ObranvelTunnel\r\n"
                             "X-Target-Host: %s\r\nX-Target-Port: %d\r\nX-AuthToken: %s\r\n\r\n",
                             KEST_TUNNEL_PROXY_HOST, host, port, b64.c_str());
    if (rlen < 0 || static_cast<size_t>(rlen) >= sizeof(request)) {
        return KEST_TUNNEL_ERR_ARGS;
    }
    int rc = KESTTunnelNonBlockingWrite(ssl, request, static_cast<size_t>(rlen), poll, limit);
    if (rc != 0) {
        return rc;
    }
    int result = 0;
    bool answered = false;
    std::string line;
    // Reads lines up to the blank line that ends the header; the status line only marks the relay
    // as having answered.
    for (;;) {
        rc = ReadLine(ssl, poll, limit, line);
        if (rc != 0) {
            // Nothing at all from the relay is no acceptance of the tunnel.
            return answered ? result : rc;
        }
        // A line starting with CR or LF ends the header.
        if (line.empty() || line[0] == '\r' || line[0] == '\n') {
            break;
        }
        answered = true;
        static const char kStatus[] = "X-Target-Status";
        // The name is matched as a case-insensitive prefix, and strtol reads the number after the
        // colon, skipping blanks. For example, "X-Target-Status: 403" makes the result 403.
        if (strncasecmp(line.c_str(), kStatus, sizeof(kStatus) - 1) == 0) {
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                result = static_cast<int>(std::strtol(line.c_str() + colon + 1, nullptr, 10));
            }
        }
    }
    // Logs the target text, not the token.
    Logger::LogMsg(Logger::L_DEBUG, kChannelLog,
                   "[DEBUG] tunnel(%d): relay answered for %s, result %d\n", __LINE__, target,
                   result);
    // Stays 0 when no X-Target-Status line came, which accepts the tunnel.
    return result;
}
