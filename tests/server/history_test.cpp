// The server's history: every committed version of a file is kept (within history_versions),
// listed newest first and restored as a new version that pulls report as a change; removed
// items are remembered with their place and come back from the trash, beside a taken place
// rather than over it. With the addition off none of it is served.
#include <dirent.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/wait.h"

namespace {

// Entries of a directory ("." and ".." apart); -1 when it cannot be read.
int CountEntries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    closedir(d);
    return n;
}

class HistoryTest : public ServerFixture {
  protected:
    PObject Ask(PObject req) {
        PObject reply;
        EXPECT_EQ(client.Exchange(SCMD_EVT_PULL, req, &reply), 0);
        return reply;
    }
    PObject Versions(const std::string& path) {
        PObject req = client.Request("history_list");
        req["path"] = path.c_str();
        return Ask(req);
    }
    PObject RestoreVersion(const std::string& path, uint64_t version) {
        PObject req = client.Request("history_restore");
        req["path"] = path.c_str();
        req["version"] = version;
        return Ask(req);
    }
    PObject Trash(const std::string& dir) {
        PObject req = client.Request("trash_list");
        req["path"] = dir.c_str();
        return Ask(req);
    }
    PObject RestoreItem(uint64_t id) {
        PObject req = client.Request("trash_restore");
        req["id"] = id;
        return Ask(req);
    }
    // Uploads `content` over the live file at `path` (or a new one); its sync id.
    uint64_t Put(const std::string& path, const std::string& content, uint64_t base) {
        PObject r = client.Upload(path, content, base);
        EXPECT_FALSE(r.hasMember("error")) << r.toString().c_str_utf8();
        return r["sync_id"].asUInt64();
    }
    // The live record of `path` in a pull of the view from 0 (null when none).
    PObject Record(const std::string& path) {
        PObject pull = client.Pull("/", 0);
        for (const PObject& r : pull["event_list"].asArray())
            if (std::string(r["path"].asString().c_str_utf8()) == path)
                return r;
        return PObject();
    }
    std::string Tree(const std::string& path) {
        return ReadFile(server->root() + "/views/1" + path);
    }
};
CORVANE_ON_EVERY_STORE(HistoryTest);

TEST_P(HistoryTest, VersionsAreListedAndOneRestoredReachesPullsAsANewVersion) {
    Boot();
    const uint64_t s1 = Put("/a.txt", "one", 0);
    const uint64_t s2 = Put("/a.txt", "two two", s1);
    const uint64_t s3 = Put("/a.txt", "three", s2);

    PObject list = Versions("/a.txt");
    ASSERT_FALSE(list.hasMember("error")) << list.toString().c_str_utf8();
    EXPECT_TRUE(list["exists"].asBool());
    const auto& v = list["versions"].asArray();
    ASSERT_EQ(v.size(), 3u) << list.toString().c_str_utf8();
    const uint64_t ids[] = {s3, s2, s1};
    const uint64_t sizes[] = {5, 7, 3};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(v[i]["version"].asUInt64(), ids[i]) << i;
        EXPECT_EQ(v[i]["size"].asUInt64(), sizes[i]) << i;
        EXPECT_EQ(v[i]["current"].asBool(), i == 0) << i;
        EXPECT_EQ(std::string(v[i]["origin"].asString().c_str_utf8()), "127.0.0.1") << i;
        EXPECT_GT(v[i]["time"].asUInt64(), 0u) << i;
    }

    PObject r = RestoreVersion("/a.txt", s1);
    ASSERT_FALSE(r.hasMember("error")) << r.toString().c_str_utf8();
    const uint64_t s4 = r["sync_id"].asUInt64();
    EXPECT_GT(s4, s3);
    EXPECT_EQ(Tree("/a.txt"), "one");
    PObject rec = Record("/a.txt");
    EXPECT_EQ(rec["sync_id"].asUInt64(), s4);
    EXPECT_EQ(std::string(rec["file"]["hash"].asString().c_str_utf8()), Md4Hex("one"));
    // The replaced content is a version of its own: nothing was overwritten without one.
    list = Versions("/a.txt");
    ASSERT_EQ(list["versions"].asArray().size(), 4u);
    EXPECT_EQ(list["versions"][0]["version"].asUInt64(), s4);
    EXPECT_EQ(list["versions"][1]["version"].asUInt64(), s3);

    // Restoring what is current already changes nothing.
    r = RestoreVersion("/a.txt", s1);
    EXPECT_TRUE(r["unchanged"].asBool()) << r.toString().c_str_utf8();
    EXPECT_EQ(r["sync_id"].asUInt64(), s4);

    struct Refused {
        std::string path;
        uint64_t version;
        uint32_t code;
    };
    for (const Refused& k : std::vector<Refused>{{"/a.txt", s4 + 100, 32769},
                                                 {"/b.txt", s1, 32769},
                                                 {"/../a.txt", s1, 12290},
                                                 {"/", s1, 12290}}) {
        EXPECT_EQ(ErrorCode(RestoreVersion(k.path, k.version)), k.code) << k.path;
    }
    EXPECT_EQ(Tree("/a.txt"), "one");
}

