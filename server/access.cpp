/*
 * Implements the admin commands for login tokens and views, the loading of login tokens, the
 * SIGHUP reload and the registry of open connections. RunAdmin sends cfg.admin_args to a command
 * helper, and each helper opens the metadata store through OpenAdminStore. A token is stored only
 * as its SHA-256 hex digest (TokenDigest); LoadSessions merges those digests with the tokens of
 * sessions_file into a fresh SessionTable. ReloadAccess installs such a table, adds the views the
 * database lists, and asks ConnectionRegistry to shut the sockets whose token the new table no
 * longer knows; the registry is guarded by one mutex and keyed by connection pointer.
 */
#include "server/access.h"

#include <openssl/sha.h>
#include <sys/socket.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "base/logger.h"
#include "server/admin_tools.h"
#include "server/meta_store.h"
#include "server/random_hex.h"
#include "server/server_context.h"

namespace {

const char* const kLog = "server_debug";

// Two lower-case digits per byte, high nibble first, so the output is 2n long: byte 0xA3 gives
// "a3".
std::string Hex(const unsigned char* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

std::string ViewsText(const std::string& views) {
    // An empty views string stands for every view; TokenAdd stores "" for --views all.
    return views.empty() ? "all" : views;
}

// Returns "?" when gmtime_r fails; 32 bytes hold the 23 characters of "YYYY-MM-DD HH:MM:SS UTC"
// and its terminator.
std::string TimeText(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    char buf[32] = "?";
    if (gmtime_r(&tt, &tmv))
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tmv);
    return buf;
}

// Exit code 2 marks wrong usage, distinct from 1 for failures.
int Usage(const char* msg) {
    fprintf(stderr, "corvane-server: %s (see --help)\n", msg);
    return 2;
}

// Opens the metadata store of cfg (under cfg.root unless it is PostgreSQL) for an admin
// command (created when missing); null after a message.

int TokenAdd(const ServerConfig& cfg, const std::vector<std::string>& args) {
    std::string views, label;
    bool have_views = false;
    // Options come in name/value pairs from args[2] on; an unknown name or a name without a value
    // stops with usage, and a repeated option keeps its last value.
    for (size_t i = 2; i < args.size(); ++i) {
        if (i + 1 >= args.size() || (args[i] != "--views" && args[i] != "--label"))
            return Usage(("unknown or incomplete option " + args[i]).c_str());
        if (args[i] == "--views") {
            views = args[++i];
            have_views = true;
        } else {
            label = args[++i];
        }
    }
    if (!have_views)
        return Usage("token add needs --views N[,N...] or --views all");
    std::vector<uint64_t> list;
    // The parsed list only validates the text; the row keeps the text itself, or "" for all.
    if (views == "all") {
        views.clear();
    } else if (ParseViewList(views, &list) != 0) {
        return Usage("bad --views: N[,N...] or all");
    }
    if (label.find_first_of(" \t\n\r") != std::string::npos)
        return Usage("a label has no blanks");
    std::unique_ptr<MetaStore> db = OpenAdminStore(cfg);
    if (!db)
        return 1;
    // Only the digest of the token is stored, so it cannot be shown again later.
    std::string token = RandomHex(16);
    if (token.empty()) {
        fprintf(stderr, "corvane-server: no random bytes for a token\n");
        return 1;
    }
    AccessTokenRow row;
    row.digest = TokenDigest(token);
    row.views = views;
    row.created = time(nullptr);
    // Without a label, the first free token-N.
    int rc = 1;
    // AddAccessToken returning 1 means the label is taken: without a label this tries token-1,
    // token-2 and so on, so with token-1 and token-2 present the row gets token-3; a given label
    // gets one attempt only.
    for (int n = 1; rc == 1 && n <= 100000; ++n) {
        row.label = label.empty() ? "token-" + std::to_string(n) : label;
        rc = db->AddAccessToken(row);
        if (!label.empty())
            break;
    }
    // Still 1 here means the given label, or every one of the 100000 generated labels, was taken.
    if (rc == 1) {
        fprintf(stderr, "corvane-server: the label %s is taken (token list shows them)\n",
                row.label.c_str());
        return 1;
    }
    if (rc != 0) {
        fprintf(stderr, "corvane-server: cannot store the token\n");
        return 1;
    }
    // The token itself appears here once and nowhere else.
    printf("%s\n", token.c_str());
    // The token alone goes to standard output so that a script can capture it; flushing first
    // keeps it ahead of the note on standard error.
    fflush(stdout);
    fprintf(stderr,
            "token %s for views %s stored; it is shown only this once. A running server takes "
            "it on SIGHUP (systemctl reload corvane-server).\n",
            row.label.c_str(), ViewsText(views).c_str());
    return 0;
}

int TokenList(const ServerConfig& cfg) {
    std::unique_ptr<MetaStore> db = OpenAdminStore(cfg);
    std::vector<AccessTokenRow> rows;
    if (!db || db->ListAccessTokens(&rows) != 0)
        return 1;
    printf("%-20s %-16s %s\n", "LABEL", "VIEWS", "CREATED");
    for (const AccessTokenRow& r : rows)
        printf("%-20s %-16s %s\n", r.label.c_str(), ViewsText(r.views).c_str(),
               TimeText(r.created).c_str());
    return 0;
}

int TokenRevoke(const ServerConfig& cfg, const std::string& label) {
    std::unique_ptr<MetaStore> db = OpenAdminStore(cfg);
    if (!db)
        return 1;
    // As read here: 0 means no token has that label, 1 means it was revoked, anything else is a
    // store error.
    int rc = db->RevokeAccessToken(label);
    if (rc == 0) {
        fprintf(stderr, "corvane-server: no token labelled %s (token list shows them)\n",
                label.c_str());
        return 1;
    }
    if (rc != 1) {
        fprintf(stderr, "corvane-server: cannot revoke the token\n");
        return 1;
    }
    fprintf(stderr,
            "token %s revoked. A running server closes its connections on SIGHUP (systemctl "
            "reload corvane-server).\n",
            label.c_str());
    return 0;
}

int ViewAdd(const ServerConfig& cfg, const std::string& text) {
    std::vector<uint64_t> v;
    // The list syntax is reused but exactly one id is accepted.
    if (ParseViewList(text, &v) != 0 || v.size() != 1)
        return Usage("view add takes one view id");
    std::unique_ptr<MetaStore> db = OpenAdminStore(cfg);
    if (!db)
        return 1;
    if (db->EnsureView(v[0]) != 0) {
        fprintf(stderr, "corvane-server: cannot create view %s\n", text.c_str());
        return 1;
    }
    fprintf(stderr, "view %s created. A running server serves it from its next SIGHUP.\n",
            text.c_str());
    return 0;
}

int ViewList(const ServerConfig& cfg) {
    std::unique_ptr<MetaStore> db = OpenAdminStore(cfg);
    std::vector<uint64_t> views;
    if (!db || db->ListViews(&views) != 0)
        return 1;
    for (uint64_t v : views)
        printf("%llu\n", static_cast<unsigned long long>(v));
    return 0;
}

}  // namespace

