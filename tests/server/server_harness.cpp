/*
 * Starts corvane-server as a child process with a generated configuration and talks to it as a
 * client for the server tests. ServerProcess writes a sessions file and a config file into its
 * scratch directory, then forks the program with port 0 and reads the bound port from the first
 * line it prints; Stop and Kill reap it. TestClient wraps one Channel and PStream, builds requests
 * in the daemon's shape and counts the keep-alive replies it skips. For the PostgreSQL store, one
 * engine per test process is started on first use under a mutex and hands out a fresh database to
 * each server. Free helpers cover raw sockets, hex, file I/O, MD4 and seeded byte streams.
 */
#include "server_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "delta/md4.h"
#include "engines.h"
#include "support/wait.h"

#ifndef CORVANE_SERVER_BIN
// A bare name: execl does no PATH search, so unless the build defines a full path it is resolved
// against the working directory.
#define CORVANE_SERVER_BIN "corvane-server"
#endif

// The test program's PostgreSQL (scripts/engines.sh).
#ifndef CORVANE_SOURCE_DIR
#define CORVANE_SOURCE_DIR "."
#endif

namespace {

// Runs `cmd` and returns what it printed after `prefix` on its first line that starts so.
std::string RunFor(const std::string& cmd, const std::string& prefix) {
    // The command runs through the shell and is read to end of file, so it must finish before this
    // returns.
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    std::string found;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        std::string s = line;
        // Trailing CR and LF are stripped before matching, e.g. "postgresql abc\r\n" with prefix
        // "postgresql " yields "abc".
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        // Only the first matching line counts; later lines are still read so the pipe is drained
        // before pclose.
        if (found.empty() && s.compare(0, prefix.size(), prefix) == 0)
            found = s.substr(prefix.size());
    }
    // A non-zero exit discards any match, so "" means either nothing matched or the command
    // failed.
    return pclose(p) == 0 ? found : "";
}

std::string Engines() {
    return std::string(CORVANE_SOURCE_DIR) + "/scripts/engines.sh";
}

class PgEngine {
  public:
    ~PgEngine() {
        // Only the process that started it stops it (a forked child may exit through here).
        if (!m_own || getpid() != m_owner)
            return;
        // Reached only for an engine this process started in its own temporary folder; a shared
        // folder named by CORVANE_TEST_PG_DIR is left running and in place.
        std::string cmd = Engines() + " stop " + m_dir + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0)
            fprintf(stderr, "engines: stopping PostgreSQL under %s failed\n", m_dir.c_str());
        // The error_code overload does not throw, so a failed cleanup cannot escape the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    std::string NewDatabase() {
        std::lock_guard<std::mutex> g(m_mutex);
        // The first caller starts or adopts the engine and the outcome is cached; after a failed
        // start every later call returns "" at once, with no retry.
        if (!m_started) {
            m_started = true;
            m_ok = Begin();
        }
        if (!m_ok)
            return "";
        // Names combine the pid and a per-process counter, e.g. pid 4312 gives t4312_1, then
        // t4312_2, so test programs sharing one engine do not collide.
        std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(++m_count);
        return RunFor(Engines() + " pg newschema " + m_dir + " " + name, "postgresql ");
    }

  private:
    // Under ctest one PostgreSQL serves every case (a fixture starts it and names its folder);
    // otherwise the program starts its own. True when one runs.
    bool Begin() {
        if (const char* shared = getenv("CORVANE_TEST_PG_DIR"); shared && *shared) {
            m_dir = shared;
            return true;
        }
        // mkdtemp overwrites the XXXXXX in place, so tmpl names the created folder afterwards.
        char tmpl[] = "/tmp/corvane-engines-XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        m_dir = tmpl;
        m_own = true;
        // The pid lets the destructor do nothing in forked children, which inherit this static
        // object.
        m_owner = getpid();
        // m_own is already set here, so the folder is stopped and removed at exit even when this
        // start fails.
        if (RunFor(Engines() + " pg start " + m_dir, "postgresql ").empty()) {
            fprintf(stderr, "engines: PostgreSQL did not start (scripts/engines.sh)\n");
            return false;
        }
        return true;
    }

    std::mutex m_mutex;
    bool m_started = false;
    bool m_ok = false;
    std::string m_dir;   // where the PostgreSQL runs
    bool m_own = false;  // started by this program, which stops it
    pid_t m_owner = 0;
    int m_count = 0;
};

}  // namespace

