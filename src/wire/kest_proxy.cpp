/*
 * Opens an HTTP CONNECT tunnel. The proxy name is resolved, and each resulting address is tried
 * with a non-blocking connect bounded by PROXY_TIMEOUT_SECONDS. The CONNECT request is then
 * written, and the answer header is read byte by byte and judged by its status code.
 * KESTProxyTunnelOpen decides between one attempt and a second one that sends credentials after a
 * 407 offering Basic. A 2xx answer hands the socket, switched back to blocking mode, to the
 * caller; the other paths close it through UniqueFd.
 */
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
#include "base/posix_io.h"
#include "wire/wire_internal.h"

using posix_io::Deadline;
using posix_io::UniqueFd;
using wire_internal::kChannelLog;

namespace {

// Caps the proxy's answer header at 16384 bytes; a longer header counts as a failed read.
constexpr size_t kMaxHeaderBytes = 16384;

Deadline ProxyDeadline() {
    // Each call starts a new 30 s window: one is used for a connect, one for writing the request
    // and one for the whole header.
    return Deadline::In(PROXY_TIMEOUT_SECONDS * 1000);
}

UniqueFd ConnectOne(const addrinfo* ai) {
    UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
        return fd;
    }
    // A non-blocking connect is not restarted after EINTR: it goes on in the background and
    // ends like EINPROGRESS.
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    // An immediate success leaves rc at 0 with no wait. A wait that times out or fails leaves rc
    // non-zero, so the socket is dropped below.
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR) &&
        WaitReady(fd.get(), POLLOUT, ProxyDeadline()) == posix_io::IO_OK) {
        int err = 0;
        socklen_t len = sizeof(err);
        // POLLOUT only says the attempt ended; SO_ERROR tells whether it succeeded. For example, a
        // refused connection leaves err non-zero and rc -1.
        rc = (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
    }
    if (rc != 0) {
        fd.reset();
    }
    return fd;
}

UniqueFd ConnectProxy(const char* host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as decimal text, and AI_NUMERICSERV stops it from being looked up as a
    // service name.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host, service.c_str(), &hints, &list) != 0) {
        return UniqueFd();
    }
    UniqueFd fd;
    // Addresses are tried in resolver order until one connects, so a failed first address falls
    // back to the next.
    for (const addrinfo* ai = list; ai != nullptr && !fd; ai = ai->ai_next) {
        fd = ConnectOne(ai);
    }
    // The list is freed only after the loop because ai points into it.
    freeaddrinfo(list);
    return fd;
}

// Reads the answer's header, byte by byte so that nothing of the tunnelled stream is taken.
bool ReadHeader(int fd, std::string& header) {
    header.clear();
    Deadline deadline = ProxyDeadline();
    // The deadline is created once before the loop, so it bounds the whole header rather than each
    // byte.
    while (header.size() < kMaxHeaderBytes) {
        if (WaitReady(fd, POLLIN, deadline) != posix_io::IO_OK) {
            return false;
        }
        char c;
        ssize_t n = ::recv(fd, &c, 1, 0);
        // EINTR and EAGAIN go back to the poll; a closed peer (0) or any other error fails.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        header += c;
        // The header ends at the first blank line. For example, "HTTP/1.1 200 OK\r\n\r\n" returns
        // true after its 19th byte.
        if (header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0) {
            return true;
        }
    }
    return false;
}

int StatusOf(const std::string& header) {
    int major = 0, minor = 0, status = 0;
    // Parses only the status line. "HTTP/1.1 407 Proxy Authentication Required" gives 407; text
    // not starting with HTTP/ gives -1, which TryConnect treats as a refusal.
    if (std::sscanf(header.c_str(), "HTTP/%d.%d %d", &major, &minor, &status) != 3) {
        return -1;
    }
    return status;
}

