/*
 * Tests the directory watcher against a real temporary folder registered as session 51. Each test
 * starts a Detector on the fixture's own EventManager, changes files on disk, then drains the
 * manager through a Task worker, completing every event at once and keeping a text form of it in
 * `got`. Assertions compare those strings, such as "REMOVE /kdir dir" or "52:CREATE /moving dir".
 * A sentinel file write is used as a barrier: once its event arrives, every earlier kernel record
 * has been translated, so absences can be checked. The registry entries and both databases must
 * exist before the detector starts and are torn down only after it has stopped.
 */
#include "events/detector.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "core/registry.h"
#include "events/event_manager.h"
#include "store/file_event_db.h"
#include "store/file_status_db.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace {

// Events of this session print without a prefix in Describe; any other session's events get
// "<id>:" in front, e.g. "52:MODIFY /moving/sub/f".
constexpr uint64_t kSess = 51;

// Builds the string every test matches against: type, path, then " dir", then " rescan" or "
// expand", then " server". A directory create that expands becomes "CREATE /nd dir expand".
std::string Describe(const Event& e) {
    std::string s = e.m_type == Event::EV_REMOVE   ? "REMOVE "
                    : e.m_type == Event::EV_MODIFY ? "MODIFY "
                    : e.m_type == Event::EV_CREATE ? "CREATE "
                                                   : "OTHER ";
    s += e.m_path.c_str_utf8();
    if (e.IsDir()) {
        s += " dir";
    }
    // Rescan is checked first, so a rescan event never also shows " expand"; the overflow tests
    // rely on the exact text "CREATE / dir rescan".
    if ((e.m_mode & Event::F_RESCAN) != 0) {
        s += " rescan";
    } else if (e.IsExpand()) {
        s += " expand";
    }
    if (e.IsServer()) {
        s += " server";
    }
    if (e.m_sess_id != kSess) {
        s = std::to_string(e.m_sess_id) + ":" + s;
    }
    return s;
}

// The stream is a temporary, so the file is closed at the end of this statement; a file is
// reported once closed, which is what the tests wait for.
void WriteFile(const std::string& path, const std::string& text = "data") {
    std::ofstream(path) << text;
}

// A detector whose watch table is full after `limit` watches, as when the system's
// fs.inotify.max_user_watches is reached.
class LimitedDetector : public Detector {
  public:
    LimitedDetector(EventManager* mgr, int limit) : Detector(mgr), limit_(limit) {}
    // Stops and joins here, while limit_ and added_ still exist, so no running watch thread can
    // reach the override after they are gone.
    ~LimitedDetector() override {
        Stop();
        (void)Join();  // -1 when the test never ran it
    }

  protected:
    // Mimics a full system watch table: once `limit_` watches have succeeded, every further add
    // fails with ENOSPC, like inotify_add_watch does at max_user_watches.
    int AddOneWatch(int fd, const char* path, uint32_t mask) override {
        if (added_ >= limit_) {
            errno = ENOSPC;
            return -1;
        }
        // Only successful watches count toward the limit; a real failure from the base class
        // leaves added_ unchanged.
        const int wd = Detector::AddOneWatch(fd, path, mask);
        if (wd >= 0) {
            ++added_;
        }
        return wd;
    }

  private:
    int limit_;
    int added_ = 0;
};

class DetectorTest : public ::testing::Test {
  protected:
    // `root` is the watched session folder; `outside` is a sibling used to move items in and out
    // of the session.
    void SetUp() override {
        root = dir.path() + "/root";
        outside = dir.path() + "/outside";
        fs::create_directories(root);
        fs::create_directories(outside);
        ASSERT_EQ(FileStatusDB::initialize(ustring(dir.path() + "/fstat.db")), 0);
        ASSERT_EQ(db.initialize(ustring(dir.path() + "/event-db.sqlite")), 0);
        Registry::Entry entry;
        entry.sess_id = kSess;
        entry.local_path = ustring(root);
        // The no-op deleter keeps the registry's shared_ptr from deleting `db`, which is a fixture
        // member destroyed with the fixture.
        entry.event_db = std::shared_ptr<FileEventDB>(&db, [](FileEventDB*) {});
        Registry::getInstance().Set(entry);
    }
    // The detector is stopped before the registry entries and databases go away, since its thread
    // may still look them up. Session 52 is removed as well because one test registers it.
    void TearDown() override {
        if (det) {
            det->Stop();
            (void)det->Join();  // -1 when the test never ran it
            det.reset();
        }
        Registry::getInstance().Remove(kSess);
        Registry::getInstance().Remove(52);
        db.destroy();
        FileStatusDB::destroy();
    }

