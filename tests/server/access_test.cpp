// Login tokens an admin hands out with `corvane-server token ...` and `view add`, and a running
// server that takes them on SIGHUP: new tokens and views work, a revoked token's connections
// are closed, the others stay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/wait.h"

namespace {

struct AdminResult {
    int exit_code = -1;
    std::string out;  // standard output only
};

// Runs `corvane-server --root ROOT ARGS...`.
AdminResult Admin(const std::string& root, const std::string& args) {
    AdminResult r;
    std::string cmd = std::string(CORVANE_SERVER_BIN) + " --root '" + root + "' " + args +
                      " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int status = pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string FirstLine(const std::string& s) {
    return s.substr(0, s.find('\n'));
}

// Whether a fresh connection can log in with `token` on `view` (no error reply).
bool CanLogin(int port, const std::string& token, uint64_t view) {
    TestClient c;
    PObject reply;
    return c.Open(port) == 0 && c.Login(token.c_str(), view, false, &reply) == 0 &&
           !reply.hasMember("error");
}

TEST(ServerAccessTest, TokenAddListRevokeOffline) {
    TempDir dir;
    const std::string root = dir.path() + "/root";
    AdminResult add = Admin(root, "token add --views 1,2 --label alice");
    ASSERT_EQ(add.exit_code, 0);
    const std::string token = FirstLine(add.out);
    EXPECT_EQ(token.size(), 32u) << add.out;
    EXPECT_EQ(add.out, token + "\n") << "the token alone on standard output";
    AdminResult second = Admin(root, "token add --views all");
    ASSERT_EQ(second.exit_code, 0);
    EXPECT_NE(FirstLine(second.out), token);

    // Only a digest is stored: the token appears in none of the database's files.
    for (const char* f : {"/meta.sqlite", "/meta.sqlite-wal"})
        EXPECT_EQ(ReadFile(root + f).find(token), std::string::npos) << f;

    AdminResult list = Admin(root, "token list");
    ASSERT_EQ(list.exit_code, 0);
    EXPECT_NE(list.out.find("alice"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("1,2"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("token-1"), std::string::npos) << "a default label" << list.out;
    EXPECT_NE(list.out.find(" UTC"), std::string::npos) << "creation times" << list.out;
    EXPECT_EQ(list.out.find(token), std::string::npos) << "never the token";
    EXPECT_EQ(list.out.find(FirstLine(second.out)), std::string::npos);

    struct Case {
        const char* args;
        int exit_code;
    } cases[] = {
        {"token add --views 1 --label alice", 1},  // label taken
        {"token add --label bob", 2},              // views missing
        {"token add --views 1,x", 2},
        {"token add --views 1 --label 'a b'", 2},
        {"token revoke nobody", 1},
        {"token frobnicate", 2},
        {"view add x", 2},
    };
    for (const Case& k : cases)
        EXPECT_EQ(Admin(root, k.args).exit_code, k.exit_code) << k.args;

    EXPECT_EQ(Admin(root, "token revoke alice").exit_code, 0);
    list = Admin(root, "token list");
    EXPECT_EQ(list.out.find("alice"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("token-1"), std::string::npos) << list.out;
}

TEST(ServerAccessTest, RootIsSentToTheServersUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: it checks what root may not do";
    TempDir dir;
    const std::string root = dir.path() + "/root";
    ASSERT_EQ(Admin(root, "view add 1").exit_code, 0);
    ASSERT_EQ(chown(root.c_str(), 65534, 65534), 0);
    // Nothing is opened as root in a store that belongs to someone else.
    EXPECT_EQ(Admin(root, "token add --views 1").exit_code, 1);
    EXPECT_EQ(Admin(root, "token list").exit_code, 1);
    std::string cmd = std::string(CORVANE_SERVER_BIN) + " --root '" + root + "' token list 2>&1";
    std::string said;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            said.append(buf, n);
        pclose(p);
    }
    EXPECT_NE(said.find("run this as that user"), std::string::npos) << said;
}

TEST(ServerAccessTest, RunningServerTakesChangesOnSighup) {
    ServerProcess server;
    ASSERT_TRUE(server.Start());
    const std::string root = server.root();

    AdminResult add = Admin(root, "token add --views 1 --label laptop");
    ASSERT_EQ(add.exit_code, 0);
    const std::string token = FirstLine(add.out);
    EXPECT_FALSE(CanLogin(server.port(), token, 1)) << "not before the reload";
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(WaitUntil([&] { return CanLogin(server.port(), token, 1); },
                          std::chrono::seconds(10), std::chrono::milliseconds(100)));
    EXPECT_FALSE(CanLogin(server.port(), token, 2)) << "restricted to view 1";

    // A new view, served after the next reload.
    EXPECT_FALSE(CanLogin(server.port(), kToken, 3));
    ASSERT_EQ(Admin(root, "view add 3").exit_code, 0);
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(WaitUntil([&] { return CanLogin(server.port(), kToken, 3); },
                          std::chrono::seconds(10), std::chrono::milliseconds(100)));
    AdminResult views = Admin(root, "view list");
    EXPECT_EQ(views.out, "1\n2\n3\n");

    // Two live connections: one with the new token, one with a sessions_file token.
    TestClient revoked, kept;
    PObject reply;
    ASSERT_EQ(revoked.Open(server.port()), 0);
    ASSERT_EQ(revoked.Login(token.c_str(), 1, false, &reply), 0);
    ASSERT_FALSE(reply.hasMember("error"));
    ASSERT_EQ(kept.OpenAndLogin(server.port()), 0);
    EXPECT_FALSE(kept.Upload("/a.txt", "one", 0).hasMember("error"));

    ASSERT_EQ(Admin(root, "token revoke laptop").exit_code, 0);
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    // The revoked token's connection is closed by the server without a request of its own.
    EXPECT_TRUE(PeerClosedWithin(revoked.channel().GetFd(), 10000));
    EXPECT_FALSE(CanLogin(server.port(), token, 1));
    // The other connection stays and keeps working.
    PObject pull = kept.Pull("/", 0);
    EXPECT_FALSE(pull.hasMember("error")) << pull.toString().c_str_utf8();
    EXPECT_EQ(pull["event_list"].asArray().size(), 1u);
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
