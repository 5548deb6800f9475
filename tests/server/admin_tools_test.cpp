// `corvane-server export` (a view, a folder of it or one file, as a plain directory, checked
// against the recorded hashes) and `corvane-server migrate` (a single-machine store's
// metadata into PostgreSQL, after which a server on it goes on where the single one stopped).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "server/meta_db.h"
#include "server/meta_pg.h"
#include "server_fixture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Runs `corvane-server --root ROOT --config CONFIG ARGS`; its exit code, standard output in
// `out`.
int Admin(const ServerProcess& s, const std::string& args, std::string* out = nullptr) {
    const std::string cmd = std::string(CORVANE_SERVER_BIN) + " --root '" + s.root() +
                            "' --config '" + s.config() + "' " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    const int status = pclose(p);
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every file below `dir` (relative path -> bytes) and every folder (-> "<dir>").
std::map<std::string, std::string> Listing(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = "/" + fs::relative(e.path(), dir).string();
        out[rel] = e.is_directory() ? "<dir>" : ReadFile(e.path().string());
    }
    return out;
}

class AdminToolsTest : public ServerFixture {};

TEST_P(AdminToolsTest, ExportWritesWhatTheMetadataRecords) {
    Boot();
    const std::string binary("bin\0ary\n", 8);
    const uint64_t first = client.Upload("/docs/a.txt", "first", 0)["sync_id"].asUInt64();
    const uint64_t a = client.Upload("/docs/a.txt", "second", first)["sync_id"].asUInt64();
    ASSERT_GT(a, first);
    ASSERT_FALSE(client.Upload("/docs/a.txt", "edited", a, 1, 1700000000).hasMember("error"));
    ASSERT_FALSE(client.Upload("/docs/sub/b.bin", binary, 0).hasMember("error"));
    ASSERT_FALSE(client.Upload("/top.txt", "top", 0).hasMember("error"));
    const PObject gone = client.Upload("/gone.txt", "removed", 0);
    const uint64_t g = gone["sync_id"].asUInt64();
    ASSERT_FALSE(client.Remove("/gone.txt", g, g).hasMember("error"));
    TempDir out;

    // The whole view, a folder, one file: exactly the live items, with their bytes.
    struct Case {
        const char* path;  // "" = the whole view
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"",
         {{"/docs", "<dir>"},
          {"/docs/a.txt", "edited"},
          {"/docs/sub", "<dir>"},
          {"/docs/sub/b.bin", binary},
          {"/top.txt", "top"}}},
        {"/docs", {{"/a.txt", "edited"}, {"/sub", "<dir>"}, {"/sub/b.bin", binary}}},
        {"/docs/a.txt", {{"/a.txt", "edited"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string target = out.File("export-" + std::to_string(n++));
        EXPECT_EQ(Admin(*server, "export 1 " + target + " " + c.path), 0) << c.path;
        EXPECT_EQ(Listing(target), c.expected) << c.path;
    }
    struct stat st;
    ASSERT_EQ(stat(out.File("export-2/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000) << "the recorded modification time";

    // Refused: a target that holds files (left as it was), a path the view does not have.
    fs::create_directories(out.File("busy"));
    WriteFile(out.File("busy/mine.txt"), "the user's own");
    EXPECT_EQ(Admin(*server, "export 1 " + out.File("busy")), 1);
    EXPECT_EQ(Listing(out.File("busy")),
              (std::map<std::string, std::string>{{"/mine.txt", "the user's own"}}));
    EXPECT_EQ(Admin(*server, "export 1 " + out.File("none") + " /gone.txt"), 1);
    EXPECT_EQ(Admin(*server, "export 9 " + out.File("none")), 1);

    // Bytes in the tree that differ from the record are not exported; the rest is.
    WriteFile(server->root() + "/views/1/top.txt", "tampered");
    const std::string target = out.File("checked");
    EXPECT_EQ(Admin(*server, "export 1 " + target), 1);
    const std::map<std::string, std::string> got = Listing(target);
    EXPECT_EQ(got.count("/top.txt"), 0u);
    EXPECT_EQ(got.at("/docs/a.txt"), "edited");
    EXPECT_EQ(got.size(), 4u) << "no temporary file is left behind";
}

CORVANE_ON_EVERY_STORE(AdminToolsTest);

// Records of a pull from 0 that a client compares: path, sync id, removed, hash.
using Records = std::vector<std::tuple<std::string, uint64_t, bool, std::string>>;
Records PullAll(TestClient& c) {
    Records out;
    const PObject r = c.Pull("/", 0);
    const PObject& list = r["event_list"];
    for (size_t i = 0; i < list.asArray().size(); ++i)
        out.emplace_back(list[i]["path"].asString().c_str_utf8(), list[i]["sync_id"].asUInt64(),
                         list[i]["is_removed"].asBool(),
                         list[i].hasMember("file")
                             ? std::string(list[i]["file"]["hash"].asString().c_str_utf8())
                             : std::string());
    return out;
}

bool SameDump(const MetaDump& x, const MetaDump& y, std::string* why) {
    if (x.views.size() != y.views.size() || x.entries.size() != y.entries.size() ||
        x.contents.size() != y.contents.size() || x.versions.size() != y.versions.size()) {
        *why = "row counts differ";
        return false;
    }
    for (size_t i = 0; i < x.views.size(); ++i) {
        if (x.views[i].view_id != y.views[i].view_id || x.views[i].counter != y.views[i].counter)
            *why = "view " + std::to_string(i);
    }
    for (size_t i = 0; i < x.entries.size(); ++i) {
        const EntryRow& a = x.entries[i].row;
        const EntryRow& b = y.entries[i].row;
        if (x.entries[i].view_id != y.entries[i].view_id || a.path != b.path ||
            a.is_dir != b.is_dir || a.removed != b.removed || a.sync_id != b.sync_id ||
            a.max_id != b.max_id || a.size != b.size || a.hash != b.hash || a.mtime != b.mtime ||
            a.file_id != b.file_id || a.removed_at != b.removed_at)
            *why = "entry " + a.path;
    }
    for (size_t i = 0; i < x.contents.size(); ++i) {
        if (x.contents[i].file_id != y.contents[i].file_id ||
            x.contents[i].key.hash != y.contents[i].key.hash ||
            x.contents[i].key.size != y.contents[i].key.size)
            *why = "content " + std::to_string(i);
    }
    for (size_t i = 0; i < x.versions.size(); ++i) {
        const MetaDump::Version& a = x.versions[i];
        const MetaDump::Version& b = y.versions[i];
        if (a.view_id != b.view_id || a.path != b.path || a.sync_id != b.sync_id ||
            a.removed != b.removed || a.key.hash != b.key.hash || a.key.size != b.key.size)
            *why = "version " + a.path + "@" + std::to_string(a.sync_id);
    }
    if (x.history.size() != y.history.size() || x.trash.size() != y.trash.size()) {
        *why = "history or trash counts differ";
        return false;
    }
    for (size_t i = 0; i < x.history.size(); ++i) {
        const HistoryRow& a = x.history[i];
        const HistoryRow& b = y.history[i];
        if (a.view_id != b.view_id || a.path != b.path || a.sync_id != b.sync_id ||
            a.hash != b.hash || a.size != b.size || a.mtime != b.mtime || a.time != b.time ||
            a.origin != b.origin)
            *why = "history " + a.path + "@" + std::to_string(a.sync_id);
    }
    for (size_t i = 0; i < x.trash.size(); ++i) {
        const TrashRow& a = x.trash[i];
        const TrashRow& b = y.trash[i];
        if (a.id != b.id || a.view_id != b.view_id || a.path != b.path || a.name != b.name ||
            a.is_dir != b.is_dir || a.size != b.size || a.time != b.time || a.sync_id != b.sync_id)
            *why = "trash item " + std::to_string(a.id);
    }
    return why->empty();
}

TEST(MigrateTest, SingleMachineStoreMovesIntoPostgresql) {
    // The single server: files, a history of edits, a removed folder, an admin's login token.
    ServerProcess single;
    ASSERT_TRUE(single.Start());
    std::string bob;
    ASSERT_EQ(Admin(single, "token add --views 1 --label bob", &bob), 0);
    bob = bob.substr(0, bob.find('\n'));
    Records before;
    uint64_t newest = 0;
    {
        TestClient c;
        ASSERT_EQ(c.OpenAndLogin(single.port()), 0);
        uint64_t id = 0;
        for (const char* text : {"v1", "v2", "v3"})
            id = c.Upload("/notes.txt", text, id)["sync_id"].asUInt64();
        ASSERT_GT(id, 0u);
        ASSERT_FALSE(c.Upload("/dir/b.txt", "in dir", 0).hasMember("error"));
        const uint64_t d = c.Upload("/dir/c.txt", "also", 0)["sync_id"].asUInt64();
        ASSERT_FALSE(c.Remove("/dir", d, d).hasMember("error"));
        ASSERT_FALSE(c.Upload("/same.txt", "v1", 0).hasMember("error"));  // content shared
        before = PullAll(c);
        for (const auto& r : before)
            newest = std::max(newest, std::get<1>(r));
    }
    ASSERT_EQ(single.Stop(), 0);

    // The cluster's first instance takes over the root; its metadata comes over by migrate.
    ServerProcess cluster("", "postgresql");
    ASSERT_FALSE(cluster.pg().empty());
    ASSERT_EQ(std::system(("cp -a '" + single.root() + "/.' '" + cluster.root() + "/'").c_str()),
              0);
    const std::string from = single.root() + "/meta.sqlite";
    std::string said;
    ASSERT_EQ(Admin(cluster, "migrate " + from, &said), 0);
    EXPECT_NE(said.find("migrated 2 views"), std::string::npos) << said;

    // The stores hold the same rows.
    MetaDB source;
    ASSERT_EQ(source.Open(from), 0);
    PgMetaStore target;
    std::string err;
    ASSERT_EQ(target.Open(cluster.pg(), "probe", 5000, &err), 0) << err;
    MetaDump x, y;
    ASSERT_EQ(source.Dump(&x), 0);
    ASSERT_EQ(target.Dump(&y), 0);
    EXPECT_GE(x.versions.size(), 6u);
    // The history of every upload and the removed folder's place in the trash come along.
    EXPECT_GE(x.history.size(), 6u);
    ASSERT_EQ(x.trash.size(), 1u);
    EXPECT_EQ(x.trash[0].path, "/dir");
    std::string why;
    EXPECT_TRUE(SameDump(x, y, &why)) << why;
    std::vector<HistoryRow> notes;
    ASSERT_EQ(target.ListHistory(1, "/notes.txt", &notes), 0);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].hash, Md4Hex("v3"));
    EXPECT_EQ(notes[2].hash, Md4Hex("v1"));
    std::vector<TrashRow> trash;
    ASSERT_EQ(target.ListTrash(1, "/", &trash), 0);
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash[0].id, x.trash[0].id);
    EXPECT_EQ(trash[0].name, x.trash[0].name);
    // Once is all: a store that holds views is no target (and stays as it was).
    EXPECT_EQ(Admin(cluster, "migrate " + from), 1);
    MetaDump z;
    ASSERT_EQ(target.Dump(&z), 0);
    EXPECT_TRUE(SameDump(x, z, &why)) << why;

    // A server on it goes on where the single one stopped.
    ASSERT_TRUE(cluster.Start());
    TestClient c;
    ASSERT_EQ(c.OpenAndLogin(cluster.port()), 0);
    EXPECT_EQ(PullAll(c), before);
    const PObject d = c.Download("/notes.txt", 0, c.GetToken());
    EXPECT_EQ(ReadFile(d["file"]["data"].asBinary().path.c_str_utf8()), "v3");
    // Its history and trash are the single server's: the versions are listed and the removed
    // folder comes back from its file in trash/; the next removal gets a new trash id.
    PObject req = c.Request("history_list");
    req["path"] = "/notes.txt";
    PObject reply;
    ASSERT_EQ(c.Exchange(SCMD_EVT_PULL, req, &reply), 0);
    ASSERT_EQ(reply["versions"].asArray().size(), 3u) << reply.toString().c_str_utf8();
    EXPECT_EQ(reply["versions"][2]["version"].asUInt64(), notes[2].sync_id);
    req = c.Request("trash_list");
    req["path"] = "/";
    ASSERT_EQ(c.Exchange(SCMD_EVT_PULL, req, &reply), 0);
    ASSERT_EQ(reply["items"].asArray().size(), 1u) << reply.toString().c_str_utf8();
    EXPECT_EQ(reply["items"][0]["id"].asUInt64(), static_cast<uint64_t>(x.trash[0].id));
    req = c.Request("trash_restore");
    req["id"] = static_cast<uint64_t>(x.trash[0].id);
    ASSERT_EQ(c.Exchange(SCMD_EVT_PULL, req, &reply), 0);
    ASSERT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
    EXPECT_EQ(std::string(reply["path"].asString().c_str_utf8()), "/dir");
    const PObject back = c.Download("/dir/b.txt", 0, c.GetToken());
    EXPECT_EQ(ReadFile(back["file"]["data"].asBinary().path.c_str_utf8()), "in dir");
    const uint64_t gone = c.Upload("/gone.txt", "bye", 0)["sync_id"].asUInt64();
    ASSERT_FALSE(c.Remove("/gone.txt", gone, gone).hasMember("error"));
    ASSERT_EQ(target.ListTrash(1, "/gone.txt", &trash), 0);
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_GT(trash[0].id, x.trash[0].id);
    EXPECT_GT(c.Upload("/after.txt", "new", 0)["sync_id"].asUInt64(), newest);
    TestClient b;
    ASSERT_EQ(b.Open(cluster.port()), 0);
    ASSERT_EQ(b.Login(bob.c_str(), 1, false, &reply), 0);
    EXPECT_FALSE(reply.hasMember("error")) << "the migrated login token";
}

TEST(MigrateTest, StoreWithoutHistoryTablesDumpsNone) {
    // A store from before the history: its tables were never made, and a dump of it still
    // holds the rest and imports into a new store.
    TempDir dir;
    const std::string from = dir.path() + "/old.sqlite";
    MetaDump x;
    {
        MetaDB old;
        ASSERT_EQ(old.Open(from), 0);
        ASSERT_EQ(old.EnsureView(1), 0);
        ChangeRequest add;
        add.view_id = 1;
        add.path = "/a.txt";
        add.size = 3;
        add.hash = Md4Hex("abc");
        ChangeResult res;
        ASSERT_EQ(old.ApplyChange(add, &res), 0);
        ASSERT_EQ(old.Dump(&x), 0);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(from.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                 "('history', 'trash')",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 0) << "the dump made the tables in its source";
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ(x.entries.size(), 2u);
    EXPECT_TRUE(x.history.empty());
    EXPECT_TRUE(x.trash.empty());

    MetaDB fresh;
    ASSERT_EQ(fresh.Open(dir.path() + "/new.sqlite"), 0);
    ASSERT_EQ(fresh.Import(x), 0);
    EntryRow a;
    EXPECT_EQ(fresh.GetEntry(1, "/a.txt", &a), 1);
    std::vector<TrashRow> trash;
    EXPECT_EQ(fresh.ListTrash(1, "/", &trash), 0);
    EXPECT_TRUE(trash.empty());
}

}  // namespace
