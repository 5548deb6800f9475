// corvane-server against hostile peers: oversized messages, bodies no request step takes,
// out-of-range sync ids, names and paths the tree cannot hold, NUL bytes in paths, slow disks.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "server_fixture.h"

namespace {

std::string UploadHeader() {
    return FromHex("5a1ce3073c170000");  // command 23, upload
}

// Names in the staging directory.
std::vector<std::string> Staged(const ServerProcess& server) {
    std::vector<std::string> names;
    DIR* d = opendir((server.root() + "/staging").c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    }
    if (d)
        closedir(d);
    return names;
}

using HostileTest = ServerFixture;

// A huge array of empty values, before any login and after one: the decoder's budget refuses
// it early, so the server's memory does not grow with the message.
TEST_P(HostileTest, OversizedMessagesAreRefusedWithoutGrowingMemory) {
    Boot("request_max_elements = 10000");
    std::string nulls(10000000, '\0');  // 5,000,000 empty values: 10 MB
    struct Case {
        const char* name;
        bool login;
        std::string header;
    } cases[] = {
        {"before connect", false, FromHex("5a1ce3073c0e0000")},
        {"after connect", true, FromHex("5a1ce3073c1b0000")},
    };
    long before = server->PeakRssKib();
    ASSERT_GT(before, 0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TestClient c;
        int fd = -1;
        if (k.login) {
            ASSERT_EQ(c.OpenAndLogin(server->port()), 0);
            fd = c.channel().GetFd();
        } else {
            fd = ConnectRaw(server->port());
        }
        ASSERT_GE(fd, 0);
        // The server stops reading part way: the send may fail, the connection must end.
        SendRaw(fd, k.header + FromHex("41") + nulls + FromHex("40"));
        EXPECT_TRUE(PeerClosedWithin(fd, 10000));
        if (!k.login)
            close(fd);
    }
    long after = server->PeakRssKib();
    EXPECT_LT(after - before, 32 * 1024) << "peak resident KiB " << before << " -> " << after;
    // And it still serves.
    EXPECT_FALSE(client.Pull("/", 0).hasMember("transport_failed"));
}

TEST_P(HostileTest, BodyThatNoRequestStepTakesIsRemoved) {
    Boot();
    // A request that is nothing but a binary value: refused, and its body must not stay.
    PObject bare;
    PObject::binary_type bin;
    bin.path = ustring(client.WriteTemp("0123456789"));
    bin.length = 10;
    bare = bin;
    PObject r;
    ASSERT_EQ(client.Exchange(SCMD_RESUME_TRANSFER, bare, &r), 0);
    EXPECT_EQ(ErrorCode(r), 20480u);
    EXPECT_TRUE(Staged(*server).empty()) << "bare";
    // A refused upload (a conflict) with a body, and a body inside an array.
    ASSERT_EQ(client.Upload("/f", "one", 0)["sync_id"].asUInt64(), 1u);
    EXPECT_EQ(ErrorCode(client.Upload("/f", "two", 0)), 24576u);
    EXPECT_TRUE(Staged(*server).empty()) << "conflict";
    PObject list = client.Request("pull_event");
    list["path"] = "/";
    list["extra"].asArray().push_back(bare);
    ASSERT_EQ(client.Exchange(SCMD_EVT_PULL, list, &r), 0);
    EXPECT_FALSE(r.hasMember("error"));
    EXPECT_TRUE(Staged(*server).empty()) << Staged(*server).front();
}

TEST_P(HostileTest, SyncIdsAreUnsigned) {
    Boot();
    ASSERT_EQ(client.Upload("/a", "a", 0)["sync_id"].asUInt64(), 1u);
    for (uint64_t since : {uint64_t{1} << 63, UINT64_MAX}) {
        PObject r = client.Pull("/", since);
        ASSERT_FALSE(r.hasMember("error")) << since;
        EXPECT_TRUE(r["event_list"].asArray().empty()) << since;
    }
}

TEST_P(HostileTest, PathsTheTreeCannotHoldArePermanentErrors) {
    Boot();
    // A directory symlink planted in the tree by someone with access to the disk.
    TempDir outside;
    ASSERT_EQ(symlink(outside.path().c_str(), (server->root() + "/views/1/link").c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"name of 256 bytes", "/" + std::string(256, 'n')},
        {"name of 256 bytes below a folder", "/dir/" + std::string(256, 'n')},
        {"through a directory symlink", "/link/x"},
        {"through it, deeper", "/link/sub/x"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // 12290: the invalid-path class, which the daemon does not retry (36864 it would).
        EXPECT_EQ(ErrorCode(client.Upload(k.path, "x", 0)), 12290u);
    }
    DIR* d = opendir(outside.path().c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (dirent* e = readdir(d))
        entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 0) << "nothing was written through the link";
}

TEST_P(HostileTest, PathWithNulByteIsRefused) {
    Boot();
    // The path travels as "/nulX/../../x"; X becomes a NUL byte on the wire.
    std::string bytes = EncodeMessage(client.UploadRequest("/nulX/../../x", "x", 0));
    size_t at = bytes.find("/nulX");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 4] = '\0';
    PObject r;
    ASSERT_EQ(client.ExchangeRaw(UploadHeader() + bytes, &r), 0);
    EXPECT_EQ(ErrorCode(r), 12290u);
    struct stat st;
    EXPECT_NE(lstat((server->root() + "/views/1/nul").c_str(), &st), 0);
    EXPECT_TRUE(client.Pull("/", 0)["event_list"].asArray().empty());
}

// A resumed body appended and committed on a slow disk: keep-alives go out meanwhile, so the
// client's reply wait never runs out.
TEST_P(HostileTest, SlowAppendAndCommitSendKeepAlives) {
    Boot("test_drop_after = 100000\nkeep_alive_seconds = 1\ntest_slow_disk_ms = 1500");
    std::string content = RandomBytes(300000, 11);
    std::string token = client.GetToken();
    PObject req = client.UploadRequest("/slow", content, 0);
    req["_action"] = "resume_upload";
    req["_resume_token"] = token.c_str();
    uint64_t offset = CutAndAskStatus(req, token);
    ASSERT_GT(offset, 0u);
    PObject r;
    PObject::binary_type rest = req["file"]["data"].asBinary();
    rest.offset = offset;
    rest.length = content.size() - offset;
    req["file"]["data"] = rest;
    int before = client.keep_alives();
    ASSERT_EQ(client.Exchange(SCMD_RESUME_TRANSFER, req, &r), 0);
    ASSERT_FALSE(r.hasMember("error")) << r.toString().c_str_utf8();
    EXPECT_GE(client.keep_alives() - before, 2) << "one while appending, one while committing";
    EXPECT_EQ(ReadFile(server->root() + "/views/1/slow"), content);
}

CORVANE_ON_EVERY_STORE(HostileTest);

}  // namespace
