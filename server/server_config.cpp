/*
 * Turns the command line and an optional key = value settings file into a ServerConfig, and loads
 * the login-token digests that SessionTable checks. ParseServerArgs reads options up to the first
 * admin verb and requires --root. It then applies the settings file through ApplyFile and lets
 * --listen and --port override it. ApplyFile parses each number into a local seeded from the
 * current config, checks bounds and cross-field rules, and only then writes the fields back.
 * SessionTable holds SHA-256 digests, never tokens, each with an optional list of views. Load
 * fills it from the sessions file, and AddDigest adds one digest at a time.
 */
#include "server/server_config.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/config.h"
#include "server/features.h"

namespace {

// Printed by --help and returned by ServerUsage.
const char* const kUsage =
    "Usage: corvane-server --root DIR [--config FILE] [--listen ADDR] [--port N]\n"
    "       corvane-server --root DIR [--config FILE] token add --views N[,N...]|all\n"
    "                      [--label NAME]\n"
    "       corvane-server --root DIR [--config FILE] token list\n"
    "       corvane-server --root DIR [--config FILE] token revoke LABEL\n"
    "       corvane-server --root DIR [--config FILE] view add N\n"
    "       corvane-server --root DIR [--config FILE] view list\n"
    "       corvane-server --root DIR [--config FILE] export VIEW TARGET [PATH]\n"
    "       corvane-server --root DIR --config FILE migrate SQLITE_FILE\n"
    "\n"
    "Storage server for corvane-daemon. Prints \"listening on ADDR:PORT\" as its first line\n"
    "on standard output; SIGTERM or SIGINT stop it cleanly, SIGHUP makes it take the login\n"
    "tokens (sessions_file and those of \"token add\") and views anew: connections of a\n"
    "revoked token are closed, the others stay.\n"
    "\n"
    "Admin commands (run as the server's user, while it runs or not; SIGHUP applies them):\n"
    "  token add       makes a login token for the views, prints it once; only its SHA-256\n"
    "                  digest is stored, with the label (default token-N) and the time\n"
    "  token list      labels, views and creation times (never the tokens)\n"
    "  token revoke    removes the token of LABEL\n"
    "  view add N      creates view N (served from the next SIGHUP or start)\n"
    "  view list       the views of the storage directory\n"
    "  export          writes the live files and folders of view VIEW (or only PATH of\n"
    "                  it, a folder or one file) into directory TARGET, which must not\n"
    "                  exist or be empty; each file is checked against its recorded hash\n"
    "                  and size first (exit 1 names those that were not written)\n"
    "  migrate         copies the metadata of a single-machine store (its meta.sqlite:\n"
    "                  views, entries, contents, versions, login tokens; ids kept) into the\n"
    "                  empty store of the metadata setting (postgresql:...). Stop the single\n"
    "                  server first; its root becomes the cluster's root\n"
    "\n"
    "Options:\n"
    "  --root DIR      storage directory, created on first start: meta.sqlite, views/<id>/,\n"
    "                  staging/, trash/, signatures/, deltas/\n"
    "  --config FILE   settings file (key = value lines, # comments)\n"
    "  --listen ADDR   IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N        TCP port (default 7050; 0 = any free port)\n"
    "  --help          this text\n"
    "\n"
    "Settings (all optional):\n"
    "  listen_ip       address to listen on (the --listen option wins)\n"
    "  port            port to listen on (the --port option wins)\n"
    "  sessions_file   login session tokens, one per line, optionally \"token v1,v2\" to\n"
    "                  restrict a token to views; must not be readable by others\n"
    "  views           comma-separated view ids to serve (default 1)\n"
    "  tls_cert        PEM certificate for TLS; with tls_key, enables encrypt_channel and\n"
    "  tls_key         do_ssl (refused without them)\n"
    "  alive_seconds   keep-alive period announced in every reply (default 60)\n"
    "  page_size       most change records per pull reply (default 1000)\n"
    "  trash_days      days removed items stay in trash/ (default 30)\n"
    "  history_versions  versions of each file the server keeps (default 10)\n"
    "  history_days    days a replaced or removed version is kept (default 30)\n"
    "  server_build    build number announced at connect (default 4000)\n"
    "  log_file        log file (default: standard error)\n"
    "  log_level_file  per-component log levels, e.g. server_debug = 7\n"
    "  disable_features  NAME[,NAME...] or all: protocol additions not to announce nor\n"
    "                  serve (the connect reply lists those on under \"features\"; with\n"
    "                  all, it is the reply of a server without additions)\n"
    "  metadata        where the metadata lives: sqlite (default: meta.sqlite under --root)\n"
    "                  or postgresql:CONNINFO (a libpq connection string, e.g.\n"
    "                  postgresql:host=db.example port=5432 dbname=corvane user=corvane),\n"
    "                  which several server instances may share\n"
    "  instance        this instance's name (letters, digits, - _ .) when several instances\n"
    "                  share --root (one machine or a shared file system) and the\n"
    "                  metadata; each needs its own name (default: none, the only one)\n"
    "  commit_sync     syncfs (default): one syncfs of the store's file system makes a\n"
    "                  group commit's files durable; files: an fsync of each file and of\n"
    "                  each parent directory\n"
    "\n"
    "Limits (all optional):\n"
    "  max_connections       connections served at once (default 256); more are refused\n"
    "  idle_seconds          most seconds between two requests (default 90; at least\n"
    "                        alive_seconds, which tells clients how long to reuse a\n"
    "                        connection)\n"
    "  login_seconds         most seconds from accept until a connect succeeded (default 30)\n"
    "  request_seconds       most seconds one request may take to arrive, file bodies\n"
    "                        apart (default 120)\n"
    "  body_seconds          most seconds one file body of a request may take to arrive\n"
    "                        (default 3600); a body trickled slower is cut off with its\n"
    "                        connection (a resumable upload goes on from what arrived)\n"
    "  request_max_elements  most elements in one request after connect (default 100000)\n"
    "  request_max_bytes     most bytes of one request outside its file bodies after\n"
    "                        connect (default 4194304)\n"
    "  keep_alive_seconds    keep-alive period while a reply is being made (default 10)\n"
    "  resume_wait_seconds   how long a request for a resume token waits for the token's\n"
    "                        previous transfer to end (default 60)\n"
    "  db_busy_ms            wait for a database lock held by another process (default\n"
    "                        10000)\n"
    "\n"
    "Settings for tests only (off by default):\n"
    "  test_keep_alive      true: send one {\"type\": \"keep_alive\"} before every reply\n"
    "  test_drop_after      N: drop the connection once, after N bytes of a file body\n"
    "                       (received or sent)\n"
    "  test_fail_action     ACTION:CODE: answer every request of ACTION with error CODE\n"
    "  test_old_build       true: behave as build 2402 (no \"server\" at connect, no \"max_id\"\n"
    "                       in replies)\n"
    "  test_hold_resume_writer  true: a cut resumable upload keeps its bytes only after\n"
    "                       another request for its token arrived (at most 10 s later)\n"
    "  test_slow_disk_ms    N: sleep N ms before each body append and each commit's fsync\n"
    "  test_fail_commit_sync  N: the data sync of the Nth group commit since start fails\n"
    "                       (EIO): none of its files is placed, each gets an error\n";

// Accepts only ASCII digits, so signs, spaces and an empty string fail; leading zeros are fine
// ("007" gives 7). The 19-digit cap rules out overflow: the largest accepted value,
// 9999999999999999999, is below 2^64 - 1 = 18446744073709551615, while 20 digits could exceed it.
bool ParseU64(const std::string& s, uint64_t* out) {
    if (s.empty() || s.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

// A missing key is not an error and leaves *out as it was, so the value the caller seeded stays. A
// present key must be a plain number no larger than max: port = 70000 gives "bad value for port".
bool ParseNumber(const Config& c, const char* key, uint64_t max, uint64_t* out, std::string* err) {
    if (!c.has(key))
        return true;
    uint64_t v = 0;
    if (!ParseU64(c.get(key).c_str_utf8(), &v) || v > max) {
        *err = std::string("bad value for ") + key;
        return false;
    }
    *out = v;
    return true;
}

// A missing key gives def, so callers pass the current field to keep it.
std::string Str(const Config& c, const char* key, const std::string& def) {
    return c.has(key) ? std::string(c.get(key).c_str_utf8()) : def;
}

// Returns 0, or -1 with one message in err. Command-line --listen and --port are applied after
// this by the caller and win over the file.
int ApplyFile(const std::string& path, ServerConfig* cfg, std::string* err) {
    Config c;
    if (c.read(ustring(path)) != 0) {
        *err = "cannot read configuration file " + path;
        return -1;
    }
    // Each local starts from its current field, except drop, which starts at 0, so a file without
    // test_drop_after sets it to 0.
    uint64_t port = static_cast<uint64_t>(cfg->port), alive = cfg->alive_seconds,
             page = cfg->page_size, trash = static_cast<uint64_t>(cfg->trash_days),
             build = cfg->server_build, drop = 0, max_conn = cfg->max_connections,
             idle = cfg->idle_seconds, login = cfg->login_seconds, req = cfg->request_seconds,
             body = cfg->body_seconds, elems = cfg->request_max_elements,
             bytes = cfg->request_max_bytes, ka = cfg->keep_alive_seconds,
             rwait = cfg->resume_wait_seconds, busy = cfg->db_busy_ms,
             slow = cfg->test_slow_disk_ms, hversions = cfg->history_versions,
             hdays = cfg->history_days, fail_sync = cfg->test_fail_commit_sync;
    // The chain stops at the first bad key, so err names only that key. Caps on values later cast
    // to uint32_t or int keep them within that type, e.g. server_build up to UINT32_MAX. Other
    // caps: body_seconds up to 31 * 86400 = 2678400, and request_max_bytes up to 2^40 =
    // 1099511627776.
    if (!ParseNumber(c, "port", 65535, &port, err) ||
        !ParseNumber(c, "alive_seconds", 86400, &alive, err) ||
        !ParseNumber(c, "page_size", 1000000, &page, err) ||
        !ParseNumber(c, "trash_days", 36500, &trash, err) ||
        !ParseNumber(c, "history_versions", 100000, &hversions, err) ||
        !ParseNumber(c, "history_days", 36500, &hdays, err) ||
        !ParseNumber(c, "server_build", UINT32_MAX, &build, err) ||
        !ParseNumber(c, "test_drop_after", UINT64_MAX / 2, &drop, err) ||
        !ParseNumber(c, "max_connections", 100000, &max_conn, err) ||
        !ParseNumber(c, "idle_seconds", 86400, &idle, err) ||
        !ParseNumber(c, "login_seconds", 86400, &login, err) ||
        !ParseNumber(c, "request_seconds", 86400, &req, err) ||
        !ParseNumber(c, "body_seconds", 31 * 86400, &body, err) ||
        !ParseNumber(c, "request_max_elements", 100000000, &elems, err) ||
        !ParseNumber(c, "request_max_bytes", uint64_t{1} << 40, &bytes, err) ||
        !ParseNumber(c, "keep_alive_seconds", 3600, &ka, err) ||
        !ParseNumber(c, "resume_wait_seconds", 86400, &rwait, err) ||
        !ParseNumber(c, "db_busy_ms", 3600000, &busy, err) ||
        !ParseNumber(c, "test_slow_disk_ms", 600000, &slow, err) ||
        !ParseNumber(c, "test_fail_commit_sync", UINT64_MAX / 2, &fail_sync, err))
        return -1;
    // Zero stays allowed for port (any free port), trash_days, history_days, server_build,
    // resume_wait_seconds, db_busy_ms and the test settings.
    if (alive == 0 || page == 0 || max_conn == 0 || idle == 0 || login == 0 || req == 0 ||
        body == 0 || elems == 0 || bytes == 0 || ka == 0) {
        *err = "alive_seconds, page_size, the limits and keep_alive_seconds must be positive";
        return -1;
    }
    if (hversions == 0) {
        // The newest version is the file itself; a history of none cannot restore anything.
        *err = "history_versions must be at least 1 (turn history off with disable_features)";
        return -1;
    }
    cfg->history_versions = static_cast<uint32_t>(hversions);
    cfg->history_days = static_cast<uint32_t>(hdays);
    // Without idle_seconds in this file, idle is derived from alive, whatever it was before:
    // alive_seconds = 60 gives 90, 120 gives 150. A derived value always passes the check below;
    // an explicit one must be at least alive, so alive 60 with idle 45 fails.
    if (!c.has("idle_seconds"))
        idle = alive + 30;
    if (idle < alive) {
        // Clients reuse a connection for alive_seconds; closing it earlier fails their next
        // request.
        *err = "idle_seconds must be at least alive_seconds";
        return -1;
    }
    cfg->max_connections = static_cast<uint32_t>(max_conn);
    cfg->idle_seconds = static_cast<uint32_t>(idle);
    cfg->login_seconds = static_cast<uint32_t>(login);
    cfg->request_seconds = static_cast<uint32_t>(req);
    cfg->body_seconds = static_cast<uint32_t>(body);
    cfg->request_max_elements = static_cast<uint32_t>(elems);
    cfg->request_max_bytes = bytes;
    cfg->keep_alive_seconds = static_cast<uint32_t>(ka);
    cfg->resume_wait_seconds = static_cast<uint32_t>(rwait);
    cfg->db_busy_ms = static_cast<uint32_t>(busy);
    cfg->test_slow_disk_ms = static_cast<uint32_t>(slow);
    cfg->test_fail_commit_sync = fail_sync;
    // The default is the current mode, so a file without the key keeps it; any text other than the
    // two names fails.
    std::string commit_sync = Str(c, "commit_sync", cfg->commit_syncfs ? "syncfs" : "files");
    if (commit_sync != "syncfs" && commit_sync != "files") {
        *err = "bad value for commit_sync (syncfs or files)";
        return -1;
    }
    cfg->commit_syncfs = commit_sync == "syncfs";
    cfg->port = static_cast<int>(port);
    cfg->alive_seconds = static_cast<uint32_t>(alive);
    cfg->page_size = static_cast<uint32_t>(page);
    cfg->trash_days = static_cast<int>(trash);
    cfg->server_build = static_cast<uint32_t>(build);
    cfg->test_drop_after = drop;
    cfg->listen_ip = Str(c, "listen_ip", cfg->listen_ip);
    cfg->sessions_file = Str(c, "sessions_file", cfg->sessions_file);
    cfg->tls_cert = Str(c, "tls_cert", cfg->tls_cert);
    cfg->tls_key = Str(c, "tls_key", cfg->tls_key);
    cfg->log_file = Str(c, "log_file", cfg->log_file);
    cfg->log_level_file = Str(c, "log_level_file", cfg->log_level_file);
    cfg->metadata = Str(c, "metadata", cfg->metadata);
    // sqlite is folded into the empty default, so both spellings mean the same store. Anything
    // else must start with the postgresql: prefix, which rfind from position 0 tests.
    if (cfg->metadata == "sqlite")
        cfg->metadata.clear();
    if (!cfg->metadata.empty() && cfg->metadata.rfind("postgresql:", 0) != 0) {
        *err = "bad value for metadata (sqlite or postgresql:CONNINFO)";
        return -1;
    }
    cfg->instance = Str(c, "instance", cfg->instance);
    // An empty instance passes, meaning the only instance. Otherwise it may hold at most 64
    // letters, digits, '-', '_' or '.', and may not be "." or "..".
    bool name_ok = cfg->instance.size() <= 64 && cfg->instance != "." && cfg->instance != "..";
    for (char ch : cfg->instance)
        name_ok = name_ok &&
                  (isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == '.');
    if (!name_ok) {
        *err = "bad value for instance (letters, digits, - _ ., at most 64)";
        return -1;
    }
    if (!cfg->instance.empty() && cfg->metadata.empty()) {
        // One SQLite file cannot hold the commits of several processes safely.
        *err = "instance needs a shared metadata store (metadata = postgresql:...)";
        return -1;
    }
    // views is replaced only when the key is present; otherwise the list set before stays.
    if (c.has("views") && ParseViewList(Str(c, "views", ""), &cfg->views) != 0) {
        *err = "bad value for views";
        return -1;
    }
    if (c.has("disable_features") &&
        features::ParseDisabled(Str(c, "disable_features", ""), &cfg->disable_all_features,
                                &cfg->disabled_features) != 0) {
        *err = "bad value for disable_features (NAME[,NAME...] or all)";
        return -1;
    }
    // Only the exact text true turns these on; "yes", "1" or "True" leave them off, and so does a
    // file without the key.
    cfg->test_keep_alive = Str(c, "test_keep_alive", "") == "true";
    cfg->test_old_build = Str(c, "test_old_build", "") == "true";
    cfg->test_hold_resume_writer = Str(c, "test_hold_resume_writer", "") == "true";
    std::string fail = Str(c, "test_fail_action", "");
    if (!fail.empty()) {
        // The last colon splits, so the action may hold colons itself: "act:x:503" gives action
        // "act:x" and code 503. The code must fit 16 bits (at most 65535), and ":503" is accepted
        // with an empty action.
        size_t colon = fail.rfind(':');
        uint64_t code = 0;
        if (colon == std::string::npos || !ParseU64(fail.substr(colon + 1), &code) ||
            code > 0xFFFF) {
            *err = "bad value for test_fail_action (ACTION:CODE)";
            return -1;
        }
        cfg->test_fail_action = fail.substr(0, colon);
        cfg->test_fail_code = static_cast<uint32_t>(code);
    }
    return 0;
}

}  // namespace

const char* ServerUsage() {
    return kUsage;
}

// Splits on commas into plain numbers with no spaces: "1,3" gives {1, 3}. "1, 3", ",1", "1,,3" and
// "" fail, while a single trailing comma as in "1,3," is accepted, because getline yields no empty
// last item. Duplicates are kept, and *out changes only on success.
int ParseViewList(const std::string& text, std::vector<uint64_t>* out) {
    std::vector<uint64_t> views;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        uint64_t v = 0;
        if (!ParseU64(item, &v))
            return -1;
        views.push_back(v);
    }
    if (views.empty())
        return -1;
    *out = views;
    return 0;
}

// Returns 1 after printing the usage for --help or -h, -1 with a message in err, or 0. Every
// option takes the next argument as its value, whatever it looks like, and a repeated option keeps
// its last value.
int ParseServerArgs(int argc, char** argv, ServerConfig* cfg, std::string* err) {
    std::string listen, port;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 1;
        }
        // The admin verb and everything after it go to admin_args unparsed, so options must come
        // before the verb, and a --help after it is not seen here.
        if (a == "token" || a == "view" || a == "export" || a == "migrate") {
            cfg->admin_args.assign(argv + i, argv + argc);
            break;
        }
        if (i + 1 >= argc ||
            (a != "--root" && a != "--config" && a != "--listen" && a != "--port")) {
            *err = "unknown or incomplete option " + a + " (see --help)";
            return -1;
        }
        std::string v = argv[++i];
        if (a == "--root")
            cfg->root = v;
        if (a == "--config")
            cfg->config_path = v;
        if (a == "--listen")
            listen = v;
        if (a == "--port")
            port = v;
    }
    if (cfg->root.empty()) {
        *err = "--root DIR is required (see --help)";
        return -1;
    }
    // The file is applied after the whole loop, so --listen and --port override it whatever their
    // place on the command line; --root and --config are never read from the file.
    if (!cfg->config_path.empty() && ApplyFile(cfg->config_path, cfg, err) != 0)
        return -1;
    if (!listen.empty())
        cfg->listen_ip = listen;
    if (!port.empty()) {
        uint64_t p = 0;
        if (!ParseU64(port, &p) || p > 65535) {
            *err = "bad --port " + port;
            return -1;
        }
        cfg->port = static_cast<int>(p);
    }
    return 0;
}

