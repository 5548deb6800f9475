// corvanectl versions, restore --version and the server's trash, through a real corvane-server
// and two machines (two users each running corvanectl sync): a restored version and a restored
// item reach the other machine as changes; a server without the history says so.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "ctl_harness.h"
#include "server_harness.h"
#include "support/wait.h"

namespace {

using std::chrono::seconds;

// One simulated machine. It has its own CtlUser, with its own home and XDG folders, and runs a
// background sync of home/Docs against the shared server.
struct Machine {
    CtlUser user;
    std::string folder;
    std::string token_file;

    bool Start(int port) {
        folder = user.Folder("Docs");
        // The token file lies in user.dir(), outside the synced Docs folder, so the token itself
        // is never synced.
        token_file = user.dir() + "/token";
        std::ofstream(token_file) << kToken << "\n";
        return user.Start({"sync", folder, "--server", "127.0.0.1:" + std::to_string(port),
                           "--token-file", token_file});
    }
};

// The version numbers of a `corvanectl versions` listing, in its order (newest first).
std::vector<uint64_t> VersionNumbers(const std::string& out) {
    std::vector<uint64_t> ids;
    std::istringstream lines(out);
    std::string line;
    // Only lines that start with a digit count as version lines. strtoull stops at the first
    // non-digit, so "12 ..." gives 12; headers and other text are skipped.
    while (std::getline(lines, line)) {
        if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])))
            ids.push_back(strtoull(line.c_str(), nullptr, 10));
    }
    return ids;
}

TEST(CtlServerHistory, RestoredVersionAndTrashItemReachTheOtherMachine) {
    ServerProcess server;
    ASSERT_TRUE(server.Start());
    Machine a, b;
    ASSERT_TRUE(a.Start(server.port()));
    ASSERT_TRUE(b.Start(server.port()));
    std::ofstream(a.folder + "/notes.txt") << "first";
    std::ofstream(a.folder + "/old.txt") << "old";
    // Both files must reach b before the edit, so that the edit makes a second version instead of
    // being folded into the first upload.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return ReadFile(b.folder + "/notes.txt") == "first" &&
                   ReadFile(b.folder + "/old.txt") == "old";
        },
        seconds(60)))
        << a.user.Output() << b.user.Output();
    std::ofstream(a.folder + "/notes.txt") << "second!";
    ASSERT_TRUE(
        WaitUntil([&] { return ReadFile(b.folder + "/notes.txt") == "second!"; }, seconds(60)))
        << a.user.Output() << b.user.Output();

    CtlResult list = a.user.Run({"versions", a.folder + "/notes.txt"});
    ASSERT_EQ(list.exit_code, 0) << list.out << list.err;
    std::vector<uint64_t> ids = VersionNumbers(list.out);
    // Two versions exist, "first" and "second!". The listing is newest first, so ids[1] is the
    // "first" version.
    ASSERT_EQ(ids.size(), 2u) << list.out;
    EXPECT_NE(list.out.find("(current)"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("127.0.0.1"), std::string::npos) << list.out;

    CtlResult r =
        a.user.Run({"restore", a.folder + "/notes.txt", "--version", std::to_string(ids[1])});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The restore must change a's copy and also reach b as an ordinary change.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return ReadFile(b.folder + "/notes.txt") == "first" &&
                   ReadFile(a.folder + "/notes.txt") == "first";
        },
        seconds(60)))
        << a.user.Output() << b.user.Output();
    list = b.user.Run({"versions", b.folder + "/notes.txt"});
    // The restore itself adds a version, so b lists three.
    EXPECT_EQ(VersionNumbers(list.out).size(), 3u) << list.out << list.err;
    // A version number that is not in the list must fail with exit code 1 and name the number.
    r = b.user.Run({"restore", b.folder + "/notes.txt", "--version", "999999"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("no version 999999"), std::string::npos) << r.err;

    // Removed on one machine: in the server's trash, and back on both from there.
    ASSERT_EQ(unlink((a.folder + "/old.txt").c_str()), 0);
    // The removal counts as propagated only when the file is gone from both b and the server's
    // view; only then is it expected in the trash.
    ASSERT_TRUE(WaitUntil(
        [&] {
            struct stat st;
            return lstat((b.folder + "/old.txt").c_str(), &st) != 0 &&
                   lstat((server.root() + "/views/1/old.txt").c_str(), &st) != 0;
        },
        seconds(60)))
        << a.user.Output() << b.user.Output();
    // The trash listing shows entries under a local folder by their local path.
    CtlResult trash = b.user.Run({"trash", "--server", b.folder});
    ASSERT_EQ(trash.exit_code, 0) << trash.out << trash.err;
    EXPECT_NE(trash.out.find(b.folder + "/old.txt"), std::string::npos) << trash.out;
    r = b.user.Run({"restore", "--server", b.folder + "/old.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(WaitUntil(
        [&] {
            return ReadFile(a.folder + "/old.txt") == "old" &&
                   ReadFile(b.folder + "/old.txt") == "old";
        },
        seconds(60)))
        << a.user.Output() << b.user.Output();
    // After the restore, the trash is expected to be empty.
    trash = b.user.Run({"trash", "--server"});
    EXPECT_NE(trash.out.find("holds nothing"), std::string::npos) << trash.out << trash.err;

    // Interrupt returns 0 when Ctrl-C ends the sync cleanly.
    EXPECT_EQ(a.user.Interrupt(), 0) << a.user.Output();
    EXPECT_EQ(b.user.Interrupt(), 0) << b.user.Output();
}

TEST(CtlServerHistory, AServerWithoutHistorySaysSo) {
    // This extra server config line switches the history feature off.
    ServerProcess server("disable_features = history");
    ASSERT_TRUE(server.Start());
    Machine a;
    ASSERT_TRUE(a.Start(server.port()));
    std::ofstream(a.folder + "/notes.txt") << "first";
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(server.root() + "/views/1/notes.txt") == "first"; },
                          seconds(60)))
        << a.user.Output();
    // Each history command must fail with exit code 1 and the same message.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"versions", a.folder + "/notes.txt"},
          std::vector<std::string>{"restore", a.folder + "/notes.txt", "--version", "1"},
          std::vector<std::string>{"trash", "--server", a.folder}}) {
        CtlResult r = a.user.Run(args);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_NE(r.err.find("this server keeps no history"), std::string::npos)
            << args[0] << ": " << r.err;
    }
    EXPECT_EQ(a.user.Interrupt(), 0) << a.user.Output();
}

}  // namespace
