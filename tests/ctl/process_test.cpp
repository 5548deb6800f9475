// The real corvanectl, corvane-daemon and corvane-server, as a new user meets them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ctl_harness.h"
#include "server_harness.h"
#include "support/wait.h"

namespace {

using std::chrono::seconds;

// True for any existing entry, whether file or folder.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A port with a listener on 127.0.0.1 (held by the returned socket) and one nobody listens on.
int HoldPort(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Once the socket is closed, nothing listens on the port. If HoldPort failed, the port stays 0.
int ClosedPort() {
    int port = 0;
    int fd = HoldPort(port);
    close(fd);
    return port;
}

// One server for the whole program: the cases below only log in or sync small files.
class CtlProcess : public ::testing::Test {
  protected:
    // One server is started for the whole suite; TearDownTestSuite stops and deletes it.
    static void SetUpTestSuite() {
        server = new ServerProcess();
        ASSERT_TRUE(server->Start());
    }
    static void TearDownTestSuite() {
        server->Stop();
        delete server;
        server = nullptr;
    }
    // A file holding `token`; each call its own file.
    std::string TokenFile(const char* token) {
        // The counter gives each file its own name (token-1, token-2, ...), so two cases never
        // share a token file.
        std::string f = user.dir() + "/token-" + std::to_string(++token_files);
        std::ofstream(f) << token << "\n";
        return f;
    }
    std::string ServerArg() const { return "127.0.0.1:" + std::to_string(server->port()); }

    static ServerProcess* server;
    CtlUser user;
    int token_files = 0;
};
ServerProcess* CtlProcess::server = nullptr;

TEST_F(CtlProcess, NewUserMistakesSayWhatWentWrongAndWhatToDo) {
    const std::string folder = user.Folder("Docs");
    int held_port = 0;
    // The listener stays open through every case, so --server-port and --ui-port on this port must
    // fail with "in use".
    int held = HoldPort(held_port);
    ASSERT_GE(held, 0);
    const std::string held_arg = std::to_string(held_port);
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"sync", user.home() + "/Missing"}, "does not exist; create it"},
        {{"sync", folder, "--server", "127.0.0.1:" + std::to_string(ClosedPort()), "--token-file",
          TokenFile(kToken)},
         "no server reachable at 127.0.0.1:"},
        {{"sync", folder, "--server", ServerArg(), "--token-file", TokenFile("not-the-token")},
         "refused the login token (wrong token)"},
        {{"sync", folder, "--server", ServerArg(), "--token-file", TokenFile(kToken2), "--view",
          "1"},
         "has no view 1, or the token may not use it"},
        {{"sync", folder, "--server-port", held_arg},
         "port " + held_arg + " on 127.0.0.1 is in use"},
        {{"sync", folder, "--ui-port", held_arg}, "port " + held_arg + " on 127.0.0.1 is in use"},
        {{"sync", user.DataDir()}, "would sync Corvane's own databases"},
        {{"sync", folder, "--server", ServerArg()}, "needs its login token"},
        {{"sync"}, "name at least one FOLDER"},
        {{"status"}, "no Corvane daemon is running"},
        {{"frobnicate"}, "unknown command"},
    };
    // Every case must fail with a non-zero exit, explain itself on stderr and leave no runtime
    // file, so a failed start records no daemon.
    for (Case& c : cases) {
        CtlResult r = user.Run(c.args, 60);
        EXPECT_NE(r.exit_code, 0) << c.want;
        EXPECT_NE(r.err.find(c.want), std::string::npos) << c.want << "\nstderr: " << r.err;
        EXPECT_FALSE(Exists(user.RuntimeFile())) << c.want;
    }
    close(held);
}