// Clears the table first, so an empty path leaves no entries and returns 0, and a failed load
// never keeps earlier entries.
int SessionTable::Load(const std::string& path, std::string* err) {
    m_entries.clear();
    if (path.empty())
        return 0;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *err = "cannot read sessions file " + path;
        return -1;
    }
    // Any permission bit for others fails the load, while group bits are allowed: mode 640 passes
    // and 644 fails.
    if (st.st_mode & (S_IRWXO)) {
        *err = "sessions file " + path +
               " is accessible by others; restrict it (chmod 600) and start again";
        return -1;
    }
    std::ifstream in(path);
    if (!in) {
        *err = "cannot read sessions file " + path;
        return -1;
    }
    std::string line;
    int n = 0;
    // Each line holds whitespace-separated fields: a token, then an optional view list; a third
    // field fails. Blank lines and lines whose token starts with # are skipped, but n still counts
    // them, so an error gives the line number within the file.
    while (std::getline(in, line)) {
        ++n;
        std::istringstream ls(line);
        std::string token, views, extra;
        ls >> token >> views >> extra;
        if (token.empty() || token[0] == '#')
            continue;
        Entry e;
        if (!extra.empty() || (!views.empty() && ParseViewList(views, &e.views) != 0)) {
            *err = "sessions file " + path + ": bad line " + std::to_string(n);
            m_entries.clear();
            return -1;
        }
        // Only the digest is kept; the token text goes out of scope with the line.
        SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), e.digest);
        m_entries.push_back(std::move(e));
    }
    return 0;
}

