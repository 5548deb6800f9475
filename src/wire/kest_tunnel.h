// Relay tunnel: the client side of the upgrade handshake and the token that names the target.
//
// Over a TLS connection to the relay the client sends
//   GET /kest-tunnel HTTP/1.1
//   Host: <KEST_TUNNEL_PROXY_HOST>
//   Upgrade: ObranvelTunnel
//   X-Target-Host: <host>
//   X-Target-Port: <port>
//   X-AuthToken: <Base64 of KESTCryptoEncrypt("host:port" and its zero byte)>
// and reads the answer's header. A line "X-Target-Status: N" (name in any case) makes N the
// result; a header without one accepts the tunnel. Afterwards both sides drop TLS without a
// closing message and the relay passes plain bytes through.
//
// The token (layout in docs/wire-format.md) is obfuscation shared with the relay service,
// not secrecy: its key is derived from a seed carried in the token itself.
//
// Thread-safe (no shared state).
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct ssl_st SSL;

// Values shared with the relay service.
constexpr const char* KEST_TUNNEL_PROXY_HOST = "corvane-relay";
constexpr uint32_t KEST_SEED_MULTIPLIER = 0x2C9277B5u;
constexpr uint32_t KEST_SEED_INCREMENT = 0xAC564B05u;
extern const unsigned char KEST_TUNNEL_IV[8];

// Handshake results besides 0 and the relay's status number.
constexpr int KEST_TUNNEL_ERR_IO = -402;       // socket or TLS failure
constexpr int KEST_TUNNEL_ERR_TIMEOUT = -403;  // inactivity limit reached
constexpr int KEST_TUNNEL_ERR_ARGS = -4;       // target not usable in the request

// Runs the upgrade handshake on a connected TLS object (non-blocking socket), waiting in steps
// of `poll` until `limit` seconds (0 = no limit) pass without progress. Returns 0 when the
// relay accepted the target; the relay's status number when it refused; -402, -403, or -4
// for a host with blanks/control characters or a request over 1024 bytes. A relay that closes
// or stays silent before any answer line fails with -402 / -403.
[[nodiscard]] int KESTTunnelClientHandshake(SSL* ssl, const char* host, int port,
                                            const timeval& poll, uint32_t limit);

// One TLS write of all `len` bytes, waiting for writability in steps of `poll`. 0, -402 or
// -403.
[[nodiscard]] int KESTTunnelNonBlockingWrite(SSL* ssl, const void* buf, size_t len,
                                             const timeval& poll, uint32_t limit);

// Returns at once when the TLS object holds decrypted bytes, else waits for readability:
// 0, -402 or -403.
[[nodiscard]] int KESTTunnelNonBlockingReadWait(SSL* ssl, const timeval& poll, uint32_t limit);

// Room a caller reserves for the token of `n` plain-text bytes: n + 34.
[[nodiscard]] int KESTCryptoEncryptLength(int n);
// Builds the token of `plain` into `out`. Returns its length (cipher length + 26), or 0 when
// `out_size` is too small or the cipher fails.
[[nodiscard]] int KESTCryptoEncrypt(unsigned char* out, int out_size, const unsigned char* plain,
                                    int plain_len);
// Reverses KESTCryptoEncrypt. Returns the plain-text length, or 0 for a token of 26 bytes or
// less, a wrong marker, a version above 1, a length field that does not fit the token, a
// failed decryption, or plain text that does not fit `out_size`.
[[nodiscard]] int KESTCryptoDecrypt(unsigned char* out, int out_size, const unsigned char* token,
                                    int token_len);

// Standard Base64 without line breaks.
std::string KESTCryptoBase64Encode(const unsigned char* data, size_t len);
// false for text outside the alphabet.
bool KESTCryptoBase64Decode(const std::string& text, std::string& out);