std::unique_ptr<MetaStore> OpenAdminStore(const ServerConfig& cfg) {
    // An existing root is fine; a new one is made readable by its owner only.
    if (mkdir(cfg.root.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "corvane-server: cannot create %s\n", cfg.root.c_str());
        return nullptr;
    }
    // Files root made beside the database (its journal) would lock the server's own user out.
    struct stat st;
    if (geteuid() == 0 && stat(cfg.root.c_str(), &st) == 0 && st.st_uid != 0) {
        // A failed user lookup still yields a message, with generic words in place of the name.
        struct passwd* pw = getpwuid(st.st_uid);
        fprintf(stderr,
                "corvane-server: %s belongs to %s; run this as that user (sudo -u %s "
                "corvane-server ...)\n",
                cfg.root.c_str(), pw ? pw->pw_name : "another user", pw ? pw->pw_name : "USER");
        return nullptr;
    }
    std::string err;
    std::unique_ptr<MetaStore> db = OpenMetaStore(cfg.metadata, cfg.root, "admin",
                                                  static_cast<int>(cfg.db_busy_ms), &err);
    if (!db)
        fprintf(stderr, "corvane-server: %s\n", err.c_str());
    return db;
}

std::string TokenDigest(const std::string& token) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
    return Hex(d, sizeof d);
}

