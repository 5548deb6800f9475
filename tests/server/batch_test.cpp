// The batch upload and the durability of group commits, against the real corvane-server: one
// result per file with the codes a single upload gives, the batch's bounds, the addition turned
// off, a failed sync of a group's data (nothing placed), and a kill during a stream of batches.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace {

// One file of a batch: the fields of a single upload of `content` to `path` over `base`.
PObject BatchItem(TestClient& c, const std::string& path, const std::string& content,
                  uint64_t base) {
    PObject item = c.UploadRequest(path, content, base);
    for (const char* key : {"_action", "session", "view_id", "_agent"})
        item.asMap().erase(ustring(key));
    return item;
}

PObject BatchRequest(TestClient& c, const std::vector<PObject>& items) {
    PObject req = c.Request("batch_upload");
    PObject& files = req["files"];
    files.asArray();
    for (const PObject& item : items)
        files.asArray().push_back(item);
    return req;
}

PObject SendBatch(TestClient& c, const std::vector<PObject>& items) {
    PObject reply;
    if (c.Exchange(SCMD_EVT_RECV_4, BatchRequest(c, items), &reply) != 0)
        reply["transport_failed"] = true;
    return reply;
}

bool InTree(const ServerProcess& s, const std::string& path) {
    struct stat st;
    return stat((s.root() + "/views/1" + path).c_str(), &st) == 0;
}

// Names left in the staging directory.
std::vector<std::string> Staged(const ServerProcess& s) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(s.root() + "/staging", ec))
        out.push_back(e.path().filename().string());
    return out;
}

// Live files of the view with the hash their entry records.
std::map<std::string, std::string> ListedFiles(TestClient& c) {
    std::map<std::string, std::string> listed;
    const PObject pull = c.Pull("/", 0);
    for (const PObject& e : pull["event_list"].asArray())
        if (!e["is_dir"].asBool() && !e["is_removed"].asBool())
            listed[e["path"].asString().c_str_utf8()] = e["file"]["hash"].asString().c_str_utf8();
    return listed;
}

class BatchUploadTest : public ServerFixture {};
CORVANE_ON_EVERY_STORE(BatchUploadTest);

