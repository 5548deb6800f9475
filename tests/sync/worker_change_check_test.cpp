// The exact change check against the real server: an edit that keeps the size and the whole
// second of the modification time still goes up, and a large file is read again only when
// its identity changed or its record is racily clean.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "worker_server_fixture.h"

namespace {

using Results = std::vector<int>;

struct timespec MtimeNs(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mtim;
}

void SetMtimeNs(const std::string& path, time_t sec, long nsec) {
    struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// Bytes this process has read through read(2) and its kin so far (/proc/self/io "rchar"):
// a file the worker hashes shows up here in full.
uint64_t BytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:")
            return value;
    }
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

TEST_F(WorkerServerTest, EditsThatKeepSizeAndSecondAreUploaded) {
    struct Case {
        const char* name;
        // Changes the synced file at `path` (content `content`) into `edited`, keeping its size
        // and the whole second of its modification time.
        void (*change)(const std::string& path, const std::string& edited);
    };
    const Case cases[] = {
        {"100 bytes in the middle rewritten in the same second",
         [](const std::string& path, const std::string& edited) {
             const struct timespec before = MtimeNs(path);
             std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out)
                 .seekp(static_cast<std::streamoff>(edited.size() / 2))
                 .write(edited.data() + edited.size() / 2, 100);
             SetMtimeNs(path, before.tv_sec, (before.tv_nsec + 1) % 1000000000);
         }},
        {"replaced by another file of the same size and the same time (new inode)",
         [](const std::string& path, const std::string& edited) {
             const struct timespec before = MtimeNs(path);
             const std::string other = path + ".new";
             std::ofstream(other, std::ios::binary) << edited;
             SetMtimeNs(other, before.tv_sec, before.tv_nsec);
             ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rel = "/edit" + std::to_string(n) + ".bin";
        const std::string content = RandomBytes(3 << 20, 40 + n++);
        s.WriteLocal(rel, content);
        ASSERT_EQ(Upload(rel), Results{0});
        ASSERT_EQ(ReadFile(ServerPath(rel)), content);
        const ClientFileEventInfo first = Record(rel);
        std::string edited = content;
        edited.replace(edited.size() / 2, 100, std::string(100, 'e'));
        c.change(s.Path(rel), edited);
        ASSERT_EQ(MtimeNs(s.Path(rel)).tv_sec, static_cast<time_t>(first.fileModTime));
        // The watcher's event for the edit.
        EXPECT_EQ(Upload(rel), Results{0});
        EXPECT_EQ(ReadFile(ServerPath(rel)), edited);
        const ClientFileEventInfo now = Record(rel);
        EXPECT_GT(now.syncID, first.syncID);
        EXPECT_EQ(std::string(now.fileCheckSum.c_str_utf8()), Md4Hex(edited));
    }
}

TEST_F(WorkerServerTest, UnchangedButRacilyCleanIsReadNotSent) {
    // Uploaded in the second it was written: the record proves nothing until the file is
    // read, and the read finds the same content, so nothing goes to the server.
    const std::string content = RandomBytes(200000, 50);
    s.WriteLocal("/racy.bin", content);
    ASSERT_EQ(Upload("/racy.bin"), Results{0});
    const ClientFileEventInfo first = Record("/racy.bin");
    const size_t sent = SentBytes();
    const uint64_t read_before = BytesRead();
    EXPECT_EQ(Upload("/racy.bin"), Results{0});
    EXPECT_GE(BytesRead() - read_before, content.size());
    EXPECT_LT(SentBytes() - sent, 4096u);
    EXPECT_EQ(Record("/racy.bin").syncID, first.syncID);
}

TEST_F(WorkerServerTest, LargeFileIsReadOnlyWhenItsIdentityChanged) {
    const std::string content = RandomBytes(8 << 20, 51);
    s.WriteLocal("/large.bin", content);
    s.WaitForNextSecond();
    ASSERT_EQ(Upload("/large.bin"), Results{0});
    const uint64_t sync_id = Record("/large.bin").syncID;
    const size_t sent = SentBytes();

    struct Step {
        const char* name;
        bool touch_first;     // move the time by a nanosecond (same second) before the check
        bool settle_first;    // let the clock leave the current second before the check
        bool expect_read;
    };
    const Step steps[] = {
        {"settled and untouched: status is proof", false, false, false},
        {"the time moved by a nanosecond: read", true, false, true},
        {"read again while its new identity is racily clean", false, true, true},
        {"now settled: status is proof again", false, false, false},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        if (st.touch_first) {
            const struct timespec m = MtimeNs(s.Path("/large.bin"));
            SetMtimeNs(s.Path("/large.bin"), m.tv_sec, (m.tv_nsec + 1) % 1000000000);
        }
        if (st.settle_first)
            s.WaitForNextSecond();
        const uint64_t before = BytesRead();
        EXPECT_EQ(Upload("/large.bin"), Results{0});
        const uint64_t read = BytesRead() - before;
        if (st.expect_read)
            EXPECT_GE(read, content.size());
        else
            EXPECT_LT(read, content.size() / 8);
    }
    // None of it went to the server.
    EXPECT_LT(SentBytes() - sent, 16384u);
    EXPECT_EQ(Record("/large.bin").syncID, sync_id);
}

}  // namespace
