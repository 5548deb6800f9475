// Start-up settings and login sessions of corvane-server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "server/server_config.h"
#include "server_harness.h"

namespace {

// argv[0] is prepended because ParseServerArgs takes argv as main gets it. The vector is taken by
// value, so the char pointers into its strings stay valid for the whole call.
int Parse(std::vector<std::string> args, ServerConfig* cfg, std::string* err) {
    args.insert(args.begin(), "corvane-server");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    return ParseServerArgs(static_cast<int>(argv.size()), argv.data(), cfg, err);
}

TEST(ServerConfigTest, FileSettingsAndCommandLine) {
    TempDir dir;
    std::string conf = dir.path() + "/c.conf";
    WriteFile(conf,
              "port = 9000\nlisten_ip = 127.0.0.2\nviews = 3,5\npage_size = 7\n"
              "alive_seconds = 30\ntest_fail_action = upload:36864\ntest_old_build = true\n");
    ServerConfig cfg;
    std::string err;
    // The file sets port 9000 and the command line sets port 0, so this checks that the command
    // line overrides the file.
    ASSERT_EQ(Parse({"--root", dir.path(), "--config", conf, "--port", "0"}, &cfg, &err), 0) << err;
    EXPECT_EQ(cfg.port, 0) << "the command line wins";
    EXPECT_EQ(cfg.listen_ip, "127.0.0.2");
    EXPECT_EQ(cfg.views, (std::vector<uint64_t>{3, 5}));
    EXPECT_EQ(cfg.page_size, 7u);
    EXPECT_EQ(cfg.alive_seconds, 30u);
    // "upload:36864" is split at the colon into the action name and a numeric code.
    EXPECT_EQ(cfg.test_fail_action, "upload");
    EXPECT_EQ(cfg.test_fail_code, 36864u);
    EXPECT_TRUE(cfg.test_old_build);
    // Neither the file nor the arguments give a TLS setting, so TLS stays off.
    EXPECT_FALSE(cfg.tls_enabled());
}

TEST(ServerConfigTest, LimitsAndTheirDefaults) {
    TempDir dir;
    std::string conf = dir.path() + "/c.conf";
    WriteFile(conf,
              "alive_seconds = 100\nmax_connections = 3\nrequest_max_bytes = 5000\n"
              "body_seconds = 600\n");
    ServerConfig cfg;
    std::string err;
    ASSERT_EQ(Parse({"--root", dir.path(), "--config", conf}, &cfg, &err), 0) << err;
    // idle_seconds is derived when unset. Here alive_seconds is 100, so 100 + 30 = 130.
    EXPECT_EQ(cfg.idle_seconds, 130u) << "without a setting, 30 s past alive_seconds";
    EXPECT_EQ(cfg.max_connections, 3u);
    EXPECT_EQ(cfg.request_max_bytes, 5000u);
    EXPECT_EQ(cfg.body_seconds, 600u);
    // request_max_elements, login_seconds and commit_syncfs are absent from the file, so these
    // check their defaults.
    EXPECT_EQ(cfg.request_max_elements, 100000u);
    EXPECT_EQ(cfg.login_seconds, 30u);
    EXPECT_TRUE(cfg.commit_syncfs) << "one syncfs per group step unless set";
    // The file is rewritten, so the earlier limits no longer apply. commit_sync = files turns
    // commit_syncfs off.
    WriteFile(conf, "commit_sync = files\ntest_fail_commit_sync = 3\n");
    ServerConfig files;
    ASSERT_EQ(Parse({"--root", dir.path(), "--config", conf}, &files, &err), 0) << err;
    EXPECT_FALSE(files.commit_syncfs);
    EXPECT_EQ(files.test_fail_commit_sync, 3u);
}

TEST(ServerConfigTest, RefusesBadInput) {
    TempDir dir;
    struct Case {
        std::string file;
        std::vector<std::string> args;
    } cases[] = {
        {"", {"--port", "1"}},                     // no --root
        {"", {"--root", "r", "--bogus", "1"}},     // unknown option
        {"", {"--root", "r", "--port", "70000"}},  // port out of range
        {"port = x\n", {}},                        // not a number
        {"views = 1,,2\n", {}},                    // empty view id
        {"page_size = 0\n", {}},                   // must be positive
        {"test_fail_action = upload\n", {}},       // no code
        {"max_connections = 0\n", {}},             // limits must be positive
        {"request_seconds = 0\n", {}},
        {"body_seconds = 0\n", {}},
        {"alive_seconds = 60\nidle_seconds = 30\n", {}},  // clients reuse it for 60 s
        {"key without value\n", {}},                      // syntax error
        {"commit_sync = fsync\n", {}},                    // syncfs or files
    };
    // A case with file text discards its args and passes only --root and --config. Every case must
    // return -1 and leave an error message.
    for (Case& c : cases) {
        ServerConfig cfg;
        std::string err;
        std::vector<std::string> args = c.args;
        if (!c.file.empty()) {
            WriteFile(dir.path() + "/bad.conf", c.file);
            args = {"--root", "r", "--config", dir.path() + "/bad.conf"};
        }
        EXPECT_EQ(Parse(args, &cfg, &err), -1) << c.file;
        EXPECT_FALSE(err.empty());
    }
}

TEST(SessionTableTest, TokensViewsAndPermissions) {
    TempDir dir;
    std::string path = dir.path() + "/sessions";
    // Each line is a token, optionally followed by comma-separated view ids. A token with no ids
    // is allowed every view. Blank lines and # lines add no token, so "# comment" stays unknown
    // below.
    WriteFile(path, "# comment\nall-views\nonly-two 2\n\nsome 1,3\n");
    // The file must not be readable by others, or Load refuses it (see the 0604 case below).
    chmod(path.c_str(), 0600);
    SessionTable t;
    std::string err;
    ASSERT_EQ(t.Load(path, &err), 0) << err;
    struct Case {
        const char* token;
        uint64_t view;
        SessionTable::Result want;
    } cases[] = {
        {"all-views", 9, SessionTable::kOk},
        {"only-two", 2, SessionTable::kOk},
        {"only-two", 1, SessionTable::kViewDenied},
        {"some", 3, SessionTable::kOk},
        {"some", 2, SessionTable::kViewDenied},
        {"all-view", 1, SessionTable::kUnknown},
        {"", 1, SessionTable::kUnknown},
        {"# comment", 1, SessionTable::kUnknown},
    };
    // "all-view" is unknown even though it is a prefix of "all-views", so matching is on the whole
    // token.
    for (const Case& c : cases)
        EXPECT_EQ(t.Check(c.token, c.view), c.want) << c.token;
    // 0604 grants read to others; Load fails and its message mentions "others".
    chmod(path.c_str(), 0604);
    EXPECT_EQ(t.Load(path, &err), -1);
    EXPECT_NE(err.find("others"), std::string::npos);
    chmod(path.c_str(), 0600);
    // A view id that is not a number makes the whole file fail to load.
    WriteFile(path, "tok 1,x\n");
    EXPECT_EQ(t.Load(path, &err), -1);
}

}  // namespace
