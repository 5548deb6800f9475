// Test harness for corvane-server: starts the real program on 127.0.0.1 with a free port and a
// temporary root, and talks to it with the project's Channel/PStream like the daemon does.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/pobject.h"
#include "support/temp_dir.h"
#include "wire/channel.h"
#include "wire/protocol.h"
#include "wire/pstream.h"

// Login tokens every harness server knows: kToken may use every view, kToken2 only view 2.
extern const char* const kToken;
extern const char* const kToken2;

// A scratch directory removed with the object.
class ServerProcess {
  public:
    // `extra_config`: more key = value lines for the configuration file; "@DIR@" in it stands
    // for dir(). `store`: the metadata store, "sqlite" (meta.sqlite under root()) or
    // "postgresql" (a fresh database on the test program's PostgreSQL).
    explicit ServerProcess(const std::string& extra_config = "",
                           const std::string& store = "sqlite");
    // Another instance beside `first` (started with an `instance` name, on PostgreSQL): the
    // same root and metadata, its own name and port.
    ServerProcess(const ServerProcess& first, const std::string& instance);
    ~ServerProcess();

    // Starts the program and waits (at most 20 s) for its "listening on" line. True on success.
    bool Start();
    // SIGTERM and a bounded wait; the exit status (or -1 after a forced kill).
    int Stop();
    // SIGKILL and reap.
    void Kill();

    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    // Peak resident memory of the running program in KiB (VmHWM), or -1.
    long PeakRssKib() const;
    const std::string& root() const { return m_root; }
    const std::string& dir() const { return m_dir.path(); }
    // The settings file it runs with, and the connection string of its PostgreSQL store ("" on
    // SQLite).
    const std::string& config() const { return m_config; }
    const std::string& pg() const { return m_pg; }
    // Writes a self-signed certificate for 127.0.0.1 and its key into dir(); the config lines.
    static std::string TlsConfig(const std::string& dir);

    // The metadata store, seen from outside the server. Rows of the intents table, or -1.
    int CountIntents() const;
    // Holds every table of the metadata store until Release (another writer at work), so that
    // the server's next write waits and fails. True when the lock is held.
    bool LockMetadata();
    void ReleaseMetadata();

  private:
    TempDir m_dir;
    std::string m_root;
    std::string m_config;
    std::string m_pg;  // connection string of its PostgreSQL database ("" = SQLite)
    // Ends LockMetadata's lock (set while it is held).
    std::function<void()> m_release;
    pid_t m_pid = -1;
    int m_port = 0;
};

// One connection to the server, as a daemon would hold it.
class TestClient {
  public:
    TestClient();
    ~TestClient();

    // Opens TCP to 127.0.0.1:port. 0 or the channel's code.
    int Open(int port);
    void Close() { m_ch.Close(); }
    // One exchange; keep-alives are skipped and counted. 0 or -2.
    int Exchange(uint8_t command, const PObject& request, PObject* reply);
    // connect with the token and view (optionally "do_ssl", converting after the reply);
    // returns the exchange result, the reply in `reply` when given.
    int Login(const char* token, uint64_t view, bool do_ssl = false, PObject* reply = nullptr);
    // Opens and logs in; asserts nothing, returns 0 when both worked without an error reply.
    int OpenAndLogin(int port, uint64_t view = 1);

    // The session token the requests below carry (kToken unless set).
    void SetSession(const std::string& token) { m_session = token; }
    // Requests built like the daemon's.
    PObject Request(const char* action, uint64_t view = 1) const;
    // The upload request of `content` (written to a temp file) to `path` with base `sync_id`.
    PObject UploadRequest(const std::string& path, const std::string& content, uint64_t sync_id,
                          uint64_t view = 1, uint32_t mtime = 1000000);
    // Uploads `content` (written to a temp file) to `path` with base `sync_id`; whole body.
    PObject Upload(const std::string& path, const std::string& content, uint64_t sync_id,
                   uint64_t view = 1, uint32_t mtime = 1000000);
    PObject Pull(const std::string& path, uint64_t since, uint64_t view = 1);
    PObject Remove(const std::string& path, uint64_t sync_id, uint64_t max_id);
    // resume_get_token; "" on failure.
    std::string GetToken(uint64_t view = 1);
    // resume_download of `path` with base `sync_id`, from `offset`; the body lands in the
    // receive directory.
    PObject Download(const std::string& path, uint64_t sync_id, const std::string& token,
                     uint64_t offset = 0);

    // Sends hand-made `bytes` (a header and a request) and receives the reply, keep-alives
    // skipped. 0 or the stream's error.
    int ExchangeRaw(const std::string& bytes, PObject* reply);
    // Sends every request (command, object) in one write before reading any reply, as a client
    // that pipelines, then receives one reply per request into `replies`, keep-alives skipped.
    // 0, or -2 when a send or a receive failed (`replies` holds those that arrived).
    int ExchangePipelined(const std::vector<std::pair<uint8_t, PObject>>& requests,
                          std::vector<PObject>* replies);

    Channel& channel() { return m_ch; }
    int keep_alives() const { return m_keep_alives; }
    const std::string& scratch() const { return m_dir.path(); }
    // Writes `content` to a new file in the scratch directory; its path.
    std::string WriteTemp(const std::string& content);

  private:
    TempDir m_dir;
    Channel m_ch;
    PStream m_stream;
    std::string m_session = kToken;
    int m_keep_alives = 0;
    int m_temp_count = 0;
};

// The object-stream bytes of `value` (binaries read from their files).
std::string EncodeMessage(const PObject& value);
// Raw TCP connection to 127.0.0.1:port for hand-made bytes; -1 on failure.
int ConnectRaw(int port);
// Sends all of `bytes`; false when the peer is gone.
bool SendRaw(int fd, const std::string& bytes);
// Whether the peer closed `fd` within `ms` milliseconds (reads and drops what it sends).
bool PeerClosedWithin(int fd, int ms);
// Bytes written as hex digits ("5a1c...") turned into a byte string.
std::string FromHex(const std::string& hex);

// MD4 of a string, 32 lower-case hex digits.
std::string Md4Hex(const std::string& data);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
// Deterministic pseudo-random bytes.
std::string RandomBytes(size_t n, uint32_t seed);
