// Test data and a byte counter for bench/sync.sh. No Corvane code: the same files and the same
// counter serve every tool compared.
//   sync_files tree DIR FILES FOLDERS BYTES SEED   FILES files of BYTES pseudo-random bytes,
//                                                  spread over FOLDERS folders d0000, d0001...
//   sync_files big FILE MIB SEED                   one file of MIB MiB
//   sync_files scatter FILE PERCENT SEED           overwrites PERCENT % of FILE in place, in
//                                                  4 KiB stretches at scattered offsets
//   sync_files relay LISTEN_PORT TARGET_PORT OUT   a TCP relay on 127.0.0.1 that counts the
//                                                  bytes of every connection; OUT holds
//                                                  "UP DOWN" (totals so far, renewed every
//                                                  50 ms)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

void Fill(std::vector<char>* data, std::mt19937_64* gen) {
    for (size_t i = 0; i + 8 <= data->size(); i += 8) {
        uint64_t v = (*gen)();
        memcpy(data->data() + i, &v, 8);
    }
}

bool WriteAllFd(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int Tree(const std::string& dir, long files, long folders, long bytes, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::vector<char> data(static_cast<size_t>(bytes) + 8);
    mkdir(dir.c_str(), 0755);
    for (long f = 0; f < folders; ++f) {
        char name[32];
        snprintf(name, sizeof name, "/d%04ld", f);
        mkdir((dir + name).c_str(), 0755);
    }
    for (long i = 0; i < files; ++i) {
        char name[64];
        snprintf(name, sizeof name, "/d%04ld/f%06ld.bin", i % folders, i);
        Fill(&data, &gen);
        int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !WriteAllFd(fd, data.data(), static_cast<size_t>(bytes))) {
            perror(name);
            return 1;
        }
        close(fd);
    }
    return 0;
}

int Big(const std::string& file, long mib, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::vector<char> data(1 << 20);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return perror(file.c_str()), 1;
    for (long i = 0; i < mib; ++i) {
        Fill(&data, &gen);
        if (!WriteAllFd(fd, data.data(), data.size()))
            return perror(file.c_str()), 1;
    }
    return close(fd) == 0 ? 0 : 1;
}

int Scatter(const std::string& file, double percent, uint64_t seed) {
    constexpr size_t kStretch = 4096;
    int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kStretch))
        return perror(file.c_str()), 1;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t count =
        static_cast<uint64_t>(static_cast<double>(size) * percent / 100.0) / kStretch;
    std::mt19937_64 gen(seed);
    std::vector<char> data(kStretch + 8);
    for (uint64_t i = 0; i < count; ++i) {
        Fill(&data, &gen);
        off_t at = static_cast<off_t>(gen() % (size - kStretch));
        if (pwrite(fd, data.data(), kStretch, at) != static_cast<ssize_t>(kStretch))
            return perror(file.c_str()), 1;
    }
    return close(fd) == 0 ? 0 : 1;
}

int Listen(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0)
        return -1;
    return fd;
}

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

std::atomic<uint64_t> g_up{0}, g_down{0};
std::mutex g_out_mutex;

void SaveTotals(const std::string& out) {
    std::lock_guard<std::mutex> lock(g_out_mutex);
    std::string tmp = out + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f)
        return;
    fprintf(f, "%llu %llu\n", (unsigned long long)g_up.load(), (unsigned long long)g_down.load());
    fclose(f);
    rename(tmp.c_str(), out.c_str());
}

// Copies both ways until both sides have closed; counts client-to-server bytes as up.
void Pump(int client, int server) {
    // The relay adds no wait of its own: with Nagle's algorithm on, a chunk it forwards while
    // the one before is unacknowledged would wait for the far end's delayed acknowledgement
    // (40 ms), which a direct connection of a program that sets TCP_NODELAY never meets.
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> buf(1 << 16);
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    bool open_in[2] = {true, true};
    while (open_in[0] || open_in[1]) {
        fds[0].events = open_in[0] ? POLLIN : 0;
        fds[1].events = open_in[1] ? POLLIN : 0;
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int side = 0; side < 2; ++side) {
            if (!open_in[side] || !(fds[side].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            int from = side == 0 ? client : server, to = side == 0 ? server : client;
            ssize_t n = read(from, buf.data(), buf.size());
            if (n <= 0) {
                open_in[side] = false;
                shutdown(to, SHUT_WR);
                continue;
            }
            (side == 0 ? g_up : g_down) += static_cast<uint64_t>(n);
            if (!WriteAllFd(to, buf.data(), static_cast<size_t>(n))) {
                open_in[0] = open_in[1] = false;
            }
        }
    }
    close(client);
    close(server);
}

int Relay(int listen_port, int target_port, const std::string& out) {
    int lfd = Listen(listen_port);
    if (lfd < 0)
        return perror("relay listen"), 1;
    SaveTotals(out);
    // Connections may live long (a daemon's pool): the totals are written while they run.
    std::thread([out] {
        uint64_t last = ~0ull;
        for (;;) {
            uint64_t now = g_up.load() + g_down.load();
            if (now != last)
                SaveTotals(out);
            last = now;
            usleep(50 * 1000);
        }
    }).detach();
    for (;;) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR)
                continue;
            return perror("relay accept"), 1;
        }
        int s = Connect(target_port);
        if (s < 0) {
            close(c);
            continue;
        }
        std::thread(Pump, c, s).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "tree" && argc == 7)
        return Tree(argv[2], atol(argv[3]), atol(argv[4]), atol(argv[5]), strtoull(argv[6], 0, 10));
    if (cmd == "big" && argc == 5)
        return Big(argv[2], atol(argv[3]), strtoull(argv[4], 0, 10));
    if (cmd == "scatter" && argc == 5)
        return Scatter(argv[2], atof(argv[3]), strtoull(argv[4], 0, 10));
    if (cmd == "relay" && argc == 5)
        return Relay(atoi(argv[2]), atoi(argv[3]), argv[4]);
    fprintf(stderr,
            "usage: sync_files tree DIR FILES FOLDERS BYTES SEED | big FILE MIB SEED |\n"
            "       scatter FILE PERCENT SEED | relay LISTEN_PORT TARGET_PORT OUT\n");
    return 2;
}