    // Tests that must change the disk between AddWatch and Run do those two steps themselves
    // instead of calling this.
    void Start(std::unique_ptr<Detector> d = nullptr) {
        det = d ? std::move(d) : std::make_unique<Detector>(&mgr);
        ASSERT_EQ(det->AddWatch(ustring(root), kSess), 0);
        ASSERT_EQ(det->Run(), 0);
    }

    // Seeds the event database as if the item were already synced; removals are only reported for
    // items recorded like this.
    void Known(const char* path, bool is_dir) {
        ClientFileEventInfo info;
        info.path = path;
        info.syncID = 1;
        info.isExist = 1;
        info.fileType = is_dir ? 1 : 0;
        ASSERT_EQ(db.setEventInfo(info), 0);
    }

    // Takes every ready event (completing it at once) until `want` shows up or 10 s pass.
    bool WaitFor(const std::string& want) {
        return WaitUntil(
            [&] {
                auto seen = [&] { return std::find(got.begin(), got.end(), want) != got.end(); };
                Event e;
                // At most 1000 events per poll; pulling stops as soon as `want` is in `got`. Since
                // `got` keeps earlier events, tests clear it before waiting for the same string
                // again.
                for (int i = 0; i < 1000 && !seen() && mgr.PullEvent(&worker, e) == 0; ++i) {
                    got.push_back(Describe(e));
                    EXPECT_EQ(mgr.DoneEvent(&worker, e), 0);
                }
                return seen();
            },
            std::chrono::seconds(10));
    }

    // A change after everything before it: once its event arrives, every earlier record has
    // been translated.
    void Sentinel() {
        // A fresh name each call ("/sentinel0", "/sentinel1", ...), so an earlier sentinel's event
        // can never satisfy a later wait.
        const std::string name = "/sentinel" + std::to_string(sentinels++);
        WriteFile(root + name);
        ASSERT_TRUE(WaitFor("MODIFY " + name)) << Got();
    }

    bool Has(const std::string& s) const {
        return std::find(got.begin(), got.end(), s) != got.end();
    }
    size_t Count(const std::string& s) const { return std::count(got.begin(), got.end(), s); }
    // Returns got.size() when the string is absent, so a missing item compares as coming last.
    size_t IndexOf(const std::string& s) const {
        return std::find(got.begin(), got.end(), s) - got.begin();
    }
    std::string Got() const {
        std::string all;
        for (const auto& s : got) {
            all += "[" + s + "] ";
        }
        return all;
    }

    TempDir dir;
    std::string root;
    std::string outside;
    FileEventDB db;
    EventManager mgr;
    Task worker;
    std::unique_ptr<Detector> det;
    std::vector<std::string> got;
    int sentinels = 0;
};

TEST_F(DetectorTest, AddWatchMakesWorkingDirectoryAndRejectsNonDirectories) {
    Detector d(&mgr);
    // A missing path and a plain file are both refused with -1; only the real directory is
    // accepted.
    EXPECT_EQ(d.AddWatch(ustring(root + "/missing"), 1), -1);
    WriteFile(root + "/plain");
    EXPECT_EQ(d.AddWatch(ustring(root + "/plain"), 1), -1);
    ASSERT_EQ(d.AddWatch(ustring(root), kSess), 0);
    EXPECT_TRUE(fs::is_directory(root + "/.ObranvelWorkingDirectory/#KestRecycle"));
    const size_t watches = d.WatchCount();
    EXPECT_EQ(watches, 2u);  // the root and the working directory
    d.RemoveWatch(kSess);
    EXPECT_EQ(d.WatchCount(), 0u);
}

