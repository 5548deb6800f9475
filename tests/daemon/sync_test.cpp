// A folder synced both ways through the real daemon program and the real server.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "daemon_fixture.h"
#include "store/file_event_db.h"
#include "support/slow_forwarder.h"
#include "support/wait.h"

namespace {

using std::chrono::seconds;

bool FileHas(const std::string& path, const std::string& content) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && ReadAll(path) == content;
}

}  // namespace

TEST_F(DaemonTest, FolderSyncsBothWaysWithTheServer) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start());
    const std::string local = work.path() + "/both";
    std::string error;
    ASSERT_EQ(daemon.LinkAndAdd(server().port(), kToken, 1, 1, local, &error), 0) << error;

    // Local to server.
    WriteFile(local + "/made-here.txt", "made locally\n");
    EXPECT_TRUE(WaitUntil([&] { return FileHas(ServerFile("/made-here.txt"), "made locally\n"); },
                          seconds(30), std::chrono::milliseconds(100)))
        << daemon.LogText();

    // Server to local: a second client adds a file to the view.
    TestClient other;
    ASSERT_EQ(other.OpenAndLogin(server().port()), 0);
    PObject up = other.Upload("/from-other.txt", "from another machine\n", 0);
    ASSERT_FALSE(up.hasMember("error")) << up.toString().c_str_utf8();
    EXPECT_TRUE(
        WaitUntil([&] { return FileHas(local + "/from-other.txt", "from another machine\n"); },
                  seconds(30), std::chrono::milliseconds(100)))
        << daemon.LogText();

    PObject status;
    ASSERT_EQ(daemon.Send(DaemonProcess::Request("get_status"), &status), 0);
    ASSERT_EQ(status["session_list"].asArray().size(), 1u);
    EXPECT_EQ(status["session_list"][0]["session_id"].asUInt64(), 1u);
    EXPECT_EQ(status["connection_list"][0]["status"].asString(), "connected");
    EXPECT_EQ(daemon.Stop(), 0);
}

