/*
 * Exercises the process-wide Logger through its static interface. Initialize picks a file, syslog
 * or stdout output plus an optional level file, LogMsg and the va_list entry LogMsg_c filter each
 * message by level and component, and Rotate shifts numbered copies of the file. Every test calls
 * Initialize itself, and TearDown calls Destroy so that no output or thresholds carry into the
 * next test. Each fixture writes into its own temporary directory, so file counts and rotated
 * names can be checked exactly.
 */
#include "base/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Reaches the va_list entry point the way a C caller would; the format attribute lets the compiler
// check each call's arguments against its format string.
void LogC(int level, const char* component, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LogC(int level, const char* component, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Logger::LogMSG_c(level, component, format, args);
    va_end(args);
}

class LoggerTest : public ::testing::Test {
  protected:
    // Stops the test if the temporary directory could not be made; log_ is the path every
    // file-logger test opens.
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
        log_ = dir_ + "/daemon.log";
    }
    // Runs after every test, including those whose Initialize failed.
    void TearDown() override { Logger::Destroy(); }
    std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Writes the level file as lines of the form "component = level"; the next test shows that a
    // trailing # comment is accepted.
    ustring WriteLevels(const std::string& text) {
        std::string path = dir_ + "/daemon.debug";
        std::ofstream(path) << text;
        return ustring(path);
    }
    int InitFile(const ustring& level_file, int rotate_count) {
        return Logger::Initialize(Logger::FILE_LOGGER, ustring(log_), level_file, rotate_count);
    }
    TempDir tmp_;
    std::string dir_;
    std::string log_;
};

TEST_F(LoggerTest, WithoutLevelFileOnlyWarningsAndWorseAreWritten) {
    // With an empty level-file path, the default threshold admits warnings and worse for every
    // component, listed or not.
    ASSERT_EQ(InitFile(ustring(""), 50), 0);
    Logger::LogMsg(Logger::L_INFO, "client_debug", "[INFO] app(%d): info %s\n", __LINE__, "x");
    Logger::LogMsg(Logger::L_DEBUG, "client_debug", "[DEBUG] app(%d): debug\n", __LINE__);
    // Arguments pass through printf formatting unchanged, so the UTF-8 bytes of the path must
    // appear verbatim in the file.
    Logger::LogMsg(Logger::L_ERR, "client_debug", "[ERROR] app(%d): failed at [%s]\n", 12,
                   ustring("/tmp/caf\xc3\xa9").c_str_utf8());
    Logger::LogMsg(Logger::L_WARNING, "never_listed", "[WARNING] app(%d): warn\n", 13);
    EXPECT_FALSE(Logger::IsEnabled(Logger::L_INFO, "client_debug"));
    EXPECT_TRUE(Logger::IsEnabled(Logger::L_WARNING, "client_debug"));

    std::string text = ReadFile(log_);
    EXPECT_EQ(text.find("info"), std::string::npos);
    EXPECT_EQ(text.find("debug"), std::string::npos);
    // Each line: "Mon DD HH:MM:SS " then the message as formatted.
    std::regex line(
        R"(^[A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} \[(ERROR|WARNING)\] app\(1[23]\): .*$)");
    std::istringstream lines(text);
    std::string l;
    int count = 0;
    while (std::getline(lines, l)) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        ++count;
    }
    // Only the error and the warning lines reach the file; the info and debug calls add nothing.
    EXPECT_EQ(count, 2);
    EXPECT_NE(text.find("failed at [/tmp/caf\xc3\xa9]\n"), std::string::npos);
}

TEST_F(LoggerTest, LevelFileSetsPerComponentThresholds) {
    // The numbers act as thresholds: 7 lets L_DEBUG through for client_debug, while 2 passes
    // L_CRIT but not L_ERR for worker_debug.
    ustring levels = WriteLevels("client_debug = 7\nworker_debug = 2 # crit only\n");
    ASSERT_EQ(InitFile(levels, 50), 0);
    const ustring client("client_debug");
    EXPECT_TRUE(Logger::IsEnabled(Logger::L_DEBUG, client));
    Logger::LogMsg(Logger::L_DEBUG, client, "[DEBUG] app(%d): client debug\n", 1);
    Logger::LogMsg(Logger::L_ERR, "worker_debug", "[ERROR] worker(%d): worker error\n", 2);
    Logger::LogMsg(Logger::L_CRIT, "worker_debug", "[CRIT] worker(%d): worker crit\n", 3);
    // LogC goes through LogMsg_c and obeys the same per-component thresholds; syncer_debug is not
    // listed, so its info line is dropped.
    LogC(Logger::L_DEBUG, "client_debug", "[DEBUG] delta(%d): from C\n", 4);
    LogC(Logger::L_INFO, "syncer_debug", "[INFO] syncer(%d): syncer info\n", 5);

    std::string text = ReadFile(log_);
    EXPECT_NE(text.find("client debug"), std::string::npos);
    EXPECT_EQ(text.find("worker error"), std::string::npos);
    EXPECT_NE(text.find("worker crit"), std::string::npos);
    EXPECT_NE(text.find("from C"), std::string::npos);
    EXPECT_EQ(text.find("syncer info"), std::string::npos);
}