bool OffersBasic(const std::string& header) {
    size_t pos = 0;
    // Each header line starts right after a CRLF, so the status line is never compared; the name
    // is matched without regard to case.
    while ((pos = header.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        static const char kName[] = "Proxy-Authenticate:";
        if (strncasecmp(header.c_str() + pos, kName, sizeof(kName) - 1) == 0) {
            // Blanks after the colon are skipped, so "Proxy-Authenticate:  Basic realm=x" matches;
            // only the first scheme on each such line is checked.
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
    // Bytes are read as unsigned so that bytes above 0x7F pass, while space, control codes and DEL
    // are rejected.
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
    UniqueFd fd = ConnectProxy(server->szProxyAddress, server->ProxyPort);
    if (!fd) {
        return PROXY_ERR_CONNECT;
    }
    std::string host = target->szTargetAddress;
    // For example, target ::1 with port 443 gives authority [::1]:443, and example.org with port
    // 443 gives example.org:443.
    bool ipv6 = host.find(':') != std::string::npos;  // a literal, written in brackets
    std::string authority;
    authority.append(ipv6 ? "[" : "").append(host).append(ipv6 ? "]:" : ":");
    authority.append(std::to_string(target->TargetPort));
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    // Empty credentials add no Proxy-Authorization line, as in the first attempt of auto mode.
    if (!credentials.empty()) {
        request += "Proxy-Authorization: Basic " + credentials + "\r\n";
    }
    request += "\r\n";
    std::string header;
    // A failed write, or a header that is missing, cut off or too long, counts as an I/O error.
    if (WriteAll(fd.get(), request.data(), request.size(), ProxyDeadline()) != posix_io::IO_OK ||
        !ReadHeader(fd.get(), header)) {
        return PROXY_ERR_IO;
    }
    int status = StatusOf(header);
    if (status >= 200 && status < 300) {
        // The tunnel is handed over in blocking mode; release gives up UniqueFd ownership so the
        // socket stays open for the caller.
        int fl = fcntl(fd.get(), F_GETFL, 0);
        fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
        return fd.release();
    }
    // Closed before logging because a retry always opens a new connection.
    fd.reset();
    Logger::LogMsg(Logger::L_WARNING, kChannelLog,
                   "[WARNING] proxy(%d): proxy %s:%d refused CONNECT %s with status %d\n", __LINE__,
                   server->szProxyAddress, server->ProxyPort, authority.c_str(), status);
    // basic_offered is written only here, so it keeps its prior value for every other outcome.
    if (status == 407) {
        basic_offered = OffersBasic(header);
        return PROXY_ERR_AUTH;
    }
    // Some proxies answer credentials they reject with 401 rather than 407.
    if (status == 401 && !credentials.empty()) {
        return PROXY_ERR_AUTH;
    }
    return PROXY_ERR_REFUSED;
}

}  // namespace

int KESTProxyTunnelOpen(const __tag_PROXY_SERVER_INFO* server,
                        const __tag_PROXY_TARGET_INFO* target, const __tag_PROXY_AUTH_INFO* auth) {
    // Null server or target, an empty proxy name, or a target with blanks or control characters
    // fail before any connection.
    if (server == nullptr || target == nullptr || server->szProxyAddress == nullptr ||
        *server->szProxyAddress == '\0' || !ValidTarget(target->szTargetAddress)) {
        Logger::LogMsg(Logger::L_ERR, kChannelLog, "[ERROR] proxy(%d): invalid proxy or target\n",
                       __LINE__);
        return PROXY_ERR_ARGS;
    }
    std::string credentials;
    bool have_user = auth != nullptr && auth->szUserName != nullptr && *auth->szUserName != '\0';
    if (have_user) {
        // Basic credentials are Base64 of user:password. For example, user a with a null password
        // gives "a:", encoded as YTo=.
        std::string pair = std::string(auth->szUserName) + ":" +
                           (auth->szUserPasswd != nullptr ? auth->szUserPasswd : "");
        credentials = Base64Encode(pair.data(), pair.size());
    }
    // A null auth means no credentials; the NTLM types reach the single attempt without
    // credentials below.
    __tag_PROXY_AUTH_TYPE type = auth != nullptr ? auth->AuthType : PROXY_NO_AUTH;
    bool basic_offered = false;
    // Basic mode makes exactly one attempt; without a user name, credentials is empty and the
    // request carries none.
    if (type == PROXY_BASIC_AUTH) {
        return TryConnect(server, target, credentials, basic_offered);
    }
    int rc = TryConnect(server, target, std::string(), basic_offered);
    // The retry needs an auth failure, auto mode, a user name and Basic in the 407 answer;
    // otherwise the first result stands.
    if (rc == PROXY_ERR_AUTH && type == PROXY_AUTO_AUTH && have_user && basic_offered) {
        rc = TryConnect(server, target, credentials, basic_offered);
    }
    return rc;
}

void KESTProxyTunnelClose(int sock) {
    // Negative values such as PROXY_ERR_* codes are ignored.
    if (sock >= 0) {
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    }
}