TEST_F(DetectorTest, NewFileAndModification) {
    Start();
    WriteFile(root + "/a.txt");
    ASSERT_TRUE(WaitFor("MODIFY /a.txt")) << Got();
    WriteFile(root + "/a.txt", "more");
    got.clear();
    ASSERT_TRUE(WaitFor("MODIFY /a.txt")) << Got();
    // Only the mode changes here, no content, yet a MODIFY is still expected.
    ASSERT_EQ(chmod((root + "/a.txt").c_str(), 0700), 0);  // attributes: a modification
    got.clear();
    ASSERT_TRUE(WaitFor("MODIFY /a.txt")) << Got();
}

TEST_F(DetectorTest, FileBeingWrittenIsReportedOnceClosed) {
    Start();
    const std::string path = root + "/big.bin";
    // Kept open across the writes so the watcher sees 500 bytes written with no close.
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(write(fd, "0123456789", 10), 10);
    }
    Sentinel();  // every write so far has been seen by the watcher
    EXPECT_FALSE(Has("MODIFY /big.bin")) << Got();
    EXPECT_FALSE(Has("CREATE /big.bin")) << Got();
    close(fd);
    ASSERT_TRUE(WaitFor("MODIFY /big.bin")) << Got();
    EXPECT_EQ(Count("MODIFY /big.bin"), 1u);
}

TEST_F(DetectorTest, DeleteReportedOnlyForKnownItems) {
    Known("/known.txt", false);
    Known("/kdir", true);
    WriteFile(root + "/known.txt");
    WriteFile(root + "/unknown.txt");
    fs::create_directories(root + "/kdir");
    // Items are created before Start, so only their removals happen while watched.
    Start();
    fs::remove(root + "/unknown.txt");
    fs::remove(root + "/known.txt");
    fs::remove(root + "/kdir");
    ASSERT_TRUE(WaitFor("REMOVE /known.txt")) << Got();
    ASSERT_TRUE(WaitFor("REMOVE /kdir dir")) << Got();
    Sentinel();
    EXPECT_FALSE(Has("REMOVE /unknown.txt")) << Got();
}

TEST_F(DetectorTest, RenameWithinFolderIsRemoveThenCreate) {
    WriteFile(root + "/a.txt");
    Start();
    fs::rename(root + "/a.txt", root + "/b.txt");
    ASSERT_TRUE(WaitFor("CREATE /b.txt")) << Got();
    ASSERT_TRUE(Has("REMOVE /a.txt")) << Got();
    EXPECT_LT(IndexOf("REMOVE /a.txt"), IndexOf("CREATE /b.txt"));
}

TEST_F(DetectorTest, RenamedAwayItemGoneBeforeItsRecordsAreReadIsRemoved) {
    // Renamed, then the new name removed, before the watcher reads either record: the new
    // name was never synced, yet the old one must still be removed.
    Known("/a.txt", false);
    Known("/d", true);
    WriteFile(root + "/a.txt");
    fs::create_directories(root + "/d");
    // The watch is added but Run is delayed, so rename and removal records pile up in the kernel
    // queue and are read together.
    det = std::make_unique<Detector>(&mgr);
    ASSERT_EQ(det->AddWatch(ustring(root), kSess), 0);
    fs::rename(root + "/a.txt", root + "/b.txt");
    fs::remove(root + "/b.txt");
    fs::rename(root + "/d", root + "/e");
    fs::remove(root + "/e");
    ASSERT_EQ(det->Run(), 0);
    Sentinel();
    EXPECT_TRUE(WaitFor("REMOVE /a.txt")) << Got();
    EXPECT_TRUE(WaitFor("REMOVE /d dir")) << Got();  // directories go out after files
    EXPECT_FALSE(Has("CREATE /b.txt")) << Got();
    EXPECT_FALSE(Has("CREATE /e dir")) << Got();
}

TEST_F(DetectorTest, DirectoryRenameKeepsWatchingUnderNewName) {
    fs::create_directories(root + "/old/sub");
    Start();
    // Expected: remove of the old name, create of the new one, then an expand of it, and files in
    // the moved subtree stay watched.
    fs::rename(root + "/old", root + "/new");
    ASSERT_TRUE(WaitFor("CREATE /new dir")) << Got();
    ASSERT_TRUE(WaitFor("CREATE /new dir expand")) << Got();
    EXPECT_TRUE(Has("REMOVE /old dir")) << Got();
    WriteFile(root + "/new/sub/f");
    ASSERT_TRUE(WaitFor("MODIFY /new/sub/f")) << Got();
}