TEST_F(CtlProcess, MissingDaemonProgramIsNamed) {
    // corvanectl alone in a folder, nothing on PATH: nothing to start the daemon from.
    const std::string lone = user.dir() + "/bin/corvanectl";
    // The copy is alone in bin, and PATH names only user.dir()/empty, so no daemon program is
    // found beside it or on PATH.
    std::filesystem::create_directories(user.dir() + "/bin");
    std::filesystem::copy_file(CORVANECTL_BIN, lone);
    user.UseProgram(lone, user.dir() + "/empty");
    CtlResult r = user.Run({"sync", user.Folder("Docs")}, 30);
    // Exit code 2, and the message names the build target that produces the daemon.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("corvane-daemon was not found"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--target corvane-daemon"), std::string::npos) << r.err;
}

TEST_F(CtlProcess, SyncWithTheEmbeddedServerAndDriveItFromASecondShell) {
    const std::string folder = user.Folder("Docs");
    std::ofstream(folder + "/first.txt") << "first";
    // No --server is given, so the sync uses the embedded server, whose view copy lies under
    // DataDir.
    ASSERT_TRUE(user.Start({"sync", folder}));
    const std::string view = user.ViewDir(1);
    // The wait also ends when the background process exits, so a failed start reaches the ASSERT
    // quickly and prints its output.
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadAll(view + "/first.txt") == "first" || !user.BackgroundRunning(); },
        seconds(60)));
    ASSERT_EQ(ReadAll(view + "/first.txt"), "first") << user.Output();
    std::ofstream(folder + "/dropped.txt") << "dropped later";
    EXPECT_TRUE(
        WaitUntil([&] { return ReadAll(view + "/dropped.txt") == "dropped later"; }, seconds(60)))
        << user.Output();
    EXPECT_TRUE(WaitUntil(
        [&] {
            return user.Output().find("uploaded " + folder + "/dropped.txt") != std::string::npos;
        },
        seconds(30)))
        << user.Output();
    // The startup output must name where the server copy lives.
    EXPECT_NE(user.Output().find("server copy: " + view), std::string::npos) << user.Output();

    // A second shell finds the daemon through the runtime file.
    PObject status = user.StatusJson();
    // A second shell finds the single session; its folder and the connection state come from the
    // daemon's JSON status.
    ASSERT_EQ(status["session_list"].asArray().size(), 1u) << user.Output();
    EXPECT_EQ(status["session_list"][0]["folder"].asString(), ustring(folder.c_str()));
    EXPECT_EQ(status["connection_list"][0]["status"].asString(), ustring("connected"));

    CtlResult paused = user.Run({"pause", folder});
    EXPECT_EQ(paused.exit_code, 0) << paused.err;
    // paused is reported as the integer 1.
    EXPECT_EQ(user.StatusJson()["session_list"][0]["paused"].asUInt64(), 1u);
    std::ofstream(folder + "/while-paused.txt") << "waits";
    // A fixed two-second wait: a file written while paused must not reach the view within it.
    std::this_thread::sleep_for(seconds(2));
    EXPECT_FALSE(Exists(view + "/while-paused.txt"));
    // With no folder named, resume must release the paused session, and the waiting file then
    // uploads.
    CtlResult resumed = user.Run({"resume"});
    EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_TRUE(WaitUntil([&] { return Exists(view + "/while-paused.txt"); }, seconds(60)));

    // send passes raw JSON to the daemon; the reply is printed and must carry "ack": "ok".
    CtlResult raw = user.Run({"send", "{\"action\": \"get_status\"}"});
    EXPECT_EQ(raw.exit_code, 0) << raw.err;
    EXPECT_NE(raw.out.find("\"ack\": \"ok\""), std::string::npos) << raw.out;
    // A pause made by another control client (not through corvanectl's own pause) shows too.
    CtlResult other_pause = user.Run({"send", "{\"action\": \"pause\"}"});
    EXPECT_EQ(other_pause.exit_code, 0) << other_pause.err;
    EXPECT_EQ(user.StatusJson()["session_list"][0]["paused"].asUInt64(), 1u);
    CtlResult shown = user.Run({"status"});
    // The plain status line shows the folder, its session number and the pause.
    EXPECT_NE(shown.out.find(folder + " (session 1): paused"), std::string::npos) << shown.out;
    CtlResult other_resume = user.Run({"send", "{\"action\": \"resume\"}"});
    EXPECT_EQ(other_resume.exit_code, 0) << other_resume.err;
    EXPECT_EQ(user.StatusJson()["session_list"][0]["paused"].asUInt64(), 0u);

    // Other exists but is not synced by the daemon, so pause fails with exit code 1.
    CtlResult unknown = user.Run({"pause", user.Folder("Other")});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.err.find("is not a folder the running daemon syncs"), std::string::npos);

    // A second sync while one runs is refused, and leaves the first alone.
    CtlResult twice = user.Run({"sync", user.Folder("Other")});
    // Exit code 2. The runtime file still exists, which shows the first daemon was left running.
    EXPECT_EQ(twice.exit_code, 2);
    EXPECT_NE(twice.err.find("already running"), std::string::npos) << twice.err;
    EXPECT_TRUE(Exists(user.RuntimeFile()));

    // Ctrl-C: the daemon and the server stop, and the runtime file goes.
    EXPECT_EQ(user.Interrupt(), 0) << user.Output();
    EXPECT_FALSE(Exists(user.RuntimeFile()));
    EXPECT_NE(user.Output().find("stopped."), std::string::npos) << user.Output();
    CtlResult after = user.Run({"status"});
    EXPECT_NE(after.err.find("no Corvane daemon is running"), std::string::npos) << after.err;
    // The login token was never shown.
    const std::string token = ReadAll(user.DataDir() + "/server/token");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(user.Output().find(token.substr(0, 32)), std::string::npos);
}