int LoadSessions(const ServerConfig& cfg, MetaStore& db, std::shared_ptr<SessionTable>* out,
                 std::string* err) {
    // A fresh table each time: *out is set only on success, so a failed load leaves the caller's
    // table as it was.
    auto table = std::make_shared<SessionTable>();
    if (table->Load(cfg.sessions_file, err) != 0)
        return -1;
    std::vector<AccessTokenRow> rows;
    if (db.ListAccessTokens(&rows) != 0) {
        *err = "cannot read the access tokens of the database";
        return -1;
    }
    for (const AccessTokenRow& r : rows) {
        std::vector<uint64_t> views;
        // A row with empty views adds an empty list; any row that fails to parse or to add rejects
        // the whole load.
        if ((!r.views.empty() && ParseViewList(r.views, &views) != 0) ||
            table->AddDigest(r.digest, views) != 0) {
            *err = "access token " + r.label + " is damaged in the database";
            return -1;
        }
    }
    *out = std::move(table);
    return 0;
}

int RunAdmin(const ServerConfig& cfg) {
    const std::vector<std::string>& a = cfg.admin_args;
    // Only token add takes a variable number of arguments; export and migrate check their own.
    if (a.size() >= 2 && a[0] == "token" && a[1] == "add")
        return TokenAdd(cfg, a);
    if (a.size() == 2 && a[0] == "token" && a[1] == "list")
        return TokenList(cfg);
    if (a.size() == 3 && a[0] == "token" && a[1] == "revoke")
        return TokenRevoke(cfg, a[2]);
    if (a.size() == 3 && a[0] == "view" && a[1] == "add")
        return ViewAdd(cfg, a[2]);
    if (a.size() == 2 && a[0] == "view" && a[1] == "list")
        return ViewList(cfg);
    if (!a.empty() && a[0] == "export")
        return ExportCommand(cfg, a);
    if (!a.empty() && a[0] == "migrate")
        return MigrateCommand(cfg, a);
    return Usage("unknown admin command");
}

void ReloadAccess(ServerContext& ctx) {
    std::string err;
    std::shared_ptr<SessionTable> table;
    if (LoadSessions(ctx.cfg, ctx.storage.db(), &table, &err) != 0) {
        Logger::LogMsg(Logger::L_ERR, kLog,
                       "[ERROR] server(%d): reload: %s; the login tokens stay as they were\n",
                       __LINE__, err.c_str());
        return;
    }
    std::vector<uint64_t> views;
    // A failing ListViews is treated as no views; each AddView failure is logged and the reload
    // goes on.
    if (ctx.storage.db().ListViews(&views) != 0)
        views.clear();
    for (uint64_t v : views) {
        if (ctx.storage.AddView(v, &err) != 0)
            Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] server(%d): reload: %s\n", __LINE__,
                           err.c_str());
    }
    // The new table is installed before the shutdown pass, so a connection logging in meanwhile is
    // checked against the new tokens.
    std::shared_ptr<const SessionTable> now = table;
    ctx.SetSessions(now);
    size_t closed = ctx.connections.ShutDownUnless(
        [&now](const std::string& token) { return now->Known(token); });
    Logger::LogMsg(Logger::L_NOTICE, kLog,
                   "[NOTICE] server(%d): reloaded: %zu login tokens, %zu views; closed %zu "
                   "connections of revoked tokens\n",
                   __LINE__, now->size(), views.size(), closed);
}

void ConnectionRegistry::Add(const void* conn, int fd) {
    std::lock_guard<std::mutex> g(m_mutex);
    // A new entry has an empty token, and ShutDownUnless skips empty tokens: a connection not yet
    // logged in is never closed by a reload. Adding the same pointer again resets its token.
    m_items[conn] = Item{fd, ""};
}

void ConnectionRegistry::Remove(const void* conn) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_items.erase(conn);
}

// Does nothing for a connection that was never added or is already removed.
void ConnectionRegistry::SetToken(const void* conn, const std::string& token) {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_items.find(conn);
    if (it != m_items.end() && it->second.token != token)
        it->second.token = token;
}

// Calls keep under the registry mutex, so keep must not touch the registry. shutdown rather than
// close: the descriptor stays owned by its connection, whose blocked reads and writes end at once.
// Returns how many were shut down.
size_t ConnectionRegistry::ShutDownUnless(const std::function<bool(const std::string&)>& keep) {
    std::lock_guard<std::mutex> g(m_mutex);
    size_t n = 0;
    for (auto& [conn, item] : m_items) {
        // A connection is removed before its socket closes, so the descriptor is still its own.
        if (!item.token.empty() && !keep(item.token)) {
            shutdown(item.fd, SHUT_RDWR);
            ++n;
        }
    }
    return n;
}
