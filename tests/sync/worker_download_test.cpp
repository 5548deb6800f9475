// Server changes brought down by a worker from the real server, with a second client playing
// another machine: new files and directories, whole and patched downloads, echo, a cut
// download resumed, conflicts, removals into the recycle bin and content taken back from it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "delta/file_reader.h"
#include "events/event_generator.h"
#include "sync/recycle_cleaner.h"
#include "worker_server_fixture.h"

namespace {

namespace fs = std::filesystem;
using Results = std::vector<int>;

uint32_t MtimeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return static_cast<uint32_t>(st.st_mtime);
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Files whose name carries `marker` in a directory (conflict copies).
std::vector<std::string> Named(const std::string& dir, const std::string& marker) {
    std::vector<std::string> out;
    for (const auto& ent : fs::directory_iterator(dir)) {
        std::string name = ent.path().filename().string();
        if (name.find(marker) != std::string::npos)
            out.push_back(ent.path().string());
    }
    return out;
}

class DownloadTest : public WorkerServerTest {
  protected:
    // What the puller does: the change records after the cursor become server events (the
    // session's echo dropped by the event generator), then the worker runs.
    Results PullAndRun(int max_passes = 30) {
        PObject reply = other.Pull("/", cursor);
        EXPECT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
        for (const PObject& rec : static_cast<const PObject&>(reply)["event_list"].asArray())
            PushEvent(s.Entry(), rec);
        cursor = static_cast<const PObject&>(reply)["next_sync_id"].asUInt64();
        return RunPasses(max_passes);
    }
    uint64_t OtherUpload(const std::string& path, const std::string& content, uint64_t base = 0,
                         uint32_t mtime = 1000000) {
        PObject reply = other.Upload(path, content, base, 1, mtime);
        EXPECT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
        return static_cast<const PObject&>(reply)["sync_id"].asUInt64();
    }
    std::string Bin() const { return s.Path("/.ObranvelWorkingDirectory/#KestRecycle"); }

    uint64_t cursor = 0;
};

TEST_F(DownloadTest, NewItemsComeDownAsOnTheServer) {
    const struct {
        const char* path;
        std::string content;
        uint32_t mtime;
    } files[] = {
        {"/new.txt", RandomBytes(3000, 11), 1500000001},
        {"/empty", "", 1500000002},
        {"/dir/inner.bin", RandomBytes(70000, 12), 1500000003},
        {"/\xc3\xbcn\xc3\xaf c\xc3\xb6"
         "d\xc3\xa9 name.txt",
         RandomBytes(500, 13), 1500000004},
    };
    for (const auto& f : files)
        OtherUpload(f.path, f.content, 0, f.mtime);
    EXPECT_EQ(PullAndRun(), Results(5, 0));  // "/dir" comes as an event of its own
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        EXPECT_TRUE(ReadFile(s.Path(f.path)) == f.content);
        EXPECT_EQ(MtimeOf(s.Path(f.path)), f.mtime);
        ClientFileEventInfo rec = Record(f.path);
        EXPECT_GT(rec.syncID, 0u);
        EXPECT_EQ(std::string(rec.fileCheckSum.c_str_utf8()), Md4Hex(f.content));
        EXPECT_EQ(rec.fileModTime, f.mtime);
    }
    EXPECT_TRUE(fs::is_directory(s.Path("/dir")));
    EXPECT_TRUE(Record("/dir").IsDir());
    // No body, partial or staged file is left behind.
    for (const auto& ent : fs::directory_iterator(s.Path("/.ObranvelWorkingDirectory")))
        EXPECT_EQ(ent.path().filename(), "#KestRecycle") << ent.path();

    // The daemon's own upload coming back as a server change transfers nothing.
    s.WriteLocal("/mine.bin", RandomBytes(200000, 14));
    ASSERT_EQ(Upload("/mine.bin"), Results{0});
    const size_t before = relay->Received();
    PullAndRun();
    EXPECT_LT(relay->Received() - before, 20000u);
}