// A function-local static is built on first use and destroyed at program exit, which is when an
// engine this process started is stopped.
std::string NewPgDatabase() {
    static PgEngine engine;
    return engine.NewDatabase();
}

const char* const kToken = "4f1b2c3d4e5f60718293a4b5c6d7e8f9";
const char* const kToken2 = "second-token-only-view-2";

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A missing file reads as an empty string, not an error.
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

std::string Md4Hex(const std::string& data) {
    // The hex buffer holds two characters per digest byte plus a terminator.
    uint8_t d[MD4::DIGEST_SIZE];
    char hex[2 * MD4::DIGEST_SIZE + 1];
    MD4::digest(data.data(), data.size(), d);
    MD4::toHex(d, hex);
    return hex;
}

std::string RandomBytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // The seed is scrambled and offset by one, so seed 0 starts from state 1; a zero xorshift
    // state would emit only zeros.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        // A 32-bit xorshift step (shifts 13, 17, 5); each step emits the low byte, so equal n and
        // seed give equal bytes.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x & 0xFF);
    }
    return s;
}

ServerProcess::ServerProcess(const std::string& extra_config, const std::string& store) {
    // Only a path here; the server receives it through --root at Start.
    m_root = m_dir.path() + "/root";
    std::string sessions = m_dir.path() + "/sessions";
    // kToken stands alone on its line, kToken2 is followed by 2, matching the header's rule that
    // kToken2 may use only view 2.
    WriteFile(sessions, std::string(kToken) + "\n" + kToken2 + " 2\n");
    // Owner read and write only, set before any server reads the file.
    chmod(sessions.c_str(), 0600);
    m_config = m_dir.path() + "/server.conf";
    std::string extra = extra_config;
    // After each replacement the search resumes at the start of the inserted path.
    for (size_t at = extra.find("@DIR@"); at != std::string::npos; at = extra.find("@DIR@", at))
        extra.replace(at, 5, m_dir.path());
    if (store == "postgresql") {
        m_pg = NewPgDatabase();
        // A failure is recorded but construction continues, writing a metadata line with an empty
        // connection string.
        EXPECT_FALSE(m_pg.empty()) << "no PostgreSQL database for the server";
        extra += "\nmetadata = \"postgresql:" + m_pg + "\"";
    }
    WriteFile(m_config, "sessions_file = " + sessions + "\nviews = 1,2\n" + extra + "\n");
}

ServerProcess::ServerProcess(const ServerProcess& first, const std::string& instance)
    : m_root(first.m_root), m_pg(first.m_pg) {
    m_config = m_dir.path() + "/server.conf";
    // The later line wins.
    WriteFile(m_config, ReadFile(first.m_config) + "\ninstance = " + instance + "\n");
}

