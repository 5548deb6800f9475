// Helpers of the wire tests: connected loopback socket pairs, raw
// socket I/O with deadlines, a small echo server, and the TLS settings switch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/ustring.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace wire_test {

using Bytes = std::vector<uint8_t>;

using ::TempDir;

// Two connected TCP sockets on 127.0.0.1 (blocking, close-on-exec). Either end may be handed
// over (release) to a Channel, which then closes it.
struct SocketPair {
    SocketPair();
    ~SocketPair();
    int release_a();
    int release_b();
    int a = -1;
    int b = -1;
};

// A listening socket on 127.0.0.1 with a free port.
int ListenLoopback(int& port);
// Accepts one connection within `ms`; -1 on time-out.
int AcceptWithin(int listen_fd, int ms);
// A blocking socket connected to 127.0.0.1:`port`; -1 on failure.
int ConnectLoopback(int port);
// A port that was free a moment ago (for programs that need a port number up front).
int FreePort();

// Writes all bytes (blocking). false on failure.
bool WriteAll(int fd, const void* data, size_t len);
inline bool WriteAll(int fd, const Bytes& bytes) {
    return WriteAll(fd, bytes.data(), bytes.size());
}
// Reads exactly `len` bytes within `ms`; returns what arrived (shorter on time-out or EOF).
Bytes ReadExactly(int fd, size_t len, int ms = 5000);
// Reads until the peer closes, within `ms`.
Bytes ReadToEof(int fd, int ms = 5000);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);

// Echo server on 127.0.0.1: every accepted connection gets back what it sends. Stops and
// joins its threads on destruction.
class EchoServer {
  public:
    EchoServer();
    ~EchoServer();
    int port() const { return m_port; }

  private:
    void Run();
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::thread> m_clients;
};

// Points the process-wide TLS checking at `ca_file` (verification on or off) through a
// configuration file, as the daemon's configuration would.
void ConfigureTls(const std::string& ca_file, bool verify);

}  // namespace wire_test