TEST_F(LoggerTest, BrokenLevelFileLeavesDefaults) {
    // One unparseable line causes the whole file to be ignored, so even the valid client_debug
    // line has no effect.
    ASSERT_EQ(InitFile(WriteLevels("client_debug = 7\nbroken line\n"), 50), 0);
    EXPECT_FALSE(Logger::IsEnabled(Logger::L_DEBUG, "client_debug"));
    EXPECT_TRUE(Logger::IsEnabled(Logger::L_WARNING, "default_component"));
    // The default threshold lies between notice and warning.
    EXPECT_FALSE(Logger::IsEnabled(Logger::L_NOTICE, "default_component"));
}

TEST_F(LoggerTest, FileLoggerNeedsAPathItCanOpen) {
    // Both an empty path and a path inside a missing directory make Initialize return -1.
    EXPECT_EQ(Logger::Initialize(Logger::FILE_LOGGER, ustring(""), ustring(""), 50), -1);
    EXPECT_EQ(Logger::Initialize(Logger::FILE_LOGGER, ustring((dir_ + "/no/such/dir.log").c_str()),
                                 ustring(""), 50),
              -1);
    // Without an output, messages are dropped rather than written anywhere.
    EXPECT_FALSE(Logger::IsEnabled(Logger::L_ERR, "client_debug"));
    Logger::LogMsg(Logger::L_ERR, "client_debug", "[ERROR] app(%d): dropped\n", 1);
    // Rotate also returns -1 when no file is open.
    EXPECT_EQ(Logger::Rotate(), -1);
}

TEST_F(LoggerTest, LogFileIsNotInheritedAndIsAppended) {
    // Seeds the log before Initialize to show that the file is opened for appending, not
    // truncated.
    std::ofstream(log_) << "earlier line\n";
    ASSERT_EQ(InitFile(ustring(""), 50), 0);
    Logger::LogMsg(Logger::L_ERR, "x", "[ERROR] t(%d): appended\n", 1);
    EXPECT_EQ(ReadFile(log_).rfind("earlier line\n", 0), 0u);
    EXPECT_NE(ReadFile(log_).find("appended"), std::string::npos);

    // Find our descriptor of the log among the open ones.
    int found = 0;
    DIR* d = opendir("/proc/self/fd");
    ASSERT_NE(d, nullptr);
    // Canonicalising resolves any symlinks in the temporary path, so the result compares equal to
    // the targets of the /proc links.
    std::string target = fs::canonical(log_).string();
    while (dirent* e = readdir(d)) {
        std::error_code ec;
        fs::path link = fs::read_symlink(std::string("/proc/self/fd/") + e->d_name, ec);
        if (!ec && link == target) {
            int fd = atoi(e->d_name);
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
            EXPECT_TRUE(fcntl(fd, F_GETFL) & O_APPEND);
            ++found;
        }
    }
    closedir(d);
    EXPECT_EQ(found, 1);
}

TEST_F(LoggerTest, RotateShiftsFilesAndDropsTheOldest) {
    // A rotate count of 3 keeps _0, _1 and _2. Each Rotate moves older copies up one place, so
    // after five rotations generations 0 and 1 are gone and _0 holds the newest.
    ASSERT_EQ(InitFile(ustring(""), 3), 0);
    // Generation g is written, then rotated away; 5 rotations with 3 kept.
    for (int g = 0; g < 5; ++g) {
        Logger::LogMsg(Logger::L_ERR, "x", "[ERROR] t(%d): generation %d\n", 1, g);
        ASSERT_EQ(Logger::Rotate(), 0);
    }
    Logger::LogMsg(Logger::L_ERR, "x", "[ERROR] t(%d): generation %d\n", 1, 5);

    EXPECT_NE(ReadFile(log_).find("generation 5"), std::string::npos);
    EXPECT_NE(ReadFile(log_ + "_0").find("generation 4"), std::string::npos);
    EXPECT_NE(ReadFile(log_ + "_1").find("generation 3"), std::string::npos);
    EXPECT_NE(ReadFile(log_ + "_2").find("generation 2"), std::string::npos);
    EXPECT_FALSE(fs::exists(log_ + "_3"));
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        (void)e;
        ++files;
    }
    // Four files are expected: the current log and three rotated copies, since this test writes no
    // level file.
    EXPECT_EQ(files, 4);
}