TEST_F(DetectorTest, MoveInFromOutsideIsCreate) {
    WriteFile(outside + "/in.txt");
    fs::create_directories(outside + "/indir/deep");
    WriteFile(outside + "/indir/deep/x");
    Start();
    fs::rename(outside + "/in.txt", root + "/in.txt");
    fs::rename(outside + "/indir", root + "/indir");
    ASSERT_TRUE(WaitFor("CREATE /in.txt")) << Got();
    ASSERT_TRUE(WaitFor("CREATE /indir dir")) << Got();
    ASSERT_TRUE(WaitFor("CREATE /indir dir expand")) << Got();
    // The moved-in tree is watched from now on.
    WriteFile(root + "/indir/deep/y");
    ASSERT_TRUE(WaitFor("MODIFY /indir/deep/y")) << Got();
}

TEST_F(DetectorTest, MoveOutToOutsideIsRemoval) {
    Known("/out.txt", false);
    Known("/outdir", true);
    WriteFile(root + "/out.txt");
    WriteFile(root + "/stranger.txt");
    fs::create_directories(root + "/outdir");
    Start();
    fs::rename(root + "/out.txt", outside + "/out.txt");
    fs::rename(root + "/stranger.txt", outside + "/stranger.txt");
    fs::rename(root + "/outdir", outside + "/outdir");
    ASSERT_TRUE(WaitFor("REMOVE /out.txt")) << Got();
    ASSERT_TRUE(WaitFor("REMOVE /outdir dir")) << Got();
    // Changes in the directory's new place outside are not the session's business.
    WriteFile(outside + "/outdir/later");
    Sentinel();
    EXPECT_FALSE(Has("REMOVE /stranger.txt")) << Got();
    EXPECT_FALSE(Has("MODIFY /outdir/later")) << Got();
}

// Both sessions share one event database; the folder must leave session 51 as a removal and enter
// session 52 as a create.
TEST_F(DetectorTest, DirectoryMovedToAnotherSessionChangesHands) {
    const std::string root2 = dir.path() + "/root2";
    fs::create_directories(root2);
    Registry::Entry second;
    second.sess_id = 52;
    second.local_path = ustring(root2);
    second.event_db = std::shared_ptr<FileEventDB>(&db, [](FileEventDB*) {});
    Registry::getInstance().Set(second);
    Known("/moving", true);
    fs::create_directories(root + "/moving/sub");
    Start();
    ASSERT_EQ(det->AddWatch(ustring(root2), 52), 0);
    fs::rename(root + "/moving", root2 + "/moving");
    ASSERT_TRUE(WaitFor("REMOVE /moving dir")) << Got();
    ASSERT_TRUE(WaitFor("52:CREATE /moving dir")) << Got();
    WriteFile(root2 + "/moving/sub/f");
    ASSERT_TRUE(WaitFor("52:MODIFY /moving/sub/f")) << Got();
}

TEST_F(DetectorTest, NewDirectoryWithContentIsCreateAndExpand) {
    Start();
    fs::create_directories(root + "/nd/a/b");
    WriteFile(root + "/nd/a/b/file");
    ASSERT_TRUE(WaitFor("CREATE /nd dir")) << Got();
    ASSERT_TRUE(WaitFor("CREATE /nd dir expand")) << Got();
    // The deeper directories may still be on their way to a watch: a file written before its
    // directory is watched is the business of that directory's expand, not of a record. Once
    // the root, the working directory and the three new ones are watched, a record must come.
    ASSERT_TRUE(WaitUntil([&] { return det->WatchCount() == 5; }, std::chrono::seconds(10)))
        << det->WatchCount() << " watches; " << Got();
    WriteFile(root + "/nd/a/b/second");
    ASSERT_TRUE(WaitFor("MODIFY /nd/a/b/second")) << Got();
}

TEST_F(DetectorTest, TouchingDirectoryYieldsNothing) {
    fs::create_directories(root + "/d");
    Start();
    // A mode change on a directory must produce no event at all for it.
    ASSERT_EQ(chmod((root + "/d").c_str(), 0700), 0);
    Sentinel();
    for (const auto& s : got) {
        EXPECT_EQ(s.find("/d "), std::string::npos) << s;
        EXPECT_NE(s, "MODIFY /d dir");
    }
}