namespace {

// Writes `content` beside the folder and renames it in, so the watcher sees one finished file.
void PlaceFile(const std::string& folder, const std::string& name, const std::string& content) {
    std::string staged = folder + "/../" + name + ".staged";
    WriteFile(staged, content);
    ASSERT_EQ(rename(staged.c_str(), (folder + "/" + name).c_str()), 0);
}

PObject Status(DaemonProcess& d) {
    PObject status;
    EXPECT_EQ(d.Send(DaemonProcess::Request("get_status"), &status), 0);
    return status;
}

PObject WithSession(const char* action, uint64_t id) {
    PObject r = DaemonProcess::Request(action);
    r["session_id"] = id;
    return r;
}

// The end of a log, for failure messages.
std::string Tail(const std::string& text) {
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
}

// The sync id stored in the event database of the session with this config folder.
uint64_t StoredSyncId(const std::string& config_folder) {
    FileEventDB db;
    uint64_t id = 0;
    if (db.initialize(ustring(config_folder + "/db/event-db.sqlite")) != 0 || db.getSyncId(id) != 0)
        return 0;
    return id;
}

PObject KnownSession() {
    PObject keys;
    keys["sync_mode"] = true;
    return keys;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

// get_status shows the transfer's progress; pause returns only once the worker let go of it;
// resume carries it to the end.
TEST_F(DaemonTest, PauseDrainsABigTransferAndResumeFinishesIt) {
    const size_t kSize = 50u << 20;
    const std::string content = RandomBytes(kSize, 50);
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start());
    const std::string local = work.path() + "/big";
    // The daemon reaches the server through a paced forwarder: the upload lasts over ten
    // seconds, so it cannot end between the progress seen below and the pause.
    SlowForwarder slow(server().port(), 4u << 20);
    ASSERT_GT(slow.port(), 0);
    std::string error;
    ASSERT_EQ(daemon.LinkAndAdd(slow.port(), kToken, 5, 2, local, &error), 0) << error;
    PlaceFile(local, "big.bin", content);

    PObject busy;
    bool seen = WaitUntil(
        [&] {
            PObject s = Status(daemon);
            if (!s.hasMember("worker_list"))
                return false;
            busy = s["worker_list"][0];
            return busy["progress"].asUInt64() > 0 && busy["progress"].asUInt64() < kSize;
        },
        seconds(60), std::chrono::milliseconds(5));
    ASSERT_TRUE(seen) << daemon.LogText();
    EXPECT_EQ(busy["session_id"].asUInt64(), 5u);
    EXPECT_EQ(busy["path"].asString(), "/big.bin");
    EXPECT_EQ(busy["status"].asString(), "uploading");
    EXPECT_EQ(busy["total_size"].asUInt64(), kSize);

    PObject reply;
    ASSERT_EQ(daemon.Send(WithSession("pause", 5), &reply), 0);
    EXPECT_FALSE(reply.hasMember("error"));
    // Drained: no worker holds the session's transfer any more, and none takes it up again.
    EXPECT_FALSE(Status(daemon).hasMember("worker_list"));
    std::string log = daemon.LogText();
    EXPECT_NE(log.find("worker drop session done, continue"), std::string::npos) << log;
    EXPECT_FALSE(FileHas(ServerFile("/big.bin", 2), content));

    ASSERT_EQ(daemon.Send(WithSession("resume", 5), &reply), 0);
    EXPECT_TRUE(WaitUntil([&] { return FileHas(ServerFile("/big.bin", 2), content); }, seconds(120),
                          std::chrono::milliseconds(200)))
        << daemon.LogText();
    EXPECT_EQ(daemon.Stop(), 0);
}

// A paused session whose first rescan was cut off is removed; the daemon goes on and the same
// session can be added again.
TEST_F(DaemonTest, RemovingAPausedSessionDuringItsRescanIsSafe) {
    const std::string local = work.path() + "/many";
    for (int dir = 0; dir < 20; ++dir) {
        std::string sub = local + "/d" + std::to_string(dir);
        std::filesystem::create_directories(sub);
        for (int f = 0; f < 100; ++f)
            WriteFile(sub + "/f" + std::to_string(f), "file " + std::to_string(f) + "\n");
    }
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start());
    std::string error;
    ASSERT_EQ(daemon.LinkAndAdd(server().port(), kToken, 7, 2, local, &error), 0) << error;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            ASSERT_EQ(daemon.AddSession(7, 2, local, "", &error), 0) << error;
        }
        // Wait until the rescan is under way (its first uploads reach the server).
        EXPECT_TRUE(WaitUntil(
            [&] {
                for (int dir = 0; dir < 20; ++dir) {
                    if (Exists(ServerFile("/d" + std::to_string(dir), 2)))
                        return true;
                }
                return false;
            },
            seconds(30)))
            << Tail(daemon.LogText());
        PObject reply;
        ASSERT_EQ(daemon.Send(WithSession("pause", 7), &reply), 0);
        ASSERT_EQ(daemon.Send(WithSession("remove_session", 7), &reply), 0);
        EXPECT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
        EXPECT_FALSE(Status(daemon).hasMember("session_list"));
    }
    EXPECT_EQ(daemon.Stop(), 0);
    EXPECT_NE(daemon.LogText().find("session '7' is removed"), std::string::npos);
}

// Changes made while the daemon was not running are found by the first rescan after a restart.
TEST_F(DaemonTest, ChangesMadeWhileStoppedAreSyncedAfterRestart) {
    const std::string local = work.path() + "/restart";
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start());
    std::string error;
    ASSERT_EQ(daemon.LinkAndAdd(server().port(), kToken, 3, 1, local, &error), 0) << error;
    WriteFile(local + "/edit.txt", "first version\n");
    WriteFile(local + "/gone.txt", "to be removed\n");
    ASSERT_TRUE(WaitUntil(
        [&] {
            return FileHas(ServerFile("/edit.txt"), "first version\n") &&
                   FileHas(ServerFile("/gone.txt"), "to be removed\n");
        },
        seconds(30), std::chrono::milliseconds(100)))
        << daemon.LogText();
    // Server changes pulled but not yet stored would be pulled again after the restart and
    // bring the removed file back (a server record of a locally missing file is downloaded);
    // so the daemon is stopped once it stored the view's current sync id.
    TestClient client;
    ASSERT_EQ(client.OpenAndLogin(server().port()), 0);
    const uint64_t counter = client.Pull("", 0)["next_sync_id"].asUInt64();
    EXPECT_TRUE(WaitUntil([&] { return StoredSyncId(daemon.dir() + "/conf-3") >= counter; },
                          seconds(30), std::chrono::milliseconds(100)));
    ASSERT_EQ(daemon.Stop(), 0);

    WriteFile(local + "/new.txt", "made while down\n");
    WriteFile(local + "/edit.txt", "second, longer version\n");
    ASSERT_EQ(unlink((local + "/gone.txt").c_str()), 0);

    // The client knows the session was in step before, so it asks for no merge: what is gone
    // locally is removed on the server rather than fetched again.
    ASSERT_TRUE(daemon.Start());
    ASSERT_EQ(daemon.Link(server().port(), kToken, PObject(), &error), 0) << error;
    ASSERT_EQ(daemon.AddSession(3, 1, local, "", &error, KnownSession()), 0) << error;
    EXPECT_TRUE(WaitUntil(
        [&] {
            return FileHas(ServerFile("/new.txt"), "made while down\n") &&
                   FileHas(ServerFile("/edit.txt"), "second, longer version\n") &&
                   !Exists(ServerFile("/gone.txt"));
        },
        seconds(30), std::chrono::milliseconds(100)))
        << Exists(ServerFile("/new.txt"))
        << FileHas(ServerFile("/edit.txt"), "second, longer version\n")
        << Exists(ServerFile("/gone.txt")) << Tail(daemon.LogText());
    EXPECT_TRUE(Exists(local + "/new.txt"));
    EXPECT_EQ(daemon.Stop(), 0);
}

