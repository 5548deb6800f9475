// Start-up settings of corvane-server: the command line and the key = value configuration
// file (the same syntax as the daemon's), plus the login sessions file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ServerConfig {
    std::string root;                     // --root: storage directory (required)
    std::string config_path;              // --config
    // An admin command instead of serving: "token add --views 1,2", "view add 3", ...
    std::vector<std::string> admin_args;
    std::string listen_ip = "127.0.0.1";  // listen_ip / --listen
    int port = 7050;                      // port / --port (0: any free port)
    std::string sessions_file;            // one token per line, optionally "token v1,v2"
    std::vector<uint64_t> views{1};       // views: view ids to serve
    std::string tls_cert, tls_key;        // PEM files; without them TLS is refused
    uint32_t alive_seconds = 60;
    uint32_t page_size = 1000;
    int trash_days = 30;
    // History (the "history" addition): versions kept per file, and days a version stays once
    // it is no longer the live file's content.
    uint32_t history_versions = 10;
    uint32_t history_days = 30;
    uint32_t server_build = 4000;
    std::string log_file;  // empty: standard error
    std::string log_level_file;

    // Limits (docs/server.md lists them with their reasons).
    uint32_t max_connections = 256;          // connections served at once; more are refused
    uint32_t idle_seconds = 90;              // most time between two requests (>= alive_seconds)
    uint32_t login_seconds = 30;             // most time from accept until a connect succeeded
    uint32_t request_seconds = 120;          // most time one request takes to arrive, bodies apart
    uint32_t body_seconds = 3600;            // most time one file body takes to arrive
    uint32_t request_max_elements = 100000;  // elements of one request object after connect
    uint64_t request_max_bytes = 4194304;    // its bytes outside file bodies
    uint32_t keep_alive_seconds = 10;        // period of keep-alives while a reply is being made
    uint32_t resume_wait_seconds = 60;       // wait for a resume token's previous writer
    uint32_t db_busy_ms = 10000;             // wait for a database lock held by another process
    // Where the metadata lives: "" (meta.sqlite under root) or "postgresql:CONNINFO".
    std::string metadata;
    // This instance's name when several instances share the root and the metadata ("" = the
    // only one): its own staging folder and commit intents.
    std::string instance;

    // commit_sync: how a group commit makes its files durable, one syncfs ("syncfs") or a sync
    // of each file and directory ("files").
    bool commit_syncfs = true;

    // disable_features: protocol additions not to announce nor serve (server/features.h).
    bool disable_all_features = false;
    std::vector<std::string> disabled_features;

    // Only tests turn these on.
    bool test_keep_alive = false;  // one keep-alive before every reply
    uint64_t test_drop_after = 0;  // drop the connection after N body bytes, once
    std::string test_fail_action;  // answer this action ...
    uint32_t test_fail_code = 0;   // ... with this error code
    bool test_old_build = false;   // behave as build 2402: no "server", no "max_id"
    // A dropped resumable upload keeps its bytes only once another request for its token
    // arrived (at most 10 s later), so tests can show that such a request waits for it.
    bool test_hold_resume_writer = false;
    uint32_t test_slow_disk_ms = 0;  // sleep before each body append and commit fsync
    uint64_t test_fail_commit_sync = 0;  // the data sync of the Nth group commit fails (EIO)

    bool tls_enabled() const { return !tls_cert.empty() && !tls_key.empty(); }
};

// Reads the command line and, when given, the configuration file (the command line wins for
// --listen and --port). Returns 0 to run, 1 when --help was asked (usage printed to stdout),
// -1 with a message in `err`.
[[nodiscard]] int ParseServerArgs(int argc, char** argv, ServerConfig* cfg, std::string* err);

// The --help text: every option and setting.
const char* ServerUsage();

// The login sessions: tokens and the views each may use.
class SessionTable {
  public:
    enum Result { kUnknown = 0, kViewDenied = 1, kOk = 2 };

    // Loads `path`. Refuses (-1, message in `err`) a file that others may read or write, a
    // file that cannot be read, or a malformed line. An empty path loads no token.
    [[nodiscard]] int Load(const std::string& path, std::string* err);
    // Adds a token known only by its SHA-256 digest (64 hex digits) and views (empty: every
    // view). -1 on a malformed digest.
    [[nodiscard]] int AddDigest(const std::string& hex_digest, const std::vector<uint64_t>& views);
    // Whether `token` is known (compared in constant time) and may use `view_id`.
    Result Check(const std::string& token, uint64_t view_id) const;
    // Whether `token` is known at all (for any view).
    bool Known(const std::string& token) const;
    size_t size() const { return m_entries.size(); }

  private:
    struct Entry {
        unsigned char digest[32];
        std::vector<uint64_t> views;  // empty: every view
    };
    std::vector<Entry> m_entries;
};

// Parses a comma-separated list of view ids; -1 on anything else.
[[nodiscard]] int ParseViewList(const std::string& text, std::vector<uint64_t>* out);