TEST_P(BatchUploadTest, EachFileGetsTheResultASingleUploadWouldGet) {
    Boot();
    ASSERT_EQ(client.Upload("/theirs", "server version", 0)["sync_id"].asUInt64(), 1u);
    ASSERT_EQ(client.Upload("/same", "same bytes", 0)["sync_id"].asUInt64(), 2u);
    ASSERT_EQ(client.Upload("/mine", "old", 0)["sync_id"].asUInt64(), 3u);
    ASSERT_EQ(client.Upload("/plain", "p", 0)["sync_id"].asUInt64(), 4u);
    enum Expect { kNewId, kKeepsId };
    struct Case {
        std::string what, path, content;
        uint64_t base;
        uint32_t code;          // 0: a success result
        Expect ok = kNewId;     // for a success: a new sync id, or the server's (no change)
        bool bad_hash = false;  // the announced hash is not the content's
        bool dir = false;       // a directory upload
    };
    const std::vector<Case> cases = {
        {"new file", "/n/new", "fresh", 0, 0},
        {"changed on the server since the base", "/theirs", "my version", 0, SPROTO_ERR_CONFLICT},
        {"same content as the server's, stale base", "/same", "same bytes", 0, 0, kKeepsId},
        {"hash that does not match", "/n/bad", "bytes", 0, SPROTO_ERR_UPLOAD, kNewId, true},
        {"name too long", "/n/" + std::string(256, 'x'), "long", 0, SPROTO_ERR_ACCESS_DENY},
        {"refused path", "/n/../x", "x", 0, SPROTO_ERR_ACCESS_DENY},
        {"a file below a file", "/plain/x", "x", 0, SPROTO_ERR_CONFLICT},
        {"edit over the right base", "/mine", "new", 3, 0},
        {"directory (single uploads only)", "/n/dir", "", 0, SPROTO_ERR_VERSION, kNewId, false,
         true},
        {"second file, before the same path", "/n/twice", "first", 0, 0},
        // Checked against the same base as the one before it, committed after it: its base
        // changed while it waited.
        {"same path again", "/n/twice", "second", 0, SPROTO_ERR_UPLOAD_BASE_CHANGED},
        {"file after the others", "/n/last", "last", 0, 0},
    };
    std::vector<PObject> items;
    for (const Case& k : cases) {
        PObject item = BatchItem(client, k.path, k.content, k.base);
        if (k.bad_hash)
            item["file"]["hash"] = Md4Hex("not " + k.content).c_str();
        if (k.dir) {
            item["is_dir"] = true;
            item.asMap().erase(ustring("file"));
        }
        items.push_back(item);
    }
    const PObject reply = SendBatch(client, items);
    ASSERT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
    ASSERT_FALSE(reply.hasMember("transport_failed"));
    const PObject& results = reply["results"];
    ASSERT_EQ(results.asArray().size(), cases.size());

    std::set<uint64_t> new_ids;
    std::map<std::string, std::string> expect_listed = {{"/theirs", Md4Hex("server version")},
                                                        {"/same", Md4Hex("same bytes")},
                                                        {"/plain", Md4Hex("p")}};
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        const PObject& r = results[i];
        SCOPED_TRACE(k.what);
        EXPECT_EQ(ErrorCode(r), k.code) << r.toString().c_str_utf8();
        if (k.code != 0) {
            if (k.path != "/theirs" && k.path != "/n/twice") {
                EXPECT_FALSE(InTree(*server, k.path));
            }
            continue;
        }
        ASSERT_TRUE(r.hasMember("sync_id"));
        EXPECT_GE(r["max_id"].asUInt64(), r["sync_id"].asUInt64());
        EXPECT_FALSE(r["is_dir"].asBool());
        EXPECT_GT(r["file"]["file_id"].asUInt64(), 0u);
        if (k.ok == kKeepsId) {
            EXPECT_EQ(r["sync_id"].asUInt64(), 2u);
        } else {
            EXPECT_GT(r["sync_id"].asUInt64(), 4u);
            EXPECT_TRUE(new_ids.insert(r["sync_id"].asUInt64()).second) << "one id per change";
        }
        EXPECT_EQ(ReadFile(server->root() + "/views/1" + k.path), k.content);
        expect_listed[k.path] = Md4Hex(k.content);
    }
    EXPECT_EQ(ReadFile(server->root() + "/views/1/theirs"), "server version");
    EXPECT_EQ(ReadFile(server->root() + "/views/1/n/twice"), "first");
    // The entries agree with the results, and nothing is left in staging.
    std::map<std::string, std::string> listed = ListedFiles(client);
    EXPECT_EQ(listed, expect_listed);
    EXPECT_TRUE(Staged(*server).empty());
    EXPECT_EQ(server->CountIntents(), 0);
}

