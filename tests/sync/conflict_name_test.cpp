/*
 * Checks the conflict-copy naming helpers: the stamp and suffix strings, where the suffix and
 * counter go in a path, how over-long names are cut, and the renames built on all of these. The
 * rename tests use real files in a TempDir and read their contents back afterwards, so a file that
 * was replaced or moved to the wrong name shows up as wrong text. Every test fixes the moment with
 * Dec7, so all expected names carry the same stamp.
 */
#include "sync/conflict_name.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "base/file_ops.h"
#include "support/temp_dir.h"

namespace {

// 7 December 2026, 23:27 local time.
time_t Dec7() {
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 7;
    t.tm_hour = 23;
    t.tm_min = 27;
    // A tm_isdst of -1 lets mktime decide whether daylight time applies, so the result is 23:27 on
    // the local clock either way.
    t.tm_isdst = -1;
    return mktime(&t);
}

TEST(ConflictName, StampAndSuffix) {
    setlocale(LC_TIME, "");
    // The stamp is month abbreviation, two-digit day, hour and minute run together, then the year:
    // 7 December 2026 at 23:27 gives Dec-07-2327-2026.
    EXPECT_EQ(ConflictTimeStamp(Dec7()), ustring("Dec-07-2327-2026"));
    EXPECT_EQ(ConflictSuffix("PC1", "Dec-07-2327-2026", "Conflict"),
              ustring("_PC1_Dec-07-2327-2026_Conflict"));
    // A "/" in the client name would put the copy into another directory.
    EXPECT_EQ(ConflictSuffix("a/b/", "T", "R"), ustring("_ab_T_R"));
}

// The suffix goes before the last dot of the file name only. A counter of -1 adds nothing, any
// other counter appends _N after the suffix. A trailing dot counts as no extension, a dot in a
// directory name is ignored, and a.tar.gz keeps only .gz after the suffix.
TEST(ConflictName, CandidateTable) {
    const ustring s = "_PC1_Dec-07-2327-2026_Conflict";
    const struct {
        const char* path;
        int counter;
        const char* want;
    } cases[] = {
        {"/s/report.txt", -1, "/s/report_PC1_Dec-07-2327-2026_Conflict.txt"},
        {"/s/report.txt", 1, "/s/report_PC1_Dec-07-2327-2026_Conflict_1.txt"},
        {"/s/Makefile", -1, "/s/Makefile_PC1_Dec-07-2327-2026_Conflict"},
        {"/s/name.", -1, "/s/name._PC1_Dec-07-2327-2026_Conflict"},
        {"/s/dir.d/Makefile", 2, "/s/dir.d/Makefile_PC1_Dec-07-2327-2026_Conflict_2"},
        {"/s/a.tar.gz", -1, "/s/a.tar_PC1_Dec-07-2327-2026_Conflict.gz"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConflictCandidate(c.path, s, c.counter), ustring(c.want)) << c.path;
}

TEST(ConflictName, LongNamesShortenTheStemOnly) {
    const ustring s = "_PC1_Dec-07-2327-2026_Conflict";
    // 250 bytes of two-byte characters plus an extension.
    std::string stem;
    // 125 two-byte characters make a 250-byte stem.
    for (int i = 0; i < 125; ++i)
        stem += "\xc3\xa9";  // é
    ustring got = ConflictCandidate(ustring("/s/" + stem + ".txt"), s, 12);
    // substr(3) strips the "/s/" prefix, leaving only the file name.
    std::string name = std::string(got.c_str_utf8()).substr(3);
    EXPECT_LE(name.size(), kMaxConflictBaseName);
    // A cut that lands on a character boundary of two-byte characters can lose one byte more than
    // needed, so the name may fall one short of the limit.
    EXPECT_GE(name.size(), kMaxConflictBaseName - 1);
    EXPECT_TRUE(ustring::is_valid(got)) << "cut inside a character";
    // The start index skips ".txt" (4), the suffix and "_12" (3), so the tail must be exactly the
    // suffix, the counter and the extension, with only the stem shortened.
    EXPECT_EQ(name.substr(name.size() - 4 - s.size() - 3), std::string(s.c_str_utf8()) + "_12.txt");
}

TEST(ConflictName, RenameTakesTheNextFreeCounterAndNeverReplaces) {
    TempDir dir;
    const time_t when = Dec7();
    const std::string base = dir.path() + "/report";
    dir.Write("report.txt", "mine");
    dir.Write("report_PC1_Dec-07-2327-2026_Conflict.txt", "first");
    dir.Write("report_PC1_Dec-07-2327-2026_Conflict_1.txt", "second");
    ustring moved;
    ASSERT_EQ(ConflictRenameAt(ustring(base + ".txt"), "PC1", "Conflict", when, &moved), 0);
    // The plain suffix and _1 are taken, so _2 is used. _0 is never tried here, unlike in the
    // whitespace renames below.
    EXPECT_EQ(moved, ustring(base + "_PC1_Dec-07-2327-2026_Conflict_2.txt"));
    EXPECT_EQ(ReadAll(base + "_PC1_Dec-07-2327-2026_Conflict_2.txt"), "mine");
    EXPECT_EQ(ReadAll(base + "_PC1_Dec-07-2327-2026_Conflict.txt"), "first");
    EXPECT_EQ(ReadAll(base + "_PC1_Dec-07-2327-2026_Conflict_1.txt"), "second");
    EXPECT_FALSE(IsFileExist(ustring(base + ".txt"), true));
}

TEST(ConflictName, AllCountersTakenFailsWithoutTouchingAnything) {
    TempDir dir;
    const time_t when = Dec7();
    dir.Write("n", "mine");
    dir.Write("n_C_Dec-07-2327-2026_R", "0");
    for (int i = 1; i <= kMaxConflictCounter; ++i)
        dir.Write("n_C_Dec-07-2327-2026_R_" + std::to_string(i), std::to_string(i));
    // -3 is returned when the plain name and every counter up to kMaxConflictCounter are taken.
    // The original and the taken copies keep their contents.
    EXPECT_EQ(ConflictRenameAt(ustring(dir.File("n")), "C", "R", when), -3);
    EXPECT_EQ(ReadAll(dir.File("n")), "mine");
    EXPECT_EQ(ReadAll(dir.File("n_C_Dec-07-2327-2026_R_99")), "99");
}

TEST(ConflictName, RenameNoReplaceRefusesExistingTargets) {
    TempDir dir;
    dir.Write("a", "a");
    dir.Write("b", "b");
    mkdir(dir.File("d").c_str(), 0755);
    mkdir(dir.File("e").c_str(), 0755);
    // -2 means the target exists, for files and directories alike. 0 means renamed, and -1 means
    // the source is missing.
    EXPECT_EQ(RenameNoReplace(ustring(dir.File("a")), ustring(dir.File("b"))), -2);
    EXPECT_EQ(RenameNoReplace(ustring(dir.File("d")), ustring(dir.File("e"))), -2);
    EXPECT_EQ(ReadAll(dir.File("a")), "a");
    EXPECT_EQ(ReadAll(dir.File("b")), "b");
    EXPECT_EQ(RenameNoReplace(ustring(dir.File("a")), ustring(dir.File("c"))), 0);
    EXPECT_EQ(ReadAll(dir.File("c")), "a");
    EXPECT_EQ(RenameNoReplace(ustring(dir.File("missing")), ustring(dir.File("x"))), -1);
}

TEST(ConflictName, WhiteSpaceNames) {
    TempDir dir;
    const time_t when = Dec7();
    dir.Write(" notes.txt", "one");
    ustring moved;
    ASSERT_EQ(WhiteSpaceConflictRenameAt(ustring(dir.File(" notes.txt")), " notes.txt", "PC1", when,
                                         &moved),
              0);
    // A free trimmed name is used directly, with no suffix.
    EXPECT_EQ(moved, ustring(dir.File("notes.txt")));
    EXPECT_EQ(ReadAll(dir.File("notes.txt")), "one");

    // The trimmed name is taken: the suffix, then the counters from 0.
    dir.Write("notes.txt ", "two");
    ASSERT_EQ(
        WhiteSpaceConflictRenameAt(ustring(dir.File("notes.txt ")), "notes.txt ", "PC1", when), 0);
    EXPECT_EQ(ReadAll(dir.File("notes_PC1_Dec-07-2327-2026_WhiteSpaceConflict.txt")), "two");
    dir.Write(" notes.txt ", "three");
    ASSERT_EQ(
        WhiteSpaceConflictRenameAt(ustring(dir.File(" notes.txt ")), " notes.txt ", "PC1", when),
        0);
    // With both the trimmed name and the plain suffix taken, the first counter tried is 0.
    EXPECT_EQ(ReadAll(dir.File("notes_PC1_Dec-07-2327-2026_WhiteSpaceConflict_0.txt")), "three");
    EXPECT_EQ(ReadAll(dir.File("notes.txt")), "one");
}

}  // namespace