// Expects exactly two lower-case hex digits per digest byte. Upper-case or any other character
// fails with -1 and adds nothing, and duplicates are not detected.
int SessionTable::AddDigest(const std::string& hex, const std::vector<uint64_t>& views) {
    Entry e;
    if (hex.size() != 2 * sizeof e.digest)
        return -1;
    for (size_t i = 0; i < sizeof e.digest; ++i) {
        int v = 0;
        for (char c : {hex[2 * i], hex[2 * i + 1]}) {
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0)
                return -1;
            v = v * 16 + d;
        }
        e.digest[i] = static_cast<unsigned char>(v);
    }
    e.views = views;
    m_entries.push_back(std::move(e));
    return 0;
}

// Checks against view 0, so any stored digest counts, including one restricted to other views,
// because kViewDenied is not kUnknown.
bool SessionTable::Known(const std::string& token) const {
    return Check(token, 0) != kUnknown;
}

SessionTable::Result SessionTable::Check(const std::string& token, uint64_t view_id) const {
    // Digests have one length, so the comparison time does not depend on the token; every
    // entry is compared so the position of a match does not show either.
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
    const Entry* found = nullptr;
    for (const Entry& e : m_entries) {
        // found keeps the first match, so with duplicate digests the earlier entry's views decide.
        if (CRYPTO_memcmp(e.digest, d, sizeof d) == 0 && !found)
            found = &e;
    }
    if (!found)
        return kUnknown;
    // An empty view list grants every view; otherwise the view must be listed, so views {1, 3}
    // give kOk for 3 and kViewDenied for 2.
    if (found->views.empty())
        return kOk;
    for (uint64_t v : found->views) {
        if (v == view_id)
            return kOk;
    }
    return kViewDenied;
}