TEST_F(LoggerTest, RotatesAfterOneMebibyteOfText) {
    // A count of 2 would allow _0 and _1, but only one rotation is expected here.
    ASSERT_EQ(InitFile(ustring(""), 2), 0);
    const std::string filler(1000, 'f');
    // About 1.1 MiB: one rotation, the rest goes to the new file.
    for (int i = 0; i < 1100; ++i) {
        // Each line is 1036 bytes with the 16-character timestamp, so about 1012 lines pass
        // 1048576 bytes. The bounds below expect rotation soon after the file crosses that limit,
        // within about two lines.
        Logger::LogMsg(Logger::L_ERR, "x", "[ERROR] t(%d): %04d %s\n", 1, i, filler.c_str());
    }
    ASSERT_TRUE(fs::exists(log_ + "_0"));
    EXPECT_FALSE(fs::exists(log_ + "_1"));
    auto rotated = fs::file_size(log_ + "_0");
    EXPECT_GT(rotated, 1048576u);
    EXPECT_LT(rotated, 1048576u + 2000u);
    std::string current = ReadFile(log_);
    EXPECT_NE(current.find(" 1099 "), std::string::npos);
    EXPECT_EQ(current.find(" 0000 "), std::string::npos);
    EXPECT_NE(ReadFile(log_ + "_0").find(" 0000 "), std::string::npos);
}

TEST_F(LoggerTest, FailedRotationClosesTheLog) {
    ASSERT_EQ(InitFile(ustring(""), 3), 0);
    ASSERT_EQ(unlink(log_.c_str()), 0);  // nothing left to rename to _0
    // When the rename fails, Rotate returns -1 and the logger stops writing, so the later message
    // must not recreate the file.
    EXPECT_EQ(Logger::Rotate(), -1);
    EXPECT_FALSE(Logger::IsEnabled(Logger::L_ERR, "x"));
    Logger::LogMsg(Logger::L_ERR, "x", "[ERROR] t(%d): after failure\n", 1);
    EXPECT_FALSE(fs::exists(log_));
}

TEST_F(LoggerTest, LinesOfThreadsDoNotInterleave) {
    ASSERT_EQ(InitFile(ustring(""), 50), 0);
    // Four threads each write 300 lines of 200 repeated letters; every line read back must be
    // whole, and its letter must match its thread number.
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string body(200, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                Logger::LogMsg(Logger::L_ERR, "x", "[ERROR] t(%d): %s\n", t, body.c_str());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::istringstream lines(ReadFile(log_));
    // The first 16 characters are the timestamp; the back-reference \2{199} demands 200 identical
    // letters, so any interleaving breaks the match.
    std::regex line(R"(^.{16}\[ERROR\] t\(([0-3])\): ([a-d])\2{199}$)");
    std::string l;
    int count = 0;
    while (std::getline(lines, l)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a');
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LoggerTest, ConsoleTypesWriteToTheirStreams) {
    // With SYSLOG_LOGGER the message is expected on stderr exactly as formatted, with no
    // timestamp, and the file path is ignored.
    ASSERT_EQ(Logger::Initialize(Logger::SYSLOG_LOGGER, ustring(log_), ustring(""), 50), 0);
    ::testing::internal::CaptureStderr();
    Logger::LogMsg(Logger::L_ERR, "x", "[ERROR] t(%d): to syslog\n", 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ERROR] t(1): to syslog\n");
    EXPECT_FALSE(fs::exists(log_));  // the path is not used by console types
    // Console outputs cannot rotate.
    EXPECT_EQ(Logger::Rotate(), -1);

    ASSERT_EQ(Logger::Initialize(Logger::STDOUT_LOGGER, ustring(""), ustring(""), 50), 0);
    ::testing::internal::CaptureStdout();
    Logger::LogMsg(Logger::L_ERR, "x", "[ERROR] t(%d): to stdout\n", 2);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Lines on stdout carry the same 16-character timestamp prefix as lines in the file.
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(^.{16}\[ERROR\] t\(2\): to stdout\n$)")))
        << out;
}

}  // namespace