// A known session whose folder is found empty (as after an unmount) is not taken as "the user
// deleted everything": its files are fetched again and the server keeps them.
TEST_F(DaemonTest, AnEmptiedFolderOfAKnownSessionIsFetchedAgainNotDeleted) {
    const std::string local = work.path() + "/vanish";
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start());
    std::string error;
    ASSERT_EQ(daemon.LinkAndAdd(server().port(), kToken, 4, 2, local, &error), 0) << error;
    std::filesystem::create_directories(local + "/keep-dir");
    WriteFile(local + "/keep-dir/precious.txt", "precious\n");
    ASSERT_TRUE(
        WaitUntil([&] { return FileHas(ServerFile("/keep-dir/precious.txt", 2), "precious\n"); },
                  seconds(30), std::chrono::milliseconds(100)))
        << Tail(daemon.LogText());
    ASSERT_EQ(daemon.Stop(), 0);

    std::filesystem::remove_all(local);
    std::filesystem::create_directories(local);
    ASSERT_TRUE(daemon.Start());
    ASSERT_EQ(daemon.Link(server().port(), kToken, PObject(), &error), 0) << error;
    ASSERT_EQ(daemon.AddSession(4, 2, local, "", &error, KnownSession()), 0) << error;
    EXPECT_TRUE(WaitUntil([&] { return FileHas(local + "/keep-dir/precious.txt", "precious\n"); },
                          seconds(30), std::chrono::milliseconds(100)))
        << Tail(daemon.LogText());
    EXPECT_TRUE(FileHas(ServerFile("/keep-dir/precious.txt", 2), "precious\n"));
    EXPECT_NE(daemon.LogText().find("rescanning with merge"), std::string::npos);
    EXPECT_EQ(daemon.Stop(), 0);
}

// link_connection on a linked daemon with a pool rebuilds the pool with the new settings, the
// session token included: a daemon first given a wrong token syncs once given the right one.
TEST_F(DaemonTest, LinkConnectionAgainReloadsThePoolWithTheNewToken) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start());
    const std::string local = work.path() + "/relink";
    std::string error;
    ASSERT_EQ(daemon.Link(server().port(), "not-a-valid-token", PObject(), &error), 0) << error;
    ASSERT_EQ(daemon.AddSession(6, 1, local, "", &error), 0) << error;
    WriteFile(local + "/after-relink.txt", "relinked\n");
    // The refused login reaches the UI as an error notification.
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const PObject& n : daemon.Notifications()) {
                if (n["notify"].asString() == "error")
                    return true;
            }
            return false;
        },
        seconds(30), std::chrono::milliseconds(100)));
    EXPECT_FALSE(Exists(ServerFile("/after-relink.txt")));

    ASSERT_EQ(daemon.Link(server().port(), kToken, PObject(), &error), -1)
        << "link again is refused";
    EXPECT_EQ(error, "link: Already linked");
    PObject conn = DaemonProcess::Request("link_connection");
    conn["connection_id"] = static_cast<uint64_t>(1);
    conn["server_ip"] = "127.0.0.1";
    conn["server_port"] = static_cast<uint64_t>(server().port());
    conn["session"] = kToken;
    PObject reply;
    ASSERT_EQ(daemon.Send(conn, &reply), 0);
    EXPECT_FALSE(std::as_const(reply).hasMember("error"));
    EXPECT_TRUE(WaitUntil([&] { return FileHas(ServerFile("/after-relink.txt"), "relinked\n"); },
                          seconds(60), std::chrono::milliseconds(100)))
        << Tail(daemon.LogText());
    EXPECT_EQ(daemon.Stop(), 0);
}
