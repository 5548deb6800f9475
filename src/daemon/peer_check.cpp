#include "daemon/peer_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

bool Address(int fd, bool peer, sockaddr_in& out) {
    socklen_t len = sizeof out;
    auto* a = reinterpret_cast<sockaddr*>(&out);
    int rc = peer ? getpeername(fd, a, &len) : getsockname(fd, a, &len);
    return rc == 0 && out.sin_family == AF_INET;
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

long PeerSocketUid(int fd) {
    sockaddr_in self{}, peer{};
    if (!Address(fd, false, self) || !Address(fd, true, peer))
        return -1;
    std::ifstream file("/proc/net/tcp");
    if (!file)
        return -1;
    std::stringstream text;
    text << file.rdbuf();
    // The peer's row: its own address is our peer address, its remote is our end.
    return FindSocketUid(text.str(), peer.sin_addr.s_addr, ntohs(peer.sin_port),
                         self.sin_addr.s_addr, ntohs(self.sin_port));
}

bool PeerIsOwnUser(int fd) {
    long uid = PeerSocketUid(fd);
    return uid >= 0 && static_cast<uid_t>(uid) == geteuid();
}