// What the user did while nothing ran reaches the server on the next sync: a new file, an edit
// and a removal (which must not come back from the server).
TEST_F(CtlProcess, ChangesMadeWhileStoppedReachTheServerOnTheNextSync) {
    // The first run uploads both files, waits until up to date and stops. The files are then
    // changed offline, and the second run must push the edit, the new file and the removal.
    const std::string folder = user.Folder("Offline");
    std::ofstream(folder + "/kept.txt") << "old";
    std::ofstream(folder + "/gone.txt") << "to be removed";
    ASSERT_TRUE(user.Start({"sync", folder}));
    const std::string view = user.ViewDir(1);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return (ReadAll(view + "/kept.txt") == "old" && Exists(view + "/gone.txt")) ||
                   !user.BackgroundRunning();
        },
        seconds(60)));
    ASSERT_EQ(ReadAll(view + "/kept.txt"), "old") << user.Output();
    // Let the daemon pull its own uploads back before it stops.
    PObject last;
    // Waits until the session is "uptodate" with no busy workers; last keeps the final status for
    // the failure message.
    ASSERT_TRUE(WaitUntil(
        [&] {
            last = user.StatusJson();
            return last["session_list"][0]["status"].asString() == ustring("uptodate") &&
                   last["worker_list"].asArray().empty();
        },
        seconds(60)))
        << last.toString().c_str_utf8() << user.Output();
    std::this_thread::sleep_for(seconds(6));  // one puller pass after an up-to-date one
    ASSERT_EQ(user.Interrupt(), 0) << user.Output();

    std::ofstream(folder + "/kept.txt") << "edited while stopped";
    // gone.txt is removed while nothing runs; the second sync must delete it on the server and not
    // download it again.
    std::filesystem::remove(folder + "/gone.txt");
    std::ofstream(folder + "/new.txt") << "made while stopped";

    ASSERT_TRUE(user.Start({"sync", folder}));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return ReadAll(view + "/kept.txt") == "edited while stopped" &&
                   ReadAll(view + "/new.txt") == "made while stopped" &&
                   !Exists(view + "/gone.txt");
        },
        seconds(60)))
        << user.Output();
    // A two-second grace period, so a wrong download of gone.txt would have time to appear.
    std::this_thread::sleep_for(seconds(2));
    EXPECT_FALSE(Exists(folder + "/gone.txt")) << user.Output();
    EXPECT_EQ(ReadAll(folder + "/kept.txt"), "edited while stopped");
    EXPECT_EQ(user.Interrupt(), 0) << user.Output();
}