TEST_P(BatchUploadTest, BoundsAndTheAdditionTurnedOff) {
    Boot();
    PObject hello;
    TestClient probe;
    ASSERT_EQ(probe.Open(server->port()), 0);
    ASSERT_EQ(probe.Login(kToken, 1, false, &hello), 0);
    bool announced = false;
    for (const PObject& n : hello["server"]["features"].asArray())
        announced = announced || n.asString() == "batch_upload";
    EXPECT_TRUE(announced);

    constexpr size_t kMaxFiles = 256;
    constexpr uint64_t kMaxBytes = uint64_t{8} << 20;
    const std::string half(kMaxBytes / 2, 'h');
    struct Case {
        const char* what;
        size_t files;        // small files
        size_t halves;       // files of half the byte bound each
        bool one_byte_more;  // one more file of one byte
        uint32_t code;       // 0: accepted
    } cases[] = {
        {"no file at all", 0, 0, false, SPROTO_ERR_VERSION},
        {"one file past the count", kMaxFiles + 1, 0, false, SPROTO_ERR_VERSION},
        {"one byte past the bytes", 0, 2, true, SPROTO_ERR_VERSION},
        {"exactly the bytes", 0, 2, false, 0},
        {"exactly the count", kMaxFiles, 0, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<PObject> items;
        std::vector<std::string> paths;
        for (size_t i = 0; i < k.files; ++i)
            paths.push_back("/count/" + std::string(k.what).substr(0, 5) + std::to_string(i));
        for (const std::string& p : paths)
            items.push_back(BatchItem(client, p, p, 0));
        for (size_t i = 0; i < k.halves; ++i) {
            paths.push_back("/bytes/" + std::string(k.what).substr(0, 5) + std::to_string(i));
            items.push_back(BatchItem(client, paths.back(), half, 0));
        }
        if (k.one_byte_more) {
            paths.push_back("/bytes/one more");
            items.push_back(BatchItem(client, paths.back(), "1", 0));
        }
        const PObject r = SendBatch(client, items);
        EXPECT_EQ(ErrorCode(r), k.code) << r.toString().c_str_utf8();
        for (const std::string& p : paths)
            EXPECT_EQ(InTree(*server, p), k.code == 0) << p;
        if (k.code == 0) {
            ASSERT_EQ(r["results"].asArray().size(), paths.size());
            for (const PObject& one : r["results"].asArray())
                EXPECT_EQ(ErrorCode(one), 0u) << one.toString().c_str_utf8();
        }
        EXPECT_TRUE(Staged(*server).empty());
    }

    // Turned off, the request is an unknown action, answered exactly as one.
    auto off = NewServer("disable_features = batch_upload");
    ASSERT_TRUE(off->Start());
    TestClient c;
    ASSERT_EQ(c.OpenAndLogin(off->port()), 0);
    const PObject refused = SendBatch(c, {BatchItem(c, "/x", "x", 0)});
    PObject unknown;
    ASSERT_EQ(c.Exchange(SCMD_EVT_RECV_4, c.Request("no_such_action"), &unknown), 0);
    EXPECT_EQ(ErrorCode(refused), SPROTO_ERR_VERSION);
    EXPECT_EQ(EncodeMessage(refused), EncodeMessage(unknown));
    EXPECT_FALSE(InTree(*off, "/x"));
    EXPECT_TRUE(Staged(*off).empty());
}

// A failed sync of a group's data (the test fault on the first group since start) fails every
// file of the group and places none, whichever way the server syncs; the same files commit
// once the disk works again.
TEST_P(BatchUploadTest, AFailedSyncOfTheGroupPlacesNoFile) {
    for (const char* mode : {"syncfs", "files"}) {
        SCOPED_TRACE(mode);
        Boot(std::string("test_fail_commit_sync = 1\ncommit_sync = ") + mode);
        std::vector<PObject> items;
        std::vector<std::string> paths;
        for (int i = 0; i < 8; ++i) {
            paths.push_back("/g" + std::to_string(i % 3) + "/f" + std::to_string(i));
            items.push_back(BatchItem(client, paths.back(), "content " + paths.back(), 0));
        }
        PObject r = SendBatch(client, items);
        ASSERT_EQ(r["results"].asArray().size(), items.size()) << r.toString().c_str_utf8();
        for (size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(ErrorCode(r["results"][i]), SPROTO_ERR_UPLOAD) << paths[i];
            EXPECT_FALSE(InTree(*server, paths[i])) << paths[i];
        }
        EXPECT_TRUE(ListedFiles(client).empty());
        EXPECT_TRUE(Staged(*server).empty());
        EXPECT_EQ(server->CountIntents(), 0);

        r = SendBatch(client, items);
        ASSERT_EQ(r["results"].asArray().size(), items.size()) << r.toString().c_str_utf8();
        for (size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(ErrorCode(r["results"][i]), 0u) << paths[i];
            EXPECT_EQ(ReadFile(server->root() + "/views/1" + paths[i]), "content " + paths[i]);
        }
        EXPECT_EQ(ListedFiles(client).size(), paths.size());
        client.Close();
    }
}

// A server killed during a stream of batches from two clients: after the restart every path
// holds nothing or exactly its file's bytes with an entry naming them, every answered file is
// there, and no intent or staged file is left. Both ways of syncing.
TEST_P(BatchUploadTest, KillDuringBatchesLeavesEachFileWholeOrAbsent) {
    for (const char* mode : {"syncfs", "files"}) {
        SCOPED_TRACE(mode);
        // The slow disk spreads each batch's work, so that the kill meets batches at
        // different steps.
        Boot(std::string("test_slow_disk_ms = 5\ncommit_sync = ") + mode);
        constexpr int kClients = 2, kBatches = 6, kEach = 10;
        auto path_of = [](int c, int b, int i) {
            return "/k" + std::to_string(i % 3) + "/c" + std::to_string(c) + "-" +
                   std::to_string(b) + "-" + std::to_string(i);
        };
        auto content_of = [](const std::string& path) {
            return path + std::string(2000 + path.size(), path.back());
        };
        std::mutex m;
        std::set<std::string> answered;
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                TestClient tc;
                if (tc.OpenAndLogin(server->port()) != 0)
                    return;
                for (int b = 0; b < kBatches; ++b) {
                    std::vector<PObject> items;
                    for (int i = 0; i < kEach; ++i)
                        items.push_back(
                            BatchItem(tc, path_of(c, b, i), content_of(path_of(c, b, i)), 0));
                    const PObject r = SendBatch(tc, items);
                    if (r.hasMember("transport_failed"))
                        return;  // the kill
                    std::lock_guard<std::mutex> lock(m);
                    for (int i = 0; i < kEach; ++i)
                        if (ErrorCode(r["results"][i]) == 0 && r["results"][i].hasMember("sync_id"))
                            answered.insert(path_of(c, b, i));
                }
            });
        }
        // Kill once some batch has placed a file of its third round: earlier ones are
        // answered, later ones on their way.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool placed = false;
        while (!placed && std::chrono::steady_clock::now() < deadline) {
            for (int c = 0; c < kClients && !placed; ++c)
                for (int i = 0; i < kEach && !placed; ++i)
                    placed = InTree(*server, path_of(c, 2, i));
            if (!placed)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        server->Kill();
        for (auto& t : clients)
            t.join();
        ASSERT_TRUE(placed) << "no batch reached its third round";

        ASSERT_TRUE(server->Start());
        TestClient after;
        ASSERT_EQ(after.OpenAndLogin(server->port()), 0);
        const std::map<std::string, std::string> listed = ListedFiles(after);
        int present = 0;
        for (int c = 0; c < kClients; ++c) {
            for (int b = 0; b < kBatches; ++b) {
                for (int i = 0; i < kEach; ++i) {
                    const std::string path = path_of(c, b, i);
                    SCOPED_TRACE(path);
                    const bool in_tree = InTree(*server, path);
                    EXPECT_EQ(in_tree, listed.count(path) == 1);
                    if (answered.count(path)) {
                        EXPECT_TRUE(in_tree) << "answered, then lost";
                    }
                    if (!in_tree)
                        continue;
                    ++present;
                    EXPECT_EQ(ReadFile(server->root() + "/views/1" + path), content_of(path));
                    if (listed.count(path) == 1) {
                        EXPECT_EQ(listed.at(path), Md4Hex(content_of(path)));
                    }
                }
            }
        }
        EXPECT_GE(present, kEach * 2);
        EXPECT_FALSE(answered.empty());
        EXPECT_TRUE(Staged(*server).empty());
        EXPECT_EQ(server->CountIntents(), 0);
        after.Close();
        client.Close();
    }
}

}  // namespace
