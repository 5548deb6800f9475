// A token an admin made with `corvane-server token add` and later revoked: the running
// corvanectl's daemon loses its connection and corvanectl says what to do.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "ctl_harness.h"
#include "server_harness.h"
#include "support/wait.h"

namespace {

using std::chrono::seconds;

// `corvane-server --root ROOT ARGS` to its end; standard output.
std::string Admin(const std::string& root, const std::string& args, int* exit_code) {
    std::string cmd = std::string(CORVANE_SERVER_BIN) + " --root '" + root + "' " + args +
                      " 2>/dev/null";
    std::string out;
    *exit_code = -1;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        int status = pclose(p);
        *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return out;
}

TEST(CtlRevokedToken, DaemonIsCutOffAndCorvanectlSaysWhatToDo) {
    ServerProcess server;
    ASSERT_TRUE(server.Start());
    int rc = -1;
    std::string token = Admin(server.root(), "token add --views 1 --label laptop", &rc);
    ASSERT_EQ(rc, 0);
    token = token.substr(0, token.find('\n'));
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);

    CtlUser user;
    const std::string folder = user.Folder("Docs");
    const std::string token_file = user.dir() + "/token";
    std::ofstream(token_file) << token << "\n";
    std::ofstream(folder + "/first.txt") << "first";
    const std::string view = server.root() + "/views/1";
    // The reload is asynchronous: corvanectl's own login check may still find the token
    // unknown, then it ends at once and is started again.
    ASSERT_TRUE(WaitUntil(
        [&] {
            if (!user.BackgroundRunning() &&
                !user.Start({"sync", folder, "--server",
                             "127.0.0.1:" + std::to_string(server.port()), "--token-file",
                             token_file}))
                return false;
            return ReadFile(view + "/first.txt") == "first";
        },
        seconds(60), std::chrono::milliseconds(200)))
        << user.Output();

    ASSERT_EQ(Admin(server.root(), "token revoke laptop", &rc), "");
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::string out = user.Output();
            return out.find("refused the login token") != std::string::npos &&
                   out.find("corvane-server token add") != std::string::npos;
        },
        seconds(60), std::chrono::milliseconds(100)))
        << user.Output();
    EXPECT_EQ(user.Interrupt(), 0) << user.Output();
    EXPECT_EQ(user.Output().find(token), std::string::npos) << "the token is never printed";
}

}  // namespace