TEST_F(CtlProcess, StatusJsonShowsTheBusyWorkersProgressDuringATransfer) {
    // The daemon reaches the server through a slow forwarder, so the upload takes seconds.
    const size_t size = 16u << 20;
    SlowForwarder slow(server->port(), 2u << 20);
    ASSERT_GT(slow.port(), 0);
    const std::string folder = user.Folder("Big");
    ASSERT_TRUE(user.Start({"sync", folder, "--server", "127.0.0.1:" + std::to_string(slow.port()),
                            "--token-file", TokenFile(kToken), "--view", "2"}));
    // Waiting for the runtime file means the daemon is up before the file is written, so the
    // upload is seen while it runs.
    ASSERT_TRUE(WaitUntil([&] { return Exists(user.RuntimeFile()) || !user.BackgroundRunning(); },
                          seconds(60)));
    ASSERT_TRUE(Exists(user.RuntimeFile())) << user.Output();
    WriteFile(folder + "/big.bin", RandomBytes(size, 7));

    uint64_t first_seen = 0;
    uint64_t last_seen = 0;
    // Polls every 200 ms for up to 90 s. It passes once two in-between progress readings rise, for
    // example 2 MiB and then 6 MiB.
    bool seen_twice = WaitUntil(
        [&] {
            PObject s = user.StatusJson();
            for (const PObject& w : s["worker_list"].asArray()) {
                if (w["path"].asString() != ustring("/big.bin"))
                    continue;
                EXPECT_EQ(w["status"].asString(), ustring("uploading"));
                EXPECT_EQ(w["total_size"].asUInt64(), size);
                EXPECT_EQ(w["folder"].asString(), ustring(folder.c_str()));
                const uint64_t p = w["progress"].asUInt64();
                EXPECT_LE(p, size);
                // Only readings strictly between 0 and the size count, so a transfer that has not
                // started or has finished proves nothing.
                if (p > 0 && p < size) {
                    if (first_seen == 0)
                        first_seen = p;
                    last_seen = p;
                }
            }
            return first_seen > 0 && last_seen > first_seen;
        },
        seconds(90), std::chrono::milliseconds(200));
    EXPECT_TRUE(seen_twice) << "progress seen: " << first_seen << " then " << last_seen << "\n"
                            << user.Output();
    EXPECT_EQ(user.Interrupt(), 0) << user.Output();
}

}  // namespace

namespace {

// The relative folder paths in the config resolve against its directory, user.dir(). With both
// folders on view 1, they are expected at /A and /B in the view.
TEST(CtlRunConfig, FoldersOfAConfigFileWithTheirOwnRemoteFoldersAndSizeLimit) {
    CtlUser user;
    const std::string a = user.Folder("A");
    const std::string b = user.Folder("B");
    // At 4096 bytes, big.bin exceeds A's max_size of 1000 and must stay local, while small.txt
    // passes the limit.
    WriteFile(a + "/big.bin", std::string(4096, 'x'));
    WriteFile(a + "/small.txt", "small");
    WriteFile(b + "/b.txt", "in b");
    const std::string conf = user.dir() + "/corvanectl.conf";
    WriteFile(conf,
              "worker_count = 2\n"
              "folder = home/A\n"
              "max_size = 1000\n"
              "folder = home/B\n");
    ASSERT_TRUE(user.Start({"run", "--config", conf}));
    const std::string view = user.ViewDir(1);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return (ReadAll(view + "/A/small.txt") == "small" &&
                    ReadAll(view + "/B/b.txt") == "in b") ||
                   !user.BackgroundRunning();
        },
        seconds(60)));
    ASSERT_EQ(ReadAll(view + "/B/b.txt"), "in b") << user.Output();
    ASSERT_EQ(ReadAll(view + "/A/small.txt"), "small") << user.Output();
    // The size limit keeps the big file local; it had its turn before the small one.
    std::this_thread::sleep_for(seconds(2));
    EXPECT_FALSE(Exists(view + "/A/big.bin"));
    EXPECT_TRUE(Exists(a + "/big.bin"));

    // `stop` from a second shell ends the running corvanectl cleanly.
    CtlResult stop = user.Run({"stop"}, 150);
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_TRUE(WaitUntil([&] { return !user.BackgroundRunning(); }, seconds(30)));
    // The background process was already reaped, so Interrupt returns the saved exit code of that
    // clean stop.
    EXPECT_EQ(user.Interrupt(), 0) << user.Output();  // its exit code: a clean stop
    EXPECT_NE(user.Output().find("stopped."), std::string::npos) << user.Output();
    EXPECT_FALSE(Exists(user.RuntimeFile()));
}

