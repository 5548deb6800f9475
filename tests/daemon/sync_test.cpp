// A folder synced both ways through the real daemon program and the real server.
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "daemon_fixture.h"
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