// Writes inside the working directory must never become events, and its recycle folder is
// recreated when deleted.
TEST_F(DetectorTest, WorkingDirectoryIsIgnoredAndKeptInPlace) {
    Start();
    const std::string working = root + "/.ObranvelWorkingDirectory";
    WriteFile(working + "/tmpfile");
    WriteFile(working + "/#KestRecycle/recycled");
    fs::remove_all(working + "/#KestRecycle");
    Sentinel();
    for (const auto& s : got) {
        EXPECT_EQ(s.find("ObranvelWorkingDirectory"), std::string::npos) << s;
    }
    EXPECT_TRUE(WaitUntil([&] { return fs::is_directory(working + "/#KestRecycle"); },
                          std::chrono::seconds(10)));

    // Taken away as a whole (a rename is atomic; a recursive delete would race with the
    // recreation of the recycle folder it triggers).
    fs::rename(working, outside + "/old-working");
    EXPECT_TRUE(WaitUntil([&] { return fs::is_directory(working + "/#KestRecycle"); },
                          std::chrono::seconds(10)));
    // The moved-away copy is no longer watched: the root and the new working directory are.
    Sentinel();
    // Two watches: the root and the recreated working directory, none for the moved-away copy.
    EXPECT_EQ(det->WatchCount(), 2u);
    // The new one is watched: removing its recycle folder brings it back too.
    Sentinel();
    fs::remove_all(working + "/#KestRecycle");
    EXPECT_TRUE(WaitUntil([&] { return fs::is_directory(working + "/#KestRecycle"); },
                          std::chrono::seconds(10)));
    Sentinel();
    for (const auto& s : got) {
        EXPECT_EQ(s.find("ObranvelWorkingDirectory"), std::string::npos) << s;
    }
}

// Uses the kernel's own queue limit; skipped when it cannot be read or exceeds 200000, to keep the
// file count bounded.
TEST_F(DetectorTest, QueueOverflowLeadsToOneRescan) {
    long queued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    if (queued <= 0 || queued > 200000) {
        GTEST_SKIP() << "inotify queue size " << queued;
    }
    fs::create_directories(root + "/many");
    Start();
    // With the reader joined, no one drains the kernel queue while it fills.
    det->Stop();  // nobody reads the queue while it fills up
    ASSERT_EQ(det->Join(), 0);
    // Each new file queues a create and a close record.
    for (long i = 0; i < queued / 2 + 64; ++i) {
        const int fd = open((root + "/many/f" + std::to_string(i)).c_str(),
                            O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // Reading restarts after the overflow; the detector must report it as a single rescan of the
    // root.
    ASSERT_EQ(det->Run(), 0);
    ASSERT_TRUE(WaitFor("CREATE / dir rescan")) << Got();
    Sentinel();
    EXPECT_EQ(Count("CREATE / dir rescan"), 1u) << Got();
    // Exactly two strings: individual events from the overflowed batch must not be reported
    // alongside the rescan.
    EXPECT_EQ(got.size(), 2u) << Got();  // the rescan and the sentinel: no lost-batch events
}

TEST_F(DetectorTest, WatchLimitFallsBackToPeriodicRescan) {
    // Four subdirectories but room for only two watches, so some folders under the root cannot be
    // watched.
    for (const char* d : {"/a", "/b", "/c", "/d"}) {
        fs::create_directories(root + d);
    }
    const std::string log = dir.path() + "/daemon.log";
    // Logs go to a file so the watch-limit warning can be searched; the logger is destroyed before
    // the file is read.
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, ustring(log), ustring(), 1), 0);
    auto limited = std::make_unique<LimitedDetector>(&mgr, 2);
    // A 100 ms fallback interval makes the periodic rescans frequent enough to see two within the
    // wait.
    limited->SetFallbackInterval(std::chrono::milliseconds(100));
    Start(std::move(limited));
    Logger::Destroy();
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    EXPECT_NE(text.str().find("max_user_watches"), std::string::npos) << text.str();
    ASSERT_TRUE(WaitFor("CREATE / dir rescan")) << Got();
    // Cleared so the second wait needs a new rescan, proving they repeat rather than happen once.
    got.clear();
    ASSERT_TRUE(WaitFor("CREATE / dir rescan")) << Got();  // and again
}

}  // namespace
