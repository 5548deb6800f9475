// corvanectl trash and restore: what the server removed lands in the daemon's recycle bin, is
// listed with its size and time left, and goes back to its place (or beside it under a
// conflict name) and from there to the server again.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "ctl_harness.h"
#include "server_harness.h"
#include "support/wait.h"

namespace {

using std::chrono::seconds;

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Removes `path` on the server as another machine would: with the entry's current ids.
bool RemoveOnServer(TestClient& c, const std::string& path) {
    PObject pull = c.Pull("/", 0);
    for (const PObject& r : pull["event_list"].asArray()) {
        if (std::string(r["path"].asString().c_str_utf8()) == path && !r["is_removed"].asBool())
            return !c.Remove(path, r["sync_id"].asUInt64(), r["max_id"].asUInt64())
                        .hasMember("error");
    }
    return false;
}

int Sql(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    int rc = sqlite3_open(db.c_str(), &h);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(h, 10000);
        rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(h);
    return rc;
}

TEST(CtlTrash, RemovedItemsComeBackAndSyncAgain) {
    ServerProcess server;
    ASSERT_TRUE(server.Start());
    CtlUser user;
    const std::string folder = user.Folder("Docs");
    const std::string token_file = user.dir() + "/token";
    std::ofstream(token_file) << kToken << "\n";
    mkdir((folder + "/d").c_str(), 0755);
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d/x.txt"})
        std::ofstream(folder + "/" + name) << "content of " << name;
    const std::string view = server.root() + "/views/1";
    const std::vector<std::string> sync = {
        "sync", folder, "--server", "127.0.0.1:" + std::to_string(server.port()), "--token-file",
        token_file};
    ASSERT_TRUE(user.Start(sync));
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Every one: the uploads run in parallel, in no promised order.
            for (const char* name : {"a.txt", "b.txt", "c.txt", "d/x.txt"})
                if (ReadFile(view + "/" + name) != std::string("content of ") + name)
                    return false;
            return true;
        },
        seconds(60)))
        << user.Output();

    // Another machine removes a file and a folder: the daemon recycles them here.
    TestClient other;
    ASSERT_EQ(other.OpenAndLogin(server.port()), 0);
    for (const char* path : {"/a.txt", "/b.txt", "/c.txt", "/d"})
        ASSERT_TRUE(RemoveOnServer(other, path)) << path;
    ASSERT_TRUE(WaitUntil(
        [&] {
            return !Exists(folder + "/a.txt") && !Exists(folder + "/b.txt") &&
                   !Exists(folder + "/c.txt") && !Exists(folder + "/d");
        },
        seconds(60)))
        << user.Output();

    CtlResult list = user.Run({"trash", folder});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    for (const std::string& shown : {folder + "/a.txt", folder + "/d/"})
        EXPECT_NE(list.out.find(shown), std::string::npos) << shown << "\n" << list.out;
    EXPECT_NE(list.out.find(" min "), std::string::npos) << "time left\n" << list.out;
    EXPECT_NE(list.out.find("18 B"), std::string::npos) << "a folder's size\n" << list.out;
    EXPECT_EQ(user.Run({"trash"}).out, list.out) << "every folder: the one folder here";

    // A file and a folder back; the running daemon syncs them as local changes.
    CtlResult r = user.Run({"restore", folder + "/a.txt"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "restored " + folder + "/a.txt\n");
    r = user.Run({"restore", folder + "/d"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(folder + "/a.txt"), "content of a.txt");
    EXPECT_EQ(ReadFile(folder + "/d/x.txt"), "content of d/x.txt");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return ReadFile(view + "/a.txt") == "content of a.txt" &&
                   ReadFile(view + "/d/x.txt") == "content of d/x.txt";
        },
        seconds(60)))
        << user.Output();
    list = user.Run({"trash", folder});
    EXPECT_EQ(list.out.find(folder + "/a.txt"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(folder + "/b.txt"), std::string::npos) << list.out;

    // A taken name: the item goes beside it under a conflict name; both reach the server.
    std::ofstream(folder + "/b.txt") << "a new b";
    r = user.Run({"restore", folder + "/b.txt"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(folder + "/b.txt"), "a new b") << "never overwritten";
    const size_t as = r.out.find(" as ");
    ASSERT_NE(as, std::string::npos) << r.out;
    const std::string moved = r.out.substr(as + 4, r.out.find(' ', as + 4) - as - 4);
    EXPECT_NE(moved.find("/b_"), std::string::npos) << moved;
    EXPECT_NE(moved.find("_Conflict.txt"), std::string::npos) << moved;
    EXPECT_EQ(ReadFile(moved), "content of b.txt");
    const std::string moved_name = moved.substr(folder.size());
    EXPECT_TRUE(WaitUntil(
        [&] {
            return ReadFile(view + moved_name) == "content of b.txt" &&
                   ReadFile(view + "/b.txt") == "a new b";
        },
        seconds(60)))
        << user.Output();
    EXPECT_EQ(user.Interrupt(), 0) << user.Output();

    // Past its time: an item kept longer than its 30 minutes is shown as expired and, while
    // the cleaner has not removed it yet, still comes back. One the cleaner removed does not.
    const std::string db = user.DataDir() + "/sessions/1/db/event-db.sqlite";
    ASSERT_EQ(Sql(db, "UPDATE recycle_bin_table SET time = time - 7200"), SQLITE_OK);
    list = user.Run({"trash"});
    EXPECT_NE(list.out.find("expired"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(folder + "/c.txt"), std::string::npos) << list.out;
    const std::string bin = folder + "/.ObranvelWorkingDirectory/#KestRecycle";
    r = user.Run({"restore", folder + "/c.txt"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(folder + "/c.txt"), "content of c.txt");
    ASSERT_TRUE(RemoveOnServer(other, "/a.txt"));
    ASSERT_TRUE(user.Start(sync));
    ASSERT_TRUE(WaitUntil([&] { return !Exists(folder + "/a.txt"); }, seconds(60)))
        << user.Output();
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(view + "/c.txt") == "content of c.txt"; },
                          seconds(60)))
        << "restored while stopped: synced at the next start\n"
        << user.Output();
    EXPECT_EQ(user.Interrupt(), 0) << user.Output();
    list = user.Run({"trash"});
    ASSERT_NE(list.out.find(folder + "/a.txt"), std::string::npos) << list.out;
    {
        // The cleaner deletes the items first, then their records: an item between the two.
        std::string cmd = "rm -rf '" + bin + "'/*";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    r = user.Run({"restore", folder + "/a.txt"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("no longer in the recycle bin"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(folder + "/a.txt"));
    EXPECT_EQ(user.Run({"trash"}).out, "the recycle bin is empty\n");

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* says;
    } cases[] = {
        {{"restore", folder + "/never.txt"}, 1, "is not in the recycle bin"},
        {{"restore", user.dir() + "/elsewhere.txt"}, 1, "is not inside a folder corvanectl syncs"},
        {{"restore"}, 2, "name one PATH"},
        {{"trash", user.dir()}, 1, "is not a folder corvanectl syncs"},
    };
    for (const Case& k : cases) {
        CtlResult c = user.Run(k.args);
        EXPECT_EQ(c.exit_code, k.exit_code) << k.args.back();
        EXPECT_NE(c.err.find(k.says), std::string::npos) << k.args.back() << ": " << c.err;
    }
}

}  // namespace
