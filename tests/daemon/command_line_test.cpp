// The program's command line, start-up failures, the port announcement and the ways it ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon_harness.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

struct ProgramRun {
    int status = -2;  // exit status, -1 when it did not end by itself within 20 s
    std::string out;
    std::string err;
};

// Runs the program with `args` to its end (bounded), as `uid` when not negative.
ProgramRun RunProgram(const TempDir& dir, const std::vector<std::string>& args, long uid = -1) {
    std::string out = dir.File("run.out"), err = dir.File("run.err");
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        if (uid >= 0 &&
            (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0))
            _exit(126);
        std::vector<char*> argv{const_cast<char*>(CORVANE_DAEMON_BIN)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(CORVANE_DAEMON_BIN, argv.data());
        _exit(127);
    }
    ProgramRun r;
    int status = 0;
    bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                           std::chrono::seconds(20), std::chrono::milliseconds(20));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        r.status = -1;
    } else {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
}

// Lines of `text` that contain both `a` and `b`.
size_t CountLines(const std::string& text, const std::string& a, const std::string& b) {
    size_t n = 0, start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos)
            ++n;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return n;
}

const char* const kUsage =
    "* Controling application: \n    Control <action>\n\n* Controling session: \n"
    "    ControlSession <action> <session_id> \n\n* Supported actions: \n    stop\n    link\n"
    "    unlink\n    pause\n    resume\n    reload_setting\n    reload_session\n"
    "    add_session\n    remove_session\n\n";

}  // namespace

TEST(DaemonCommandLine, MoreThanTwoArgumentsEndAtOnceSilently) {
    TempDir dir;
    ProgramRun r = RunProgram(dir, {dir.File("conf"), "5000", "extra"});
    EXPECT_EQ(r.status, 255);  // -1
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(DaemonCommandLine, UnopenableLogIsReportedOnStandardError) {
    TempDir dir;
    std::string log = dir.File("no/such/dir/daemon.log");
    std::string level = dir.File("daemon.debug");
    std::string conf = dir.Write(
        "daemon.conf", "log_file_path = " + log + "\nlog_level_file_path = " + level + "\n");
    ProgramRun r = RunProgram(dir, {conf, "5000"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Corvane: client is not enabled " + log + " " + level + "\n");
    EXPECT_EQ(r.out, "") << "nothing is printed before the log is open";
}

// Without arguments no file is read: the built-in log paths under /var/log are used. Run as a
// user who cannot write there, the start fails on the log and names those default paths.
TEST(DaemonCommandLine, WithoutArgumentsTheBuiltInDefaultsApply) {
    TempDir dir;
    long uid = -1;
    if (geteuid() == 0)
        uid = 65534;
    else if (access("/var/log", W_OK) == 0)
        GTEST_SKIP() << "/var/log is writable for this user; the default log would be created";
    ProgramRun r = RunProgram(dir, {}, uid);
    ASSERT_NE(r.status, 126) << "could not drop to uid 65534";
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err,
              "Corvane: client is not enabled /var/log/corvane-daemon.log "
              "/var/log/corvane-daemon.debug\n");
}

TEST(DaemonCommandLine, AnnouncesItsPortPrintsUsageAndStopsWithZero) {
    DaemonProcess d;
    ASSERT_TRUE(d.Start());
    EXPECT_GT(d.control_port(), d.ui_port()) << "searched from the UI port + 1 upward";
    std::vector<PObject> got = d.Notifications();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].asMap().size(), 1u) << got[0].toString().c_str_utf8();
    // A request without "action" and an unknown action are answered with the ack alone.
    PObject bare, bare_reply, unknown_reply;
    bare["session_id"] = static_cast<uint64_t>(7);
    ASSERT_EQ(d.Send(bare, &bare_reply), 0);
    ASSERT_EQ(d.Send(DaemonProcess::Request("no_such_action"), &unknown_reply), 0);
    PObject ack;
    ack["ack"] = "ok";
    EXPECT_EQ(bare_reply, ack) << bare_reply.toString().c_str_utf8();
    EXPECT_EQ(unknown_reply, ack) << unknown_reply.toString().c_str_utf8();
    EXPECT_EQ(d.Stop(), 0);
    EXPECT_EQ(d.StdoutText(), kUsage);
    std::string log = d.LogText();
    EXPECT_NE(log.find("main thread down"), std::string::npos) << log;
    // Three requests reached the dispatcher; only the unknown action logged a "<<<" line (the
    // bare request and the stop do not).
    EXPECT_EQ(CountLines(log, "app(", ": >>> "), 3u) << log;
    EXPECT_EQ(CountLines(log, "app(", ": <<< "), 1u) << log;
}

TEST(DaemonCommandLine, SigtermRunsTheStopStepsAndExitsWithZero) {
    DaemonProcess d;
    ASSERT_TRUE(d.Start());
    PObject reply;
    ASSERT_EQ(d.Send(DaemonProcess::Request("link"), &reply), 0);
    ASSERT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
    EXPECT_EQ(d.Terminate(), 0);
    std::string log = d.LogText();
    EXPECT_NE(log.find("unlink daemon"), std::string::npos) << log;
    EXPECT_NE(log.find("main thread down"), std::string::npos) << log;
    // A second start on the same configuration works after a signal stop.
    ASSERT_TRUE(d.Start());
    EXPECT_EQ(d.Stop(), 0);
}
