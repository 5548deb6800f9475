// corvanectl's proxy and relay settings: `run --config` reaches the (embedded) server through a
// real tinyproxy that asks for Basic credentials, and through the test relay; a file dropped
// into the folder reaches the server's copy either way, and the road was really taken.
#include <dirent.h>

#include <string>

#include "ctl_harness.h"
#include "recording_relay.h"
#include "server_harness.h"
#include "support/wait.h"
#include "test_pki.h"
#include "test_relay.h"
#include "tinyproxy.h"

namespace {

using std::chrono::seconds;

// Everything corvanectl, the daemon and the embedded server wrote into their state folder
// (their logs and captured output).
std::string StateFiles(const CtlUser& user) {
    const std::string dir = user.dir() + "/state/corvane";
    std::string all;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return all;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.')
            all += ReadAll(dir + "/" + e->d_name);
    }
    closedir(d);
    return all;
}

// Runs `corvanectl run --config` with `general` lines and one folder holding `name` with
// `text`; the file must reach the server's copy, and the run must then stop cleanly.
void SyncOneFile(CtlUser& user, const std::string& general, const std::string& name,
                 const std::string& text) {
    const std::string folder = user.Folder("Docs");
    WriteFile(folder + "/" + name, text);
    const std::string conf = user.dir() + "/corvanectl.conf";
    WriteFile(conf, general + "folder = home/Docs\n");
    ASSERT_TRUE(user.Start({"run", "--config", conf}));
    const std::string copy = user.ViewDir(1) + "/" + name;
    EXPECT_TRUE(
        WaitUntil([&] { return ReadAll(copy) == text || !user.BackgroundRunning(); }, seconds(90)));
    EXPECT_EQ(ReadAll(copy), text) << user.Output();
    EXPECT_EQ(user.Interrupt(), 0) << user.Output();
}

TEST(CtlRoads, RunThroughTinyproxyWithBasicCredentials) {
    ASSERT_NE(wire_test::TinyproxyBinary(), nullptr) << "tinyproxy is not installed";
    const std::string password = "pr0xy-pass-never-logged";
    wire_test::Tinyproxy proxy("anna", password);
    ASSERT_TRUE(proxy.ready());
    // corvanectl and its daemon talk to the proxy through a counting relay: what they send
    // first on each connection is the proxy request.
    sync_test::RecordingRelay to_proxy(proxy.port());
    const std::string proxy_line = "proxy = 127.0.0.1:" + std::to_string(to_proxy.port()) + "\n";

    CtlUser user;
    WriteFile(user.dir() + "/wrong-password", "not-the-password\n");
    WriteFile(user.dir() + "/proxy-password", password + "\n");
    // The proxy refuses wrong credentials: the run does not start, and says why.
    const std::string wrong_conf = user.dir() + "/wrong.conf";
    WriteFile(wrong_conf, proxy_line + "proxy_user = anna\nproxy_password_file = wrong-password\n" +
                              "folder = home/Docs\n");
    user.Folder("Docs");
    CtlResult refused = user.Run({"run", "--config", wrong_conf}, 60);
    EXPECT_EQ(refused.exit_code, 2) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("proxy at 127.0.0.1:" + std::to_string(to_proxy.port()) +
                               " refused the credentials"),
              std::string::npos)
        << refused.err;

    ASSERT_NO_FATAL_FAILURE(
        SyncOneFile(user, proxy_line + "proxy_user = anna\nproxy_password_file = proxy-password\n",
                    "via-proxy.txt", "through the proxy"));
    const std::string sent = to_proxy.Sent();
    EXPECT_EQ(sent.rfind("CONNECT 127.0.0.1:", 0), 0u) << sent.substr(0, 200);
    // corvanectl's own check and the daemon's connections: every one a proxy request.
    EXPECT_GE(to_proxy.connections(), 2);
    EXPECT_NE(sent.find("Proxy-Authorization: Basic "), std::string::npos);
    EXPECT_EQ(StateFiles(user).find(password), std::string::npos)
        << "the proxy password was logged";
}

TEST(CtlRoads, RunThroughTheRelay) {
    const wire_test::TestPki& pki = wire_test::SharedTestPki();
    wire_test::TestRelay relay(pki);
    const std::string relay_line = "relay = 127.0.0.1:" + std::to_string(relay.port()) + "\n";
    CtlUser user;
    // The relay's certificate is not in the system's trust store: the run says so.
    const std::string untrusted = user.dir() + "/untrusted.conf";
    WriteFile(untrusted, relay_line + "folder = home/Docs\n");
    user.Folder("Docs");
    CtlResult refused = user.Run({"run", "--config", untrusted}, 60);
    EXPECT_EQ(refused.exit_code, 2) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("check tls_ca_file"), std::string::npos) << refused.err;

    ASSERT_NO_FATAL_FAILURE(SyncOneFile(user, relay_line + "tls_ca_file = " + pki.ca_cert + "\n",
                                        "via-relay.txt", "through the relay"));
    // corvanectl's own check and the daemon's connections each opened a tunnel.
    EXPECT_GE(relay.tunnels_opened(), 2);
}

}  // namespace
