#include "wire/kest_proxy.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/base64.h"
#include "base/logger.h"
#include "wire/wire_internal.h"

using wire_internal::kChannelLog;
using wire_internal::NowMs;

namespace {

constexpr size_t kMaxHeaderBytes = 16384;

// Waits until `fd` is ready for `events` or the deadline passes. true when ready.
bool WaitUntil(int fd, short events, int64_t deadline_ms) {
    for (;;) {
        int64_t left = deadline_ms - NowMs();
        if (left <= 0) {
            return false;
        }
        pollfd pfd{fd, events, 0};
        int n = ::poll(&pfd, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n > 0;
    }
}

int ConnectOne(const addrinfo* ai) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
        return -1;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS &&
        WaitUntil(fd, POLLOUT, NowMs() + PROXY_TIMEOUT_SECONDS * 1000)) {
        int err = 0;
        socklen_t len = sizeof(err);
        rc = (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int ConnectProxy(const char* host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host, service.c_str(), &hints, &list) != 0) {
        return -1;
    }
    int fd = -1;
    for (const addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = ConnectOne(ai);
    }
    freeaddrinfo(list);
    return fd;
}

bool SendAll(int fd, const std::string& text) {
    size_t done = 0;
    int64_t deadline = NowMs() + PROXY_TIMEOUT_SECONDS * 1000;
    while (done < text.size()) {
        if (!WaitUntil(fd, POLLOUT, deadline)) {
            return false;
        }
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads the answer's header, byte by byte so that nothing of the tunnelled stream is taken.
bool ReadHeader(int fd, std::string& header) {
    header.clear();
    int64_t deadline = NowMs() + PROXY_TIMEOUT_SECONDS * 1000;
    while (header.size() < kMaxHeaderBytes) {
        if (!WaitUntil(fd, POLLIN, deadline)) {
            return false;
        }
        char c;
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        header += c;
        if (header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0) {
            return true;
        }
    }
    return false;
}

int StatusOf(const std::string& header) {
    int major = 0, minor = 0, status = 0;
    if (std::sscanf(header.c_str(), "HTTP/%d.%d %d", &major, &minor, &status) != 3) {
        return -1;
    }
    return status;
}

bool OffersBasic(const std::string& header) {
    size_t pos = 0;
    while ((pos = header.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        static const char kName[] = "Proxy-Authenticate:";
        if (strncasecmp(header.c_str() + pos, kName, sizeof(kName) - 1) == 0) {
            size_t v = header.find_first_not_of(' ', pos + sizeof(kName) - 1);
            if (v != std::string::npos && strncasecmp(header.c_str() + v, "basic", 5) == 0) {
                return true;
            }
        }
    }
    return false;
}

bool ValidTarget(const char* host) {
    if (host == nullptr || *host == '\0') {
        return false;
    }
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(host); *p; ++p) {
        if (*p <= ' ' || *p == 0x7F) {
            return false;  // a blank or line break would change the request
        }
    }
    return true;
}

// One CONNECT attempt. Returns the socket, or a PROXY_ERR_* value; `basic_offered` tells
// whether a 407 answer offered Basic.
int TryConnect(const __tag_PROXY_SERVER_INFO* server, const __tag_PROXY_TARGET_INFO* target,
               const std::string& credentials, bool& basic_offered) {
    int fd = ConnectProxy(server->szProxyAddress, server->ProxyPort);
    if (fd < 0) {
        return PROXY_ERR_CONNECT;
    }
    std::string authority =
        std::string(target->szTargetAddress) + ":" + std::to_string(target->TargetPort);
    if (authority.find(':') != authority.rfind(':')) {
        authority = "[" + std::string(target->szTargetAddress) +
                    "]:" + std::to_string(target->TargetPort);  // IPv6 literal
    }
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!credentials.empty()) {
        request += "Proxy-Authorization: Basic " + credentials + "\r\n";
    }
    request += "\r\n";
    std::string header;
    if (!SendAll(fd, request) || !ReadHeader(fd, header)) {
        ::close(fd);
        return PROXY_ERR_IO;
    }
    int status = StatusOf(header);
    if (status >= 200 && status < 300) {
        int fl = fcntl(fd, F_GETFL, 0);
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        return fd;
    }
    ::close(fd);
    Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                   "[WARNING] proxy(%d): proxy %s:%d refused CONNECT %s with status %d\n", __LINE__,
                   server->szProxyAddress, server->ProxyPort, authority.c_str(), status);
    if (status == 407) {
        basic_offered = OffersBasic(header);
        return PROXY_ERR_AUTH;
    }
    return PROXY_ERR_REFUSED;
}

}  // namespace

int KESTProxyTunnelOpen(const __tag_PROXY_SERVER_INFO* server,
                        const __tag_PROXY_TARGET_INFO* target, const __tag_PROXY_AUTH_INFO* auth) {
    if (server == nullptr || target == nullptr || server->szProxyAddress == nullptr ||
        *server->szProxyAddress == '\0' || !ValidTarget(target->szTargetAddress)) {
        Logger::LogMsg(Logger::L_ERR, kChannelLog, "[ERROR] proxy(%d): invalid proxy or target\n",
                       __LINE__);
        return PROXY_ERR_ARGS;
    }
    std::string credentials;
    bool have_user = auth != nullptr && auth->szUserName != nullptr && *auth->szUserName != '\0';
    if (have_user) {
        std::string pair = std::string(auth->szUserName) + ":" +
                           (auth->szUserPasswd != nullptr ? auth->szUserPasswd : "");
        credentials = Base64Encode(pair.data(), pair.size());
    }
    __tag_PROXY_AUTH_TYPE type = auth != nullptr ? auth->AuthType : PROXY_NO_AUTH;
    bool basic_offered = false;
    if (type == PROXY_BASIC_AUTH) {
        return TryConnect(server, target, credentials, basic_offered);
    }
    int rc = TryConnect(server, target, std::string(), basic_offered);
    if (rc == PROXY_ERR_AUTH && type == PROXY_AUTO_AUTH && have_user && basic_offered) {
        rc = TryConnect(server, target, credentials, basic_offered);
    }
    return rc;
}

void KESTProxyTunnelClose(int sock) {
    if (sock >= 0) {
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    }
}
