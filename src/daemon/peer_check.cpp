#include "daemon/peer_check.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

bool Address(int fd, bool peer, sockaddr_in& out) {
    socklen_t len = sizeof out;
    auto* a = reinterpret_cast<sockaddr*>(&out);
    int rc = peer ? getpeername(fd, a, &len) : getsockname(fd, a, &len);
    return rc == 0 && out.sin_family == AF_INET;
}

// The whole socket table, read and searched line by line: it lists every TCP socket of the
// system, TIME_WAIT included, so on a busy machine it is megabytes.
long TableSocketUid(const sockaddr_in& local, const sockaddr_in& remote) {
    std::ifstream file("/proc/net/tcp");
    if (!file)
        return -1;
    std::stringstream text;
    text << file.rdbuf();
    return FindSocketUid(text.str(), local.sin_addr.s_addr, ntohs(local.sin_port),
                         remote.sin_addr.s_addr, ntohs(remote.sin_port));
}

}  // namespace

long FindSocketUid(const std::string& table, uint32_t local_addr, uint16_t local_port,
                   uint32_t remote_addr, uint16_t remote_port) {
    std::istringstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        unsigned slot = 0, la = 0, lp = 0, ra = 0, rp = 0, state = 0;
        unsigned long txq = 0, rxq = 0, when = 0;
        unsigned timer = 0, retr = 0;
        long uid = -1;
        int n = sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X %lX:%lX %X:%lX %X %ld", &slot, &la,
                       &lp, &ra, &rp, &state, &txq, &rxq, &timer, &when, &retr, &uid);
        if (n != 12)
            continue;
        if (la == local_addr && lp == local_port && ra == remote_addr && rp == remote_port)
            return uid;
    }
    return -1;
}

long DiagSocketUid(const sockaddr_in& local, const sockaddr_in& remote) {
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return -1;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;  // no dump: the one socket of these addresses
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    ask.request.id.idiag_sport = local.sin_port;  // both in network order, as the kernel wants
    ask.request.id.idiag_dport = remote.sin_port;
    ask.request.id.idiag_src[0] = local.sin_addr.s_addr;
    ask.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    long uid = -1;
    if (sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof ask)) {
        alignas(nlmsghdr) char reply[8192];
        pollfd p{nl, POLLIN, 0};
        ssize_t n = -1;
        // The kernel answers at once; the bound only guards against a reply that never comes.
        if (poll(&p, 1, 1000) == 1)
            n = recv(nl, reply, sizeof reply, 0);
        auto* h = reinterpret_cast<nlmsghdr*>(reply);
        for (; n > 0 && NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;  // an error message (no such socket) or something else
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (m->id.idiag_sport == local.sin_port && m->id.idiag_dport == remote.sin_port &&
                m->id.idiag_src[0] == local.sin_addr.s_addr &&
                m->id.idiag_dst[0] == remote.sin_addr.s_addr) {
                uid = static_cast<long>(m->idiag_uid);
                break;
            }
        }
    }
    close(nl);
    return uid;
}

long PeerSocketUid(int fd) {
    sockaddr_in self{}, peer{};
    if (!Address(fd, false, self) || !Address(fd, true, peer))
        return -1;
    // The peer's socket: its own address is our peer address, its remote is our end. The kernel
    // finds it by those addresses at once; the table is read only when that query gives no
    // answer (a kernel without it, or a peer already gone).
    long uid = DiagSocketUid(peer, self);
    return uid >= 0 ? uid : TableSocketUid(peer, self);
}

bool PeerIsOwnUser(int fd) {
    long uid = PeerSocketUid(fd);
    return uid >= 0 && static_cast<uid_t>(uid) == geteuid();
}
