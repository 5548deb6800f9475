// A small relay for the tunnel tests, playing the relay service's part on 127.0.0.1: it
// accepts TLS, reads the upgrade request, decrypts and checks the token against the named
// target, connects to the target and passes bytes both ways in plain. A refused target is
// answered with a lower-case "x-target-status" line.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_pki.h"

namespace wire_test {

class TestRelay {
  public:
    explicit TestRelay(const TestPki& pki);
    ~TestRelay();
    int port() const { return m_port; }

    // Answer requests for `target_port` with "x-target-status: status".
    void RefuseTarget(int target_port, int status);
    // Close every connection right after the TLS handshake, without any answer.
    void HangUpAfterHandshake(bool on) { m_hang_up = on; }
    // Connections whose token matched the target so far.
    int tunnels_opened() const { return m_opened; }

  private:
    void Run();
    void Serve(int fd);
    bool ReadRequest(SSL* ssl, std::map<std::string, std::string>& headers);
    int CheckRequest(const std::map<std::string, std::string>& headers, int& target_port);
    void Pipe(int a, int b);

    SSL_CTX* m_ctx = nullptr;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_hang_up{false};
    std::atomic<int> m_opened{0};
    std::mutex m_lock;
    std::map<int, int> m_refused;  // target port -> status
    std::thread m_thread;
    std::vector<std::thread> m_workers;
};

}  // namespace wire_test