TEST_F(DownloadTest, ChangedLargeFileComesAsAPatch) {
    std::string content = RandomBytes(2 << 20, 21);
    const uint64_t first = OtherUpload("/big.bin", content);
    ASSERT_EQ(PullAndRun(), Results{0});
    ASSERT_TRUE(ReadFile(s.Path("/big.bin")) == content);
    content.replace(700000, 64, std::string(64, 'z'));
    OtherUpload("/big.bin", content, first);
    const size_t before = relay->Received();
    EXPECT_EQ(PullAndRun(), Results{0});
    EXPECT_LT(relay->Received() - before, content.size() / 8);
    EXPECT_TRUE(ReadFile(s.Path("/big.bin")) == content);
    EXPECT_EQ(std::string(Record("/big.bin").fileCheckSum.c_str_utf8()), Md4Hex(content));
}

TEST_F(DownloadTest, BothSidesEditedKeepsBoth) {
    OtherUpload("/c.txt", "base version");
    ASSERT_EQ(PullAndRun(), Results{0});
    const uint64_t base = Record("/c.txt").syncID;
    s.WriteLocal("/c.txt", "my local edit");
    OtherUpload("/c.txt", "their server edit", base);
    for (int rc : PullAndRun())  // the download, then the upload of the conflict copy
        EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(s.Path("/c.txt")), "their server edit");
    std::vector<std::string> copies = Named(s.local, "_Conflict");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(ReadFile(copies[0]), "my local edit");

    // The same edit on both sides is no conflict.
    const uint64_t now = Record("/c.txt").syncID;
    s.WriteLocal("/c.txt", "agreed text");
    OtherUpload("/c.txt", "agreed text", now);
    PullAndRun();
    EXPECT_EQ(ReadFile(s.Path("/c.txt")), "agreed text");
    EXPECT_EQ(Named(s.local, "_Conflict").size(), 1u);
}

TEST_F(DownloadTest, RemovedFileIsRecycledTakenBackAndPurged) {
    const std::string content = RandomBytes(100000, 31);
    const uint64_t id = OtherUpload("/r.bin", content);
    ASSERT_EQ(PullAndRun(), Results{0});
    PObject removed = other.Remove("/r.bin", id, id);
    ASSERT_FALSE(removed.hasMember("error"));
    EXPECT_EQ(PullAndRun(), Results{0});
    EXPECT_FALSE(Exists(s.Path("/r.bin")));
    ASSERT_EQ(fs::directory_iterator(Bin())->path().empty(), false);
    EXPECT_GT(s.Entry().recycle_time, 0u);

    // The same content arriving again is taken from the bin: no body crosses the wire.
    OtherUpload("/again.bin", content);
    const size_t before = relay->Received();
    EXPECT_EQ(PullAndRun(), Results{0});
    EXPECT_TRUE(ReadFile(s.Path("/again.bin")) == content);
    EXPECT_LT(relay->Received() - before, 20000u);
    EXPECT_TRUE(fs::is_empty(Bin()));

    // Whatever is parked later is purged by the cleaner once it is old enough.
    const uint64_t again = Record("/again.bin").syncID;
    ASSERT_FALSE(other.Remove("/again.bin", again, again).hasMember("error"));
    PullAndRun();
    ASSERT_FALSE(fs::is_empty(Bin()));
    RecycleCleaner cleaner;
    const uint32_t later = static_cast<uint32_t>(time(nullptr)) + RecycleCleaner::kKeepSeconds + 5;
    cleaner.SetClock([later] { return later; });
    ASSERT_TRUE(cleaner.UpdateContext());
    EXPECT_TRUE(cleaner.Rotate());
    EXPECT_TRUE(fs::is_empty(Bin()));
}

TEST_F(DownloadTest, RemovedDirectoryKeepsWhatTheServerNeverHad) {
    const uint64_t a = OtherUpload("/d/a.txt", "synced a");
    OtherUpload("/d/sub/b.txt", "synced b");
    OtherUpload("/d/sub/skip.tmp", "black-listed");
    ASSERT_EQ(PullAndRun(), Results(5, 0));
    s.WriteLocal("/d/local-only.txt", "never uploaded");
    // The black list changed after skip.tmp was synced: it is no longer this machine's to
    // remove.
    ASSERT_EQ(
        s.Entry().black_list->Load(ustring(s.dir.Write(
            "black.filter", "[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext = \"tmp\"\n"))),
        0);
    const uint64_t dir_max = Record("/d").maxSyncID;
    ASSERT_GT(dir_max, a);
    ASSERT_FALSE(other.Remove("/d", Record("/d").syncID, dir_max).hasMember("error"));
    PullAndRun();
    EXPECT_EQ(ReadFile(s.Path("/d/local-only.txt")), "never uploaded");
    EXPECT_EQ(ReadFile(s.Path("/d/sub/skip.tmp")), "black-listed");
    // The unchanged synced files went to the recycle bin, not away.
    EXPECT_FALSE(Exists(s.Path("/d/a.txt")));
    EXPECT_FALSE(Exists(s.Path("/d/sub/b.txt")));
    ustring found;
    EXPECT_EQ(s.db->getFilePathByHashFromRecycle(ustring(Md4Hex("synced a")), "", found), 1);
    EXPECT_EQ(s.db->getFilePathByHashFromRecycle(ustring(Md4Hex("synced b")), "", found), 1);
    // The kept file goes up again as a local change.
    EXPECT_EQ(ReadFile(ServerPath("/d/local-only.txt")), "never uploaded");
}

