/*
 * Holds the daemon settings in one mutex-guarded object: the constructor sets defaults,
 * loadConfigSettings overrides them from a parsed Config, and the getters return copies under the
 * same lock. Loading reads the file and parses the password key before touching anything; only
 * then does it take the lock and apply each key through small helpers that skip absent or empty
 * values. Worker count and stall seconds have their own lower bounds, and the hex password key
 * becomes raw bytes within the Blowfish key size.
 */
#include "base/settings.h"

#include <algorithm>

#include "base/config.h"
#include "base/hex.h"

namespace {

// Blowfish takes keys of 32 to 448 bits.
constexpr size_t kMinKeyBytes = 4;
// The same bounds are checked again in sync_pass.cpp when the key is used, so a key accepted here
// is not refused there.
constexpr size_t kMaxKeyBytes = 56;

// Hex text to bytes; false on an odd length, a non-hex character or a length outside the
// Blowfish key range.
bool ParseKey(const ustring& hex, std::string& key) {
    // The length is checked before decoding: "A1B2C3" has 6 characters, 3 bytes, below the 4-byte
    // minimum, so it is refused without calling HexDecode.
    size_t n = hex.length();
    if (n % 2 != 0 || n / 2 < kMinKeyBytes || n / 2 > kMaxKeyBytes) {
        return false;
    }
    return HexDecode(hex.view(), key);
}

// Sets `member` from the file when the file gives the key a non-empty value.
void SetString(const Config& cfg, const char* key, ustring& member) {
    // An empty value counts as absent, so a file line cannot set a string setting to empty; the
    // current value stays.
    ustring v = cfg.get(key);
    if (!v.empty()) {
        member = v;
    }
}

void SetInt(const Config& cfg, const char* key, int& member) {
    // Presence is tested on the text so that an absent key leaves the member as it is, rather than
    // taking whatever get_int gives.
    if (!cfg.get(key).empty()) {
        member = cfg.get_int(key);
    }
}

void SetBool(const Config& cfg, const char* key, bool& member) {
    ustring v = cfg.get(key);
    if (!v.empty()) {
        // Only the exact text "true" enables; any other non-empty value, such as "yes" or "1",
        // sets false.
        member = v == ustring("true");
    }
}

}  // namespace

Settings& Settings::getInstance() {
    // A function-local static: built on the first call, and its initialisation is thread-safe in
    // C++11 and later.
    static Settings instance;
    return instance;
}

Settings::Settings()
    : db_path("/tmp/db.sqlite"),
      fstat_db_path("/tmp/file-status.sqlite"),
      filter_db_path("/tmp/filter.sqlite"),
      system_filter_path("/tmp/filter"),
      pid_file_path("/var/run/corvane-daemon.pid"),
      log_file_path("/var/log/corvane-daemon.log"),
      log_level_file_path("/var/log/corvane-daemon.debug"),
      worker_count(3),
      socket_path("/tmp/corvane-socket"),
      ui_sock_path("/tmp/corvane-ui-socket"),
      ui_port(1024),
      is_daemon(true),
      client_name("user"),
      use_ssl(false),
      session("InvalidSession"),
      server_port(0),
      server_ip("InvalidAddress"),
      password_key("\x5A\x1C\xE3\x07", 4),
      tls_ca_file(),
      tls_verify(true),
      server_stall_seconds(600) {}

