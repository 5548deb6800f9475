/*
 * Runs a TLS relay on a loopback listener. The constructor loads the server certificate and key,
 * opens the listening socket and starts Run, which accepts with 100 ms waits and starts a worker
 * thread running Serve for each connection. Serve does the handshake, ReadRequest parses the
 * upgrade request, CheckRequest checks headers and the decrypted token against the target, and
 * then either a 403 carrying the status is sent or a 101 followed by raw Pipe to the target. All
 * loops watch m_stop; the destructor sets it and joins every thread.
 */
#include "test_relay.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "wire/kest_tunnel.h"
#include "wire_test_util.h"

namespace wire_test {

namespace {

// Header names are stored lower-cased so lookups ignore case.
std::string Lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

void SslWriteAll(SSL* ssl, const std::string& text) {
    SSL_write(ssl, text.data(), static_cast<int>(text.size()));
}

}  // namespace

TestRelay::TestRelay(const TestPki& pki) {
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (m_ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(m_ctx, pki.server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_ctx, pki.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("relay: cannot load certificate");
    }
    m_fd = ListenLoopback(m_port);
    m_thread = std::thread([this] { Run(); });
}

TestRelay::~TestRelay() {
    // Run is joined before the workers because it is the only code adding to m_workers.
    m_stop = true;
    m_thread.join();
    for (std::thread& t : m_workers) {
        t.join();
    }
    ::close(m_fd);
    SSL_CTX_free(m_ctx);
}

void TestRelay::RefuseTarget(int target_port, int status) {
    std::lock_guard<std::mutex> g(m_lock);
    m_refused[target_port] = status;
}

void TestRelay::Run() {
    while (!m_stop) {
        // The 100 ms wait lets the loop notice m_stop.
        int c = AcceptWithin(m_fd, 100);
        if (c >= 0) {
            m_workers.emplace_back([this, c] { Serve(c); });
        }
    }
}

bool TestRelay::ReadRequest(SSL* ssl, std::map<std::string, std::string>& headers) {
    std::string text;
    char c;
    // Reads byte by byte so the request ends exactly at the blank line, capped at 4096 bytes.
    while (text.size() < 4096 && SSL_read(ssl, &c, 1) == 1) {
        text += c;
        if (text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0) {
            break;
        }
    }
    if (text.rfind("GET /kest-tunnel HTTP/1.1\r\n", 0) != 0) {
        return false;
    }
    // Header lines start after the first CRLF; the loop ends at the empty line (end == pos).
    // Example: "Host: x\r\n\r\n" yields "Host: x" and then stops.
    size_t pos = text.find("\r\n") + 2;
    size_t end;
    while ((end = text.find("\r\n", pos)) != std::string::npos && end > pos) {
        std::string line = text.substr(pos, end - pos);
        size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            // Only "name: value" with one space is taken; a repeated name keeps its last value.
            headers[Lower(line.substr(0, colon))] = line.substr(colon + 2);
        }
        pos = end + 2;
    }
    return true;
}

// 0 when the token names exactly the requested target; otherwise the status to answer.
int TestRelay::CheckRequest(const std::map<std::string, std::string>& headers, int& target_port) {
    auto get = [&headers](const char* key) {
        auto it = headers.find(key);
        return it == headers.end() ? std::string() : it->second;
    };
    std::string host = get("x-target-host");
    // atoi gives 0 for a missing or non-numeric port.
    target_port = std::atoi(get("x-target-port").c_str());
    std::string token;
    // Missing headers read as empty strings, so any absent one fails the check and gives 400.
    if (get("host") != KEST_TUNNEL_PROXY_HOST || get("upgrade") != "ObranvelTunnel" ||
        !KESTCryptoBase64Decode(get("x-authtoken"), token)) {
        return 400;
    }
    unsigned char plain[1100];
    int n = KESTCryptoDecrypt(plain, sizeof(plain),
                              reinterpret_cast<const unsigned char*>(token.data()),
                              static_cast<int>(token.size()));
    std::string expect = host + ":" + std::to_string(target_port);
    expect.push_back('\0');
    if (n <= 0 || std::string(reinterpret_cast<char*>(plain), n) != expect) {
        return 401;
    }
    // A valid token for any host other than the loopback address gives 404.
    if (host != "127.0.0.1") {
        return 404;
    }
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_refused.find(target_port);
    return it == m_refused.end() ? 0 : it->second;
}

void TestRelay::Serve(int fd) {
    timeval tv{5, 0};
    // A 5 s receive timeout keeps a silent client from holding this worker, and the destructor's
    // join, forever.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    SSL* ssl = SSL_new(m_ctx);
    SSL_set_fd(ssl, fd);
    std::map<std::string, std::string> headers;
    int target = -1;
    // With m_hang_up set the handshake completes but nothing is read or answered.
    if (SSL_accept(ssl) == 1 && !m_hang_up && ReadRequest(ssl, headers)) {
        int target_port = 0;
        int status = CheckRequest(headers, target_port);
        if (status == 0 && (target = ConnectLoopback(target_port)) < 0) {
            status = 502;
        }
        if (status != 0) {
            // The status line is always 403; the reason travels in x-target-status.
            SslWriteAll(ssl, "HTTP/1.1 403 Forbidden\r\nx-target-status: " +
                                 std::to_string(status) + "\r\n\r\n");
        } else {
            SslWriteAll(ssl,
                        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: ObranvelTunnel\r\n"
                        "Connection: Upgrade\r\n\r\n");
            ++m_opened;
        }
    }
    // Leave TLS without a closing message: the socket now carries the tunnelled bytes.
    SSL_set_quiet_shutdown(ssl, 1);
    // SSL_free leaves fd open; it is closed below after piping.
    SSL_free(ssl);
    if (target >= 0) {
        Pipe(fd, target);
        ::close(target);
    }
    ::close(fd);
}

void TestRelay::Pipe(int a, int b) {
    char buf[65536];
    while (!m_stop) {
        pollfd pfd[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        // The 100 ms timeout lets Pipe notice m_stop.
        int n = ::poll(pfd, 2, 100);
        if (n <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (pfd[i].revents == 0) {
                continue;
            }
            // Readiness includes hang-up and error; recv then returns 0 or -1, and either side
            // ending stops both directions.
            ssize_t got = ::recv(pfd[i].fd, buf, sizeof(buf), 0);
            if (got <= 0 || !WriteAll(pfd[1 - i].fd, buf, static_cast<size_t>(got))) {
                return;
            }
        }
    }
}

}  // namespace wire_test