TEST_P(HistoryTest, TrashRemembersPlacesAndRestoresBesideATakenOne) {
    Boot();
    const uint64_t b = Put("/b.txt", "bee", 0);
    Put("/d/x.txt", "ex", 0);
    Put("/d/e/y.txt", "why", 0);
    PObject d = Record("/d");
    ASSERT_FALSE(client.Remove("/b.txt", b, b).hasMember("error"));
    ASSERT_FALSE(client.Remove("/d", d["sync_id"].asUInt64(), 1000).hasMember("error"));

    PObject all = Trash("/");
    ASSERT_EQ(all["items"].asArray().size(), 2u) << all.toString().c_str_utf8();
    uint64_t b_id = 0, d_id = 0;
    for (const PObject& it : all["items"].asArray()) {
        const std::string p = it["path"].asString().c_str_utf8();
        (p == "/b.txt" ? b_id : d_id) = it["id"].asUInt64();
        EXPECT_EQ(it["is_dir"].asBool(), p == "/d") << p;
        if (p == "/b.txt") {
            EXPECT_EQ(it["size"].asUInt64(), 3u);
        }
    }
    ASSERT_NE(b_id, 0u);
    ASSERT_NE(d_id, 0u);
    PObject only_d = Trash("/d");
    ASSERT_EQ(only_d["items"].asArray().size(), 1u);
    EXPECT_EQ(only_d["items"][0]["id"].asUInt64(), d_id);

    // The place was taken since: the item comes back beside it, the new file untouched.
    Put("/b.txt", "new bee", 0);
    PObject r = RestoreItem(b_id);
    ASSERT_FALSE(r.hasMember("error")) << r.toString().c_str_utf8();
    EXPECT_EQ(std::string(r["path"].asString().c_str_utf8()), "/b (restored).txt");
    EXPECT_EQ(Tree("/b.txt"), "new bee");
    EXPECT_EQ(Tree("/b (restored).txt"), "bee");

    r = RestoreItem(d_id);
    ASSERT_FALSE(r.hasMember("error")) << r.toString().c_str_utf8();
    EXPECT_EQ(std::string(r["path"].asString().c_str_utf8()), "/d");
    EXPECT_EQ(Tree("/d/e/y.txt"), "why");
    PObject x = Record("/d/x.txt");
    EXPECT_FALSE(x["is_removed"].asBool());
    EXPECT_EQ(std::string(x["file"]["hash"].asString().c_str_utf8()), Md4Hex("ex"));

    EXPECT_TRUE(Trash("/")["items"].asArray().empty());
    EXPECT_EQ(ErrorCode(RestoreItem(b_id)), 32769u) << "restored items leave the trash";
}

TEST_P(HistoryTest, OnlyTheNewestVersionsAndTheirContentsAreKept) {
    Boot("history_versions = 2");
    const uint64_t s1 = Put("/a.txt", "one", 0);
    const uint64_t s2 = Put("/a.txt", "two", s1);
    const uint64_t s3 = Put("/a.txt", "three", s2);
    PObject list = Versions("/a.txt");
    ASSERT_EQ(list["versions"].asArray().size(), 2u);
    EXPECT_EQ(list["versions"][1]["version"].asUInt64(), s2);
    EXPECT_EQ(CountEntries(server->root() + "/history"), 2) << "the first content went";
    EXPECT_EQ(ErrorCode(RestoreVersion("/a.txt", s1)), 32769u);
    EXPECT_FALSE(RestoreVersion("/a.txt", s2).hasMember("error"));
    EXPECT_GT(Record("/a.txt")["sync_id"].asUInt64(), s3);
    EXPECT_EQ(Tree("/a.txt"), "two");
}

TEST_P(HistoryTest, VersionsPastTheirDaysGoButNotTheCurrentContent) {
    // history_days = 0: a version goes once a later second has come and it is not the file's
    // content any more.
    Boot("history_days = 0");
    const uint64_t s1 = Put("/a.txt", "one", 0);
    const time_t first = time(nullptr);
    ASSERT_TRUE(WaitUntil([&] { return time(nullptr) > first; }, std::chrono::seconds(5)));
    const uint64_t s2 = Put("/a.txt", "two", s1);
    PObject list = Versions("/a.txt");
    ASSERT_EQ(list["versions"].asArray().size(), 1u) << list.toString().c_str_utf8();
    EXPECT_EQ(list["versions"][0]["version"].asUInt64(), s2);
    EXPECT_TRUE(list["versions"][0]["current"].asBool());
    EXPECT_EQ(CountEntries(server->root() + "/history"), 1);
}

TEST_P(HistoryTest, TurnedOffNothingIsKeptNorServed) {
    Boot("disable_features = history");
    Put("/a.txt", "one", 0);
    EXPECT_EQ(ErrorCode(Versions("/a.txt")), 20480u);
    EXPECT_EQ(ErrorCode(Trash("/")), 20480u);
    EXPECT_EQ(CountEntries(server->root() + "/history"), -1);
}

}  // namespace