int Settings::loadConfigSettings(const ustring& path) {
    if (path.empty()) {
        return -1;
    }
    Config cfg;
    // A failed read returns before any setting is touched.
    if (cfg.read(path) != 0) {
        return -1;
    }
    // Check what can be refused before changing anything, so that -1 leaves every setting.
    std::string key_bytes;
    ustring key_hex = cfg.get("password_key");
    // An absent or empty key is no error; only a present but unusable one rejects the whole file.
    if (!key_hex.empty() && !ParseKey(key_hex, key_bytes)) {
        return -1;
    }

    // The lock is taken only after validation, so reading and parsing the file never blocks the
    // getters.
    std::lock_guard<std::mutex> g(lock);
    SetString(cfg, "db_path", db_path);
    SetString(cfg, "fstat_db_path", fstat_db_path);
    SetString(cfg, "filter_db_path", filter_db_path);
    SetString(cfg, "system_filter_path", system_filter_path);
    SetString(cfg, "pid_file_path", pid_file_path);
    SetString(cfg, "log_file_path", log_file_path);
    SetString(cfg, "log_level_file_path", log_level_file_path);
    // Examples: 1 becomes 2, 5 stays 5, 0 or a negative value leaves the member unchanged.
    if (!cfg.get("worker_count").empty() && cfg.get_int("worker_count") >= 1) {
        // The daemon runs worker_count - 1 workers: with 1 there would be none, and the puller
        // would wait for them forever.
        worker_count = std::max(2u, static_cast<unsigned>(cfg.get_int("worker_count")));
    }
    SetString(cfg, "socket_path", socket_path);
    SetString(cfg, "ui_sock_path", ui_sock_path);
    SetInt(cfg, "ui_port", ui_port);
    SetBool(cfg, "is_daemon", is_daemon);
    SetString(cfg, "client_name", client_name);
    SetBool(cfg, "use_ssl", use_ssl);
    SetString(cfg, "session", session);
    SetInt(cfg, "server_port", server_port);
    SetString(cfg, "server_ip", server_ip);
    // key_bytes was filled during validation; assigning it here keeps the parse out of the locked
    // section.
    if (!key_hex.empty()) {
        password_key = key_bytes;
    }
    SetString(cfg, "tls_ca_file", tls_ca_file);
    ustring verify = cfg.get("tls_verify");
    if (!verify.empty()) {
        // Not done through SetBool, which would turn verification off for every value other than
        // "true".
        tls_verify = verify != ustring("false");
    }
    // Values below 1 leave the member unchanged, so a stall time of 0 is never stored.
    if (!cfg.get("server_stall_seconds").empty() && cfg.get_int("server_stall_seconds") >= 1) {
        server_stall_seconds = static_cast<unsigned>(cfg.get_int("server_stall_seconds"));
    }
    return 0;
}

// Each getter copies the member while holding the lock, so a caller never sees a value
// half-written by a concurrent load.
#define CORVANE_GETTER(type, name, member)   \
    type Settings::name() {                  \
        std::lock_guard<std::mutex> g(lock); \
        return member;                       \
    }

CORVANE_GETTER(ustring, getDbPath, db_path)
CORVANE_GETTER(ustring, getFStatDbPath, fstat_db_path)
CORVANE_GETTER(ustring, getFilterDbPath, filter_db_path)
CORVANE_GETTER(ustring, getSystemFilterPath, system_filter_path)
CORVANE_GETTER(ustring, getPidFilePath, pid_file_path)
CORVANE_GETTER(ustring, getLogFilePath, log_file_path)
CORVANE_GETTER(ustring, getLogLevelFilePath, log_level_file_path)
CORVANE_GETTER(unsigned, getWorkerCount, worker_count)
CORVANE_GETTER(ustring, getSocketPath, socket_path)
CORVANE_GETTER(ustring, getUISocketPath, ui_sock_path)
CORVANE_GETTER(int, getUIPort, ui_port)
CORVANE_GETTER(bool, isDaemon, is_daemon)
CORVANE_GETTER(bool, useSSL, use_ssl)
CORVANE_GETTER(int, getServerPort, server_port)
CORVANE_GETTER(ustring, getServerIp, server_ip)
CORVANE_GETTER(ustring, getSession, session)
CORVANE_GETTER(ustring, getClientName, client_name)
CORVANE_GETTER(std::string, getPasswordKey, password_key)
CORVANE_GETTER(ustring, getTlsCaFile, tls_ca_file)
CORVANE_GETTER(bool, getTlsVerify, tls_verify)
CORVANE_GETTER(unsigned, getServerStallSeconds, server_stall_seconds)

#undef CORVANE_GETTER