TEST_F(DownloadTest, DirectoryReplacedByAFileKeepsALocalEdit) {
    OtherUpload("/t/x.txt", "x");
    ASSERT_EQ(PullAndRun(), Results(2, 0));
    s.WriteLocal("/t/x.txt", "edited locally");
    const ClientFileEventInfo dir = Record("/t");
    ASSERT_FALSE(other.Remove("/t", dir.syncID, dir.maxSyncID).hasMember("error"));
    OtherUpload("/t", "now a file");
    PullAndRun();
    EXPECT_EQ(ReadFile(s.Path("/t")), "now a file");
    std::vector<std::string> kept = Named(s.local, "_Conflict");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadFile(kept[0] + "/x.txt"), "edited locally");
}

// A server that drops the connection once, in the middle of the body it sends.
class DownloadCutTest : public DownloadTest {
  protected:
    void SetUp() override { StartServer("test_drop_after = 1500000\n"); }
};

// An upload of `content` built as a delta against `base_content`, so that its body stays
// below the drop limit while the file itself is above it.
PObject UploadAsDelta(TestClient& client, const std::string& path, const std::string& base_content,
                      const std::string& content, uint64_t base) {
    const std::string dir = client.scratch();
    const std::string basis = client.WriteTemp(base_content);
    const std::string next = client.WriteTemp(content);
    SimpleFileReader sig;
    sig.setFile(ustring(basis));
    sig.setSignature(ustring(dir + "/base.sig"));
    EXPECT_EQ(sig.readFile(), 0);
    SimpleFileReader delta;
    delta.setFile(ustring(next));
    delta.setDelta(ustring(dir + "/next.delta"), ustring(dir + "/base.sig"));
    EXPECT_EQ(delta.readFile(), 0);
    PObject req = client.Request("upload");
    req["sync_id"] = base;
    req["max_id"] = base;
    req["path"] = path.c_str();
    req["is_dir"] = false;
    req["common_attribute"]["mtime"] = 1000000u;
    req["file"]["size"] = static_cast<uint64_t>(content.size());
    req["file"]["hash"] = Md4Hex(content).c_str();
    req["file"]["refer"] = false;
    req["file"]["is_delta"] = true;
    PObject::binary_type bin;
    bin.path = ustring(dir + "/next.delta");
    bin.length = fs::file_size(dir + "/next.delta");
    req["file"]["data"] = bin;
    req["mtime"]["refer"] = false;
    req["mtime"]["mtime"] = 1000000u;
    req["mac_attribute"]["refer"] = true;
    req["exec_bit"]["refer"] = true;
    PObject reply;
    EXPECT_EQ(client.Exchange(SCMD_EVT_RECV_4, req, &reply), 0);
    return reply;
}

TEST_F(DownloadCutTest, CutDownloadResumesFromTheReceivedLength) {
    const std::string first = RandomBytes(1 << 20, 41);
    const std::string content = first + RandomBytes(1 << 20, 42);
    const uint64_t id = OtherUpload("/cut.bin", first);
    PObject reply = UploadAsDelta(other, "/cut.bin", first, content, id);
    ASSERT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();

    const size_t before = relay->Received();
    Results got = PullAndRun();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], -2);  // cut: the partial body is kept, nothing is put in place
    EXPECT_EQ(got[1], 0);
    EXPECT_TRUE(ReadFile(s.Path("/cut.bin")) == content);
    // The second attempt asked only for the rest.
    EXPECT_LT(relay->Received() - before, content.size() + content.size() / 4);
}

}  // namespace
