#include "wire/ipc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/logger.h"
#include "base/posix_io.h"
#include "wire/pstream.h"
#include "wire/wire_internal.h"

using wire_internal::kIpcLog;

IPCListener::IPCListener() {
    // The default wait of isReady is 3 s; setTimeout replaces it.
    timeout.tv_sec = 3;
    timeout.tv_usec = 0;
}

IPCListener::~IPCListener() {
    // Releases only the listening socket; sockets returned by accept belong to their callers.
    close();
}

int IPCListener::prepare(int port) {
    // Closing first lets prepare run again on a listener that already listens without keeping the
    // old socket open.
    close();
    if (port < 0) {
        return -1;
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Logger::LogMsg(Logger::L_ERR, kIpcLog, "[ERROR] ipc(%d): sock error:", __LINE__);
        Logger::LogMsg(Logger::L_ERR, kIpcLog, "[ERROR] ipc(%d): sock create error, %d\n", __LINE__,
                       errno);
        return -1;
    }
    // The same socket is reused after a failed bind. For example, with 5000 and 5001 taken, a
    // request for 5000 binds 5001 and returns it.
    for (int p = port;; ++p) {
        Logger::LogMsg(Logger::L_INFO, kIpcLog, "[INFO] ipc(%d): Try to bind port: %d\n", __LINE__,
                       p);
        // Checked before the address is built because the uint16_t cast would wrap a larger value
        // to a low port.
        if (p > 65535) {
            Logger::LogMsg(Logger::L_ERR, kIpcLog, "[ERROR] ipc(%d): Port number exceeds 65536\n",
                           __LINE__);
            Logger::LogMsg(Logger::L_ERR, kIpcLog, "[ERROR] ipc(%d): find available port failed.\n",
                           __LINE__);
            close();
            return -1;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(p));
        // Binding INADDR_LOOPBACK makes the port reachable only from this host.
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            Logger::LogMsg(Logger::L_ERR, kIpcLog, "[ERROR] ipc(%d): bind error, %d\n", __LINE__,
                           errno);
            Logger::LogMsg(Logger::L_INFO, kIpcLog,
                           "[INFO] ipc(%d): Bind port %d failed, try next one\n", __LINE__, p);
            continue;
        }
        Logger::LogMsg(Logger::L_INFO, kIpcLog, "[INFO] ipc(%d): Bind port %d success\n", __LINE__,
                       p);
        // A listen failure is not retried on the next port: the socket is closed and -1 returned.
        if (::listen(fd, 8) != 0) {
            Logger::LogMsg(Logger::L_ERR, kIpcLog, "[ERROR] ipc(%d): listen error, %d\n", __LINE__,
                           errno);
            close();
            return -1;
        }
        if (p == 0) {
            // Port 0 asks the system for any free port: report the one it chose.
            socklen_t len = sizeof(sa);
            getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
            p = ntohs(sa.sin_port);
        }
        Logger::LogMsg(Logger::L_INFO, kIpcLog, "[INFO] ipc(%d): listening on port %d\n", __LINE__,
                       p);
        return p;
    }
}

bool IPCListener::isReady() {
    if (fd < 0) {
        return false;
    }
    // Converts the timeval to milliseconds for the wait. The default gives 3000; microsecond parts
    // below 1000 are dropped.
    int ms = static_cast<int>(timeout.tv_sec * 1000 + timeout.tv_usec / 1000);
    short revents = 0;
    // Only POLLIN in revents counts as ready, so an error or hang-up reported without POLLIN
    // yields false.
    return posix_io::WaitReady(fd, POLLIN, posix_io::Deadline::In(ms), &revents) ==
               posix_io::IO_OK &&
           (revents & POLLIN) != 0;
}

int IPCListener::accept() {
    if (fd < 0) {
        return -1;
    }
    // RetryEintr repeats accept4 when a signal interrupts it. The peer address is not collected,
    // and close-on-exec keeps the socket out of child processes.
    return posix_io::RetryEintr([&] { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); });
}

void IPCListener::close() {
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        // Resetting to -1 lets close be called again harmlessly and makes isReady and accept
        // return at once.
        fd = -1;
    }
}

int IPCSender::connect(int port) {
    return m_channel.Open("127.0.0.1", port) == 0 ? 0 : -1;
}

int IPCSender::send(const PObject& obj) {
    // The check avoids building the text form of obj when debug output is off.
    if (Logger::IsEnabled(Logger::L_DEBUG, kIpcLog)) {
        Logger::LogMsg(Logger::L_DEBUG, kIpcLog, "[DEBUG] ipc(%d): send %s\n", __LINE__,
                       obj.toString().c_str_utf8());
    }
    PStream stream;
    // Any PStream result other than ERR_OK becomes -1.
    return stream.Send(m_channel, obj) == PStream::ERR_OK ? 0 : -1;
}

int IPCSender::recv(PObject& obj) {
    PStream stream;
    // On failure it returns before logging, so only objects that arrived reach the debug log.
    if (stream.Recv(m_channel, obj) != PStream::ERR_OK) {
        return -1;
    }
    if (Logger::IsEnabled(Logger::L_DEBUG, kIpcLog)) {
        Logger::LogMsg(Logger::L_DEBUG, kIpcLog, "[DEBUG] ipc(%d): recv %s\n", __LINE__,
                       obj.toString().c_str_utf8());
    }
    return 0;
}
