// A paced TCP forwarder for tests that must watch a transfer while it runs.
#pragma once

#include <cstddef>

// A TCP forwarder on 127.0.0.1 that passes bytes to `target_port` at most `bytes_per_s` in
// each direction, so that a transfer lasts long enough to be watched.
class SlowForwarder {
  public:
    SlowForwarder(int target_port, size_t bytes_per_s);
    ~SlowForwarder();
    int port() const { return m_port; }

  private:
    struct Impl;
    Impl* m_impl;
    int m_port = 0;
};