long ServerProcess::PeakRssKib() const {
    if (m_pid <= 0)
        return -1;
    std::string status = ReadFile("/proc/" + std::to_string(m_pid) + "/status");
    size_t at = status.find("VmHWM:");
    // VmHWM is the peak resident set in kB; atol skips the spaces after the label and stops at the
    // unit.
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

int ConnectRaw(int port) {
    // SOCK_CLOEXEC keeps this descriptor out of servers that Start forks and execs later.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

bool SendRaw(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test; partial sends resume at done.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool PeerClosedWithin(int fd, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // The time left is recomputed on each pass, so wake-ups never stretch the total wait past
        // ms.
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout or poll error loops back, and the deadline check above ends the wait.
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Received data is dropped; only end of stream or a receive error counts as closed.
        if (n <= 0)
            return true;
    }
}

std::string FromHex(const std::string& hex) {
    std::string out;
    // Each pair of digits becomes one byte, e.g. "5a1c" gives 0x5a then 0x1c; a trailing odd digit
    // is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

ServerProcess::~ServerProcess() {
    // A lock held through LockMetadata is dropped before the server is killed.
    if (m_release)
        m_release();
    if (m_pid > 0)
        Kill();
}

std::string ServerProcess::TlsConfig(const std::string& dir) {
    std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    // If openssl is missing or fails, callers get "" instead of config lines.
    if (std::system(cmd.c_str()) != 0)
        return "";
    return "tls_cert = " + cert + "\ntls_key = " + key + "\n";
}

bool ServerProcess::Start() {
    int out[2];
    // The pipe carries the child's stdout back, where the server announces its port.
    if (pipe(out) != 0)
        return false;
    m_pid = fork();
    if (m_pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        int devnull = open("/dev/null", O_WRONLY);
        // Server stderr is silenced unless CORVANE_SERVER_LOG is set, in which case it shares the
        // test's stderr.
        if (devnull >= 0 && !getenv("CORVANE_SERVER_LOG"))
            dup2(devnull, 2);
        execl(CORVANE_SERVER_BIN, CORVANE_SERVER_BIN, "--root", m_root.c_str(), "--config",
              m_config.c_str(), "--port", "0", static_cast<char*>(nullptr));
        // _exit skips atexit handlers and static destructors, such as PgEngine's, in this forked
        // copy of the test.
        _exit(127);
    }
    // With the parent's write end closed, read returns 0 once the child exits, which ends the wait
    // early.
    close(out[1]);
    // Non-blocking, so an empty pipe makes read return -1 at once instead of stalling the polled
    // wait.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string line;
    // Until the first line is in or the program ended (end of file).
    WaitUntil(
        [&] {
            char buf[256];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n > 0)
                line.append(buf, static_cast<size_t>(n));
            // Done on end of file or once a newline has arrived; anything after the newline is
            // kept but never parsed.
            return n == 0 || line.find('\n') != std::string::npos;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
    close(out[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    // A child that exited, printed something else or timed out gives false but stays in m_pid for
    // Stop, Kill or the destructor to reap.
    if (line.compare(0, prefix.size(), prefix) != 0)
        return false;
    m_port = atoi(line.c_str() + prefix.size());
    return m_port > 0;
}

int ServerProcess::Stop() {
    if (m_pid <= 0)
        return -1;
    kill(m_pid, SIGTERM);
    int status = 0;
    // WNOHANG makes each check non-blocking; the predicate is retried every 20 ms until the child
    // is reaped or 20 s pass.
    if (WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; },
                  std::chrono::seconds(20), std::chrono::milliseconds(20))) {
        m_pid = -1;
        // A death by signal reports -1, the same as a forced kill.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    Kill();
    return -1;
}

void ServerProcess::Kill() {
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGKILL);
    // A blocking waitpid reaps the child so that no zombie is left.
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

TestClient::TestClient() {
    // Bodies the stream receives without their own location land in this client's scratch
    // directory, which Download relies on.
    m_stream.SetDefaultRecvLocation(ustring(m_dir.path()));
}

TestClient::~TestClient() {
    m_ch.Close();
}

int TestClient::Open(int port) {
    m_ch.SetTimeout(30);
    return m_ch.Open("127.0.0.1", port);
}

int TestClient::Exchange(uint8_t command, const PObject& request, PObject* reply) {
    ProtoExchangeOptions opt;
    opt.reply_timeout = 60;
    opt.idle_timeout = 30;
    // Each keep-alive the exchange reports is counted, as keep_alives() exposes.
    opt.on_keep_alive = [this] { ++m_keep_alives; };
    // Cleared first so that a failed exchange leaves no fields from an earlier reply.
    reply->clear();
    return ProtoRunExchange(m_ch, m_stream, command, request, *reply, opt);
}

int TestClient::Login(const char* token, uint64_t view, bool do_ssl, PObject* out) {
    PObject req;
    req["_action"] = "connect";
    req["session"] = token;
    req["view_id"] = view;
    if (do_ssl)
        req["do_ssl"] = true;
    ProtoAppendAgent(req);
    PObject reply;
    int rc = Exchange(SCMD_REQUEST_CONNECT, req, &reply);
    // TLS is switched on only after a successful exchange whose reply carries no error.
    if (rc == 0 && do_ssl && !reply.hasMember("error"))
        rc = m_ch.ConvertToSSLChannel(false);
    // The reply is handed back even when the exchange or the TLS switch failed.
    if (out)
        *out = reply;
    return rc;
}

int TestClient::OpenAndLogin(int port, uint64_t view) {
    PObject reply;
    if (Open(port) != 0 || Login(kToken, view, false, &reply) != 0)
        return -1;
    // An error member in the reply counts as failure even though the exchange returned 0.
    return reply.hasMember("error") ? -1 : 0;
}

PObject TestClient::Request(const char* action, uint64_t view) const {
    PObject req;
    req["_action"] = action;
    // The token is kToken unless SetSession changed it.
    req["session"] = m_session.c_str();
    req["view_id"] = view;
    ProtoAppendAgent(req);
    return req;
}

std::string TestClient::WriteTemp(const std::string& content) {
    // A per-client counter keeps names unique: body-1, body-2, and so on.
    std::string p = m_dir.path() + "/body-" + std::to_string(++m_temp_count);
    WriteFile(p, content);
    return p;
}

int TestClient::ExchangeRaw(const std::string& bytes, PObject* reply) {
    if (m_ch.Write(bytes.data(), bytes.size()) != 0 || m_ch.FlushWrite(0) != 0)
        return -2;
    // At most 100 keep-alives are skipped; a stream still sending only keep-alives after that
    // counts as failed (-2).
    for (int i = 0; i < 100; ++i) {
        reply->clear();
        int rc = m_stream.Recv(m_ch, *reply);
        if (rc != 0 || (*reply)["type"].asString() != "keep_alive")
            return rc;
        ++m_keep_alives;
    }
    return -2;
}

int TestClient::ExchangePipelined(const std::vector<std::pair<uint8_t, PObject>>& requests,
                                  std::vector<PObject>* replies) {
    std::string bytes;
    for (const auto& [command, request] : requests) {
        // Packet header: magic, version, command, payload length 0.
        bytes += FromHex("5a1ce3073c") + std::string(1, static_cast<char>(command)) +
                 std::string(2, '\0') + EncodeMessage(request);
    }
    // Channel::Write takes at most its capacity at a time.
    constexpr size_t kChunk = 16384;
    // Sent in chunks, e.g. 40000 bytes go out as 16384, 16384 and 7232.
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
        if (m_ch.Write(bytes.data() + at, std::min(kChunk, bytes.size() - at)) != 0)
            return -2;
    }
    // Everything is flushed before any reply is read, so the server receives the requests
    // pipelined.
    if (m_ch.FlushWrite(0) != 0)
        return -2;
    replies->clear();
    // Replies are taken in arrival order until there is one per request; keep-alives do not count
    // toward that.
    while (replies->size() < requests.size()) {
        PObject reply;
        if (m_stream.Recv(m_ch, reply) != 0)
            return -2;
        if (ProtoIsKeepAlive(reply))
            ++m_keep_alives;
        else
            replies->push_back(reply);
    }
    return 0;
}

std::string EncodeMessage(const PObject& value) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return "";
    std::string out;
    // The reader drains the other end at the same time, so a message larger than the socket buffer
    // cannot block the send.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
    });
    {
        Channel ch;
        PStream stream;
        if (ch.Open(sv[0], false) == 0) {
            if (stream.Send(ch, value) != 0)
                out.clear();
            ch.Close();
        } else {
            close(sv[0]);
        }
    }
    // The reader reaches end of file only after sv[0] has been closed in the block above, so join
    // must come after it.
    reader.join();
    close(sv[1]);
    return out;
}

PObject TestClient::UploadRequest(const std::string& path, const std::string& content,
                                  uint64_t sync_id, uint64_t view, uint32_t mtime) {
    PObject req = Request("upload", view);
    req["sync_id"] = sync_id;
    // max_id repeats the base sync_id.
    req["max_id"] = sync_id;
    req["path"] = path.c_str();
    req["is_dir"] = false;
    req["common_attribute"]["mtime"] = mtime;
    // Size and MD4 are of the whole content, as fits a body that is not a delta.
    req["file"]["size"] = static_cast<uint64_t>(content.size());
    req["file"]["hash"] = Md4Hex(content).c_str();
    req["file"]["refer"] = false;
    req["file"]["is_delta"] = false;
    PObject::binary_type bin;
    // The body is sent from this scratch file, which stays until the client is destroyed.
    bin.path = ustring(WriteTemp(content));
    bin.length = content.size();
    req["file"]["data"] = bin;
    req["mtime"]["refer"] = false;
    req["mtime"]["mtime"] = mtime;
    req["mac_attribute"]["refer"] = true;
    req["exec_bit"]["refer"] = true;
    return req;
}

PObject TestClient::Upload(const std::string& path, const std::string& content, uint64_t sync_id,
                           uint64_t view, uint32_t mtime) {
    PObject req = UploadRequest(path, content, sync_id, view, mtime);
    PObject reply;
    if (Exchange(SCMD_EVT_RECV_4, req, &reply) != 0)
        reply["transport_failed"] = true;
    return reply;
}

PObject TestClient::Pull(const std::string& path, uint64_t since, uint64_t view) {
    PObject req = Request("pull_event", view);
    req["sync_id"] = since;
    req["path"] = path.c_str();
    req["node_id"] = static_cast<uint64_t>(7);
    req["recursive"] = true;
    PObject reply;
    if (Exchange(SCMD_EVT_PULL, req, &reply) != 0)
        reply["transport_failed"] = true;
    return reply;
}

PObject TestClient::Remove(const std::string& path, uint64_t sync_id, uint64_t max_id) {
    // Uses view 1 through Request's default.
    PObject req = Request("remove");
    req["sync_id"] = sync_id;
    req["max_id"] = max_id;
    req["path"] = path.c_str();
    PObject reply;
    if (Exchange(SCMD_EVT_REMOVE, req, &reply) != 0)
        reply["transport_failed"] = true;
    return reply;
}

std::string TestClient::GetToken(uint64_t view) {
    PObject reply;
    if (Exchange(SCMD_RESUME_TRANSFER, Request("resume_get_token", view), &reply) != 0)
        return "";
    return reply["resume_token"].asString().c_str_utf8();
}

PObject TestClient::Download(const std::string& path, uint64_t sync_id, const std::string& token,
                             uint64_t offset) {
    PObject req = Request("resume_download");
    req["sync_id"] = sync_id;
    req["max_id"] = sync_id;
    // One past the base, e.g. base 5 asks for 6.
    req["target_sync_id"] = sync_id + 1;
    req["path"] = path.c_str();
    req["file"]["ignore"] = false;
    // offset lets the file part resume mid-file, while the mtime part always starts at 0.
    req["file"]["offset"] = offset;
    req["mtime"]["ignore"] = false;
    req["mtime"]["offset"] = static_cast<uint64_t>(0);
    req["mac_attribute"]["ignore"] = true;
    req["exec_bit"]["ignore"] = true;
    req["force_current_version"] = false;
    req["_resume_token"] = token.c_str();
    PObject reply;
    if (Exchange(SCMD_RESUME_TRANSFER, req, &reply) != 0)
        reply["transport_failed"] = true;
    return reply;
}