TEST(CtlRunConfig, InstallServiceWritesTheUserUnit) {
    CtlUser user;
    // The config path contains a space, so ExecStart must quote it.
    const std::string conf = user.dir() + "/my conf";
    WriteFile(conf, "folder = /srv/data\n");
    CtlResult r = user.Run({"install-service", "--config", conf});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // XDG_CONFIG_HOME is user.dir()/config, so the user unit lands there.
    const std::string unit = ReadAll(user.dir() + "/config/systemd/user/corvanectl.service");
    EXPECT_NE(unit.find(std::string("ExecStart=\"") + CORVANECTL_BIN + "\" run --config \"" + conf +
                        "\""),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("WantedBy=default.target"), std::string::npos);
    EXPECT_NE(r.out.find("systemctl --user enable --now corvanectl.service"), std::string::npos);

    // A config file that does not exist is refused with exit code 2.
    CtlResult bad = user.Run({"install-service", "--config", user.dir() + "/none.conf"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("cannot read the configuration file"), std::string::npos) << bad.err;
}

}  // namespace

namespace {

TEST(CtlTls, SyncsOverTlsWithTheGivenCaAndSaysWhyOtherwise) {
    TempDir pki;
    // TlsConfig sets up the certificate in pki and returns the server's config lines; an empty
    // result means it failed.
    const std::string tls_lines = ServerProcess::TlsConfig(pki.path());
    ASSERT_FALSE(tls_lines.empty());
    ServerProcess tls(tls_lines);
    ASSERT_TRUE(tls.Start());
    // A plain server is started next to the TLS one, so --tls against it must fail.
    ServerProcess plain;
    ASSERT_TRUE(plain.Start());

    CtlUser user;
    const std::string folder = user.Folder("Secure");
    WriteFile(folder + "/s.txt", "over tls");
    const std::string token = user.dir() + "/token";
    WriteFile(token, std::string(kToken) + "\n");
    auto server = [](const ServerProcess& s) { return "127.0.0.1:" + std::to_string(s.port()); };

    struct Case {
        std::vector<std::string> args;
        std::string want;
    } refused[] = {
        // The self-signed certificate is not in the system's trust store.
        {{"sync", folder, "--server", server(tls), "--token-file", token, "--tls"},
         "TLS handshake with 127.0.0.1:"},
        {{"sync", folder, "--server", server(plain), "--token-file", token, "--tls"},
         "refused TLS"},
    };
    // Both TLS failures must stop at startup with exit code 2 and say why.
    for (Case& c : refused) {
        CtlResult r = user.Run(c.args, 60);
        EXPECT_EQ(r.exit_code, 2) << c.want;
        EXPECT_NE(r.err.find(c.want), std::string::npos) << c.want << "\nstderr: " << r.err;
    }

    // Once --tls-ca-file names the self-signed certificate, the handshake succeeds and the sync
    // runs.
    ASSERT_TRUE(user.Start({"sync", folder, "--server", server(tls), "--token-file", token, "--tls",
                            "--tls-ca-file", pki.path() + "/cert.pem"}));
    // The file is checked in the TLS server's copy of view 1.
    const std::string copy = tls.root() + "/views/1/s.txt";
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(copy) == "over tls" || !user.BackgroundRunning(); },
                          seconds(60)));
    EXPECT_EQ(ReadAll(copy), "over tls") << user.Output();
    EXPECT_EQ(user.Interrupt(), 0) << user.Output();
}

}  // namespace
