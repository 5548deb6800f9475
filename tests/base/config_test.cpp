/*
 * Tests the configuration parser. Config::ParseLine turns one line into a key and a value, or
 * reports it skipped or malformed; parse applies a whole text, read loads a file, and get,
 * get_int, has and entries query the result. A parameterised suite holds the line grammar as rows
 * of LineCase. Later tests check that one bad line discards a whole text, that a later key
 * overrides an earlier one, and how integers are read.
 */
#include "base/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace {

struct LineCase {
    const char* line;
    int rc;  // 1 entry, 0 skipped, -1 syntax error
    const char* key;
    const char* value;
};

class ConfigLineTest : public ::testing::TestWithParam<LineCase> {};

// Key and value are compared only for entries; skipped and faulty lines leave them unchecked.
TEST_P(ConfigLineTest, ParsesOneLine) {
    const LineCase& c = GetParam();
    std::string key;
    std::string value;
    int rc = Config::ParseLine(c.line, key, value);
    ASSERT_EQ(rc, c.rc) << "line: [" << c.line << "]";
    if (rc == 1) {
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(value, c.value);
    }
}

// Keys take letters, digits, - and _, and a dot is an error. A value is bare or in single or
// double quotes; blanks around it and a trailing CR are dropped. A # after whitespace starts a
// comment, a # glued to a bare value belongs to it, and a key with a # glued on skips the line. An
// empty key is accepted, while a missing value, a second word or text after a closing quote is an
// error.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ConfigLineTest,
    ::testing::Values(
        // entries
        LineCase{"ui_port = 5000", 1, "ui_port", "5000"},
        LineCase{"ui_port=5000", 1, "ui_port", "5000"},
        LineCase{"  \t key-2_x \t=\t value  ", 1, "key-2_x", "value"},
        LineCase{"name = \"two words\"  # note", 1, "name", "two words"},
        LineCase{"name = 'it has \"inner\" quotes'", 1, "name", "it has \"inner\" quotes"},
        LineCase{"empty = \"\"", 1, "empty", ""}, LineCase{"empty = ''", 1, "empty", ""},
        LineCase{"path = /a/b#c", 1, "path", "/a/b#c"},  // "#" inside a bare value
        LineCase{"path = /a/b #c", 1, "path", "/a/b"},
        LineCase{"utf = caf\xc3\xa9", 1, "utf", "caf\xc3\xa9"},
        LineCase{"crlf = v\r", 1, "crlf", "v"}, LineCase{"= orphan", 1, "", "orphan"},
        // skipped lines
        LineCase{"", 0, "", ""}, LineCase{"   \t ", 0, "", ""},
        LineCase{"# comment = x", 0, "", ""}, LineCase{"   # indented comment", 0, "", ""},
        LineCase{"key#glued comment", 0, "", ""},
        // syntax errors
        LineCase{"key", -1, "", ""}, LineCase{"key   ", -1, "", ""},
        LineCase{"key # comment", -1, "", ""}, LineCase{"key : value", -1, "", ""},
        LineCase{"key.name = v", -1, "", ""}, LineCase{"key =", -1, "", ""},
        LineCase{"key =   ", -1, "", ""}, LineCase{"key = \"unclosed", -1, "", ""},
        LineCase{"key = 'mixed\"", -1, "", ""}, LineCase{"key = two words", -1, "", ""},
        LineCase{"key = \"quoted\"tail", -1, "", ""}, LineCase{"key = a = b", -1, "", ""}));

TEST(ConfigLine, RejectsNulAndOverlongLines) {
    std::string key;
    std::string value;
    // A NUL byte, bare or quoted, makes the line an error instead of silently ending it.
    EXPECT_EQ(Config::ParseLine(std::string("k = a\0b", 7), key, value), -1);
    EXPECT_EQ(Config::ParseLine(std::string("k = \"a\0b\"", 9), key, value), -1);

    // "k = " is 4 characters, so this line is exactly kMaxLine long and its value kMaxLine - 4
    // long; one more character makes it an error.
    std::string longest = "k = " + std::string(Config::kMaxLine - 4, 'v');
    ASSERT_EQ(longest.size(), Config::kMaxLine);
    EXPECT_EQ(Config::ParseLine(longest, key, value), 1);
    EXPECT_EQ(value.size(), Config::kMaxLine - 4);
    EXPECT_EQ(Config::ParseLine(longest + "v", key, value), -1);
}

TEST(ConfigParse, LaterLinesWinAndErrorsDiscardTheWholeText) {
    Config cfg;
    ASSERT_EQ(cfg.parse("a = 1\nb = 2\na = 3\n"), 0);
    EXPECT_EQ(cfg.get("a"), ustring("3"));
    EXPECT_EQ(cfg.get("b"), ustring("2"));

    // The good first line of a bad text must not reach the map.
    EXPECT_EQ(cfg.parse("c = 4\nbroken\n"), -1);
    EXPECT_FALSE(cfg.has("c"));
    // The entries a and b from the earlier good parse are still there.
    EXPECT_EQ(cfg.entries().size(), 2u);
}

TEST(ConfigGetInt, ReadsLikeDecimalExtraction) {
    Config cfg;
    ASSERT_EQ(cfg.parse("plain = 42\n"
                        "lead = \"  17\"\n"
                        "tail = 12abc\n"
                        "neg = -5\n"
                        "word = yes\n"
                        "huge = 99999999999999999999\n"
                        "tiny = -99999999999999999999\n"),
              0);
    // Read like a stream extracting a decimal: leading blanks are skipped and trailing junk
    // ignored, a text without digits or a missing key gives 0, and values out of range clamp to
    // INT_MAX or INT_MIN.
    EXPECT_EQ(cfg.get_int("plain"), 42);
    EXPECT_EQ(cfg.get_int("lead"), 17);
    EXPECT_EQ(cfg.get_int("tail"), 12);
    EXPECT_EQ(cfg.get_int("neg"), -5);
    EXPECT_EQ(cfg.get_int("word"), 0);
    EXPECT_EQ(cfg.get_int("missing"), 0);
    EXPECT_EQ(cfg.get_int("huge"), INT_MAX);
    EXPECT_EQ(cfg.get_int("tiny"), INT_MIN);
}

class ConfigFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
    }
    // Written in binary so the text reaches the file byte for byte, including a last line without
    // a newline.
    ustring Write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return ustring(path);
    }
    TempDir tmp_;
    std::string dir_;
};

TEST_F(ConfigFileTest, ReadsFilesAndRefusesMissingOrBrokenOnes) {
    Config cfg;
    // Comment and blank lines are skipped, and the last line counts without a final newline.
    EXPECT_EQ(cfg.read(Write("good", "# levels\nworker_debug = 7\n\nclient_debug=6")), 0);
    EXPECT_EQ(cfg.get_int("worker_debug"), 7);
    EXPECT_EQ(cfg.get_int("client_debug"), 6);

    EXPECT_EQ(cfg.read(ustring((dir_ + "/missing").c_str())), -1);
    EXPECT_EQ(cfg.read(ustring("")), -1);
    EXPECT_EQ(cfg.read(ustring(dir_.c_str())), -1);  // a directory is no file
    EXPECT_EQ(cfg.read(Write("bad", "x = 1\ny = \"open\n")), -1);
    EXPECT_FALSE(cfg.has("x"));
    EXPECT_EQ(cfg.entries().size(), 2u);
}

}  // namespace
