// Control IPC between the daemon and the UI, on the loopback address 127.0.0.1 only.
//
// IPCListener is the daemon's control port: it binds the first free port at or above the one
// asked for and hands out accepted connections (one request per connection, served by the
// entry loop). IPCSender is the daemon's client side of a UI connection (the port
// announcement at start-up): one PObject per send or recv over a Channel.
//
// Thread rules: both are used by one thread (the entry thread). Log component "ipc".
#pragma once

#include <sys/time.h>

#include "base/pobject.h"
#include "wire/channel.h"

class IPCListener {
  public:
    IPCListener();
    ~IPCListener();
    IPCListener(const IPCListener&) = delete;
    IPCListener& operator=(const IPCListener&) = delete;

    // Closes any open socket, then binds 127.0.0.1 on the first free port from `port` upward
    // (a taken port is logged and skipped) and listens with backlog 8. Returns the bound port;
    // -1 with the socket closed when no port up to 65535 is free, `port` is negative, or the
    // socket cannot be made or listen fails.
    [[nodiscard]] int prepare(int port);
    // True when a connection is pending within the time-out (3 s unless setTimeout changed
    // it); false on time-out, error or a closed listener.
    bool isReady();
    // One accepted connection's socket (close-on-exec, blocking), -1 when closed or failed.
    // The caller owns the socket (usually hands it to Channel::Open(sock, true)).
    [[nodiscard]] int accept();
    // Shuts down and closes the listening socket; safe when closed.
    void close();
    void setTimeout(const timeval& timeout) { this->timeout = timeout; }
    [[nodiscard]] int getFd() const { return fd; }

  private:
    timeval timeout;
    int fd = -1;
};

class IPCSender {
  public:
    IPCSender() : m_channel(CHANNEL_BUFFER_SIZE) {}
    virtual ~IPCSender() { close(); }
    IPCSender(const IPCSender&) = delete;
    IPCSender& operator=(const IPCSender&) = delete;

    // Opens the channel to 127.0.0.1:`port`. 0 or -1.
    [[nodiscard]] int connect(int port);
    // Writes one object (logged at debug level, secrets masked). 0 or -1.
    [[nodiscard]] virtual int send(const PObject& obj);
    // Reads one object into `obj` (merged as PStream::Recv does; pass a fresh value). 0 or -1.
    [[nodiscard]] virtual int recv(PObject& obj);
    void close() { m_channel.Close(); }
    Channel& channel() { return m_channel; }

  private:
    Channel m_channel;
};
