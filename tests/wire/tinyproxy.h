// A real tinyproxy for the tests that go through an HTTP proxy: started on 127.0.0.1 with a
// free port and a generated configuration (optionally Basic authentication), stopped with the
// object.
#pragma once

#include <sys/types.h>

#include <string>

#include "wire_test_util.h"

namespace wire_test {

// The installed tinyproxy program, or null (Debian package tinyproxy).
const char* TinyproxyBinary();

class Tinyproxy {
  public:
    // Empty `user`: no authentication. Waits (bounded) until the proxy accepts connections.
    Tinyproxy(const std::string& user, const std::string& password);
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    bool ready() const { return m_ready; }
    int port() const { return m_port; }

  private:
    TempDir m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
    bool m_ready = false;
};

}  // namespace wire_test
