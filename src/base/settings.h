// The daemon's configuration: built-in defaults, overridden once at start-up from a
// key = value file (syntax in config.h and docs/configuration.md).
//
// Thread rules: every getter and loadConfigSettings take the internal mutex; getters return
// copies, so values may be read from any thread.
#pragma once

#include <mutex>
#include <string>

#include "base/ustring.h"

class Settings {
  public:
    // The process-wide instance, built with the defaults on first use (thread-safe).
    static Settings& getInstance();

    // A separate instance with the defaults; the daemon uses getInstance(), tests and tools
    // may keep their own.
    Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // Parses the whole file, then applies every key that has a non-empty value.
    // Returns 0 on success; -1 if `path` is empty, the file cannot be opened, the file has a
    // syntax error or a value that cannot be used (a "password_key" that is not 4 to 56 bytes
    // of hex). On -1 no setting changes.
    // A "worker_count" below 1 is ignored (the default stays), since the worker table and the
    // pool size are derived from it; 1 is raised to 2 (the daemon runs one worker fewer).
    [[nodiscard]] int loadConfigSettings(const ustring& path);

    ustring getDbPath();
    ustring getFStatDbPath();
    ustring getFilterDbPath();
    ustring getSystemFilterPath();
    ustring getPidFilePath();
    ustring getLogFilePath();
    ustring getLogLevelFilePath();
    unsigned getWorkerCount();
    ustring getSocketPath();
    ustring getUISocketPath();
    [[nodiscard]] int getUIPort();
    bool isDaemon();
    bool useSSL();
    [[nodiscard]] int getServerPort();
    ustring getServerIp();
    ustring getSession();
    ustring getClientName();

    // Key of the password obfuscation (SyncPassEnc/SyncPassDec): raw bytes, written in the file
    // as hex ("password_key" = "5A1CE307", the default). Both peers must use the same key.
    std::string getPasswordKey();

    // TLS peer checking for the wire layer. "tls_ca_file": PEM file of trusted CAs; empty (the
    // default) means the system's trust store. "tls_verify": true by default; verification
    // is turned off only by the explicit value "false" (any other value keeps it on).
    ustring getTlsCaFile();
    bool getTlsVerify();

    // "server_stall_seconds": how long the server event tasks wait for the workers while none
    // of a session's pulled events finishes, before leaving that session for the round (its
    // range is pulled again later). Default 600; values below 1 are ignored.
    unsigned getServerStallSeconds();

  private:
    std::mutex lock;  // guards every member below

    ustring db_path;
    ustring fstat_db_path;
    ustring filter_db_path;
    ustring system_filter_path;
    ustring pid_file_path;
    ustring log_file_path;
    ustring log_level_file_path;
    unsigned worker_count;
    ustring socket_path;
    ustring ui_sock_path;
    int ui_port;
    bool is_daemon;
    ustring client_name;
    bool use_ssl;
    ustring session;
    int server_port;
    ustring server_ip;
    std::string password_key;
    ustring tls_ca_file;
    bool tls_verify;
    unsigned server_stall_seconds;
};
