/*
 * Tests Settings: its built-in defaults, how loadConfigSettings parses a key = value file, which
 * values are applied or ignored, and that a refused file changes nothing. The fixture writes each
 * config text to one file in a fresh TempDir and passes that path. Dump joins the values of many
 * getters into one string, so two Settings objects can be compared in a single check.
 */
#include "base/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace {

class SettingsTest : public ::testing::Test {
  protected:
    // The scratch directory must exist before any Write; dir_ caches its path.
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
    }
    ustring Write(const std::string& text) {
        // Every Write reuses one file name and truncates it, so each load sees only the newest
        // text.
        std::string path = dir_ + "/corvane.conf";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return ustring(path);
    }
    // Every setting, so that a test can see that nothing else changed.
    static std::string Dump(Settings& s) {
        // The string fields come first, each followed by '|', then the numbers, then the three
        // booleans run together, then the raw password key bytes.
        std::string out;
        for (const ustring& v :
             {s.getDbPath(), s.getFStatDbPath(), s.getFilterDbPath(), s.getSystemFilterPath(),
              s.getPidFilePath(), s.getLogFilePath(), s.getLogLevelFilePath(), s.getSocketPath(),
              s.getUISocketPath(), s.getServerIp(), s.getSession(), s.getClientName(),
              s.getTlsCaFile()}) {
            out += std::string(v.c_str_utf8()) + "|";
        }
        out += std::to_string(s.getWorkerCount()) + "|" + std::to_string(s.getUIPort()) + "|" +
               std::to_string(s.getServerPort()) + "|" + std::to_string(s.isDaemon()) +
               std::to_string(s.useSSL()) + std::to_string(s.getTlsVerify()) + "|" +
               s.getPasswordKey();
        return out;
    }
    TempDir tmp_;
    std::string dir_;
};

TEST_F(SettingsTest, DefaultsAreTheBuiltInValues) {
    Settings s;
    EXPECT_EQ(s.getDbPath(), ustring("/tmp/db.sqlite"));
    EXPECT_EQ(s.getFStatDbPath(), ustring("/tmp/file-status.sqlite"));
    EXPECT_EQ(s.getFilterDbPath(), ustring("/tmp/filter.sqlite"));
    EXPECT_EQ(s.getSystemFilterPath(), ustring("/tmp/filter"));
    EXPECT_EQ(s.getPidFilePath(), ustring("/var/run/corvane-daemon.pid"));
    EXPECT_EQ(s.getLogFilePath(), ustring("/var/log/corvane-daemon.log"));
    EXPECT_EQ(s.getLogLevelFilePath(), ustring("/var/log/corvane-daemon.debug"));
    EXPECT_EQ(s.getWorkerCount(), 3u);
    EXPECT_EQ(s.getSocketPath(), ustring("/tmp/corvane-socket"));
    EXPECT_EQ(s.getUISocketPath(), ustring("/tmp/corvane-ui-socket"));
    EXPECT_EQ(s.getUIPort(), 1024);
    EXPECT_TRUE(s.isDaemon());
    EXPECT_EQ(s.getClientName(), ustring("user"));
    EXPECT_FALSE(s.useSSL());
    EXPECT_EQ(s.getSession(), ustring("InvalidSession"));
    EXPECT_EQ(s.getServerPort(), 0);
    EXPECT_EQ(s.getServerIp(), ustring("InvalidAddress"));
    EXPECT_EQ(s.getPasswordKey(), std::string("\x5A\x1C\xE3\x07", 4));
    EXPECT_TRUE(s.getTlsCaFile().empty());
    EXPECT_TRUE(s.getTlsVerify());
}

TEST_F(SettingsTest, OneKeyChangesOnlyThatSetting) {
    Settings s;
    // 0 means the file was loaded.
    ASSERT_EQ(s.loadConfigSettings(Write("ui_port = 5000\n")), 0);
    EXPECT_EQ(s.getUIPort(), 5000);
    Settings defaults;
    std::string changed = Dump(s);
    std::string expected = Dump(defaults);
    // "|1024|" is the UI port field inside the dump; six characters are swapped for "|5000|", so
    // any other difference makes the strings unequal.
    expected.replace(expected.find("|1024|"), 6, "|5000|");
    EXPECT_EQ(changed, expected);
}

TEST_F(SettingsTest, AppliesEveryKindOfValue) {
    Settings s;
    // The quoted value keeps its inner spaces and drops the trailing # comment; unknown_key is
    // skipped without failing the load.
    ASSERT_EQ(s.loadConfigSettings(Write("log_file_path = \"/var/log/my log.txt\" # spaces\n"
                                         "worker_count = 7\n"
                                         "is_daemon = yes\n"
                                         "use_ssl = true\n"
                                         "server_port = 8443\n"
                                         "server_ip = 10.0.0.1\n"
                                         "tls_ca_file = /etc/corvane/ca.pem\n"
                                         "password_key = 0123456789abcdef\n"
                                         "unknown_key = ignored\n")),
              0);
    EXPECT_EQ(s.getLogFilePath(), ustring("/var/log/my log.txt"));
    EXPECT_EQ(s.getWorkerCount(), 7u);
    EXPECT_FALSE(s.isDaemon());  // only "true" is true
    EXPECT_TRUE(s.useSSL());
    EXPECT_EQ(s.getServerPort(), 8443);
    EXPECT_EQ(s.getServerIp(), ustring("10.0.0.1"));
    EXPECT_EQ(s.getTlsCaFile(), ustring("/etc/corvane/ca.pem"));
    // The hex digits become raw bytes, two digits per byte: 16 digits give 8 bytes.
    EXPECT_EQ(s.getPasswordKey(), std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8));
}

TEST_F(SettingsTest, EmptyValuesAndUnusableWorkerCountsKeepDefaults) {
    // Empty, zero, negative and non-numeric counts are all ignored, and the load still returns 0.
    for (const char* text : {"worker_count = \"\"\n", "worker_count = 0\n", "worker_count = -2\n",
                             "worker_count = many\n"}) {
        Settings s;
        EXPECT_EQ(s.loadConfigSettings(Write(text)), 0) << text;
        EXPECT_EQ(s.getWorkerCount(), 3u) << text;
    }
    Settings one;
    ASSERT_EQ(one.loadConfigSettings(Write("worker_count = 1\nserver_stall_seconds = 0\n")), 0);
    EXPECT_EQ(one.getWorkerCount(), 2u);  // one worker at least
    // A stall time of 0 is ignored and the default of 600 stays.
    EXPECT_EQ(one.getServerStallSeconds(), 600u);
    // A second load into the same object applies the new value.
    ASSERT_EQ(one.loadConfigSettings(Write("server_stall_seconds = 30\n")), 0);
    EXPECT_EQ(one.getServerStallSeconds(), 30u);
    Settings s;
    // Both '' and "" count as empty values and keep their defaults.
    ASSERT_EQ(s.loadConfigSettings(Write("db_path = ''\nis_daemon = \"\"\n")), 0);
    EXPECT_EQ(s.getDbPath(), ustring("/tmp/db.sqlite"));
    EXPECT_TRUE(s.isDaemon());
}

TEST_F(SettingsTest, TlsVerifyIsTurnedOffOnlyByFalse) {
    struct Case {
        const char* value;
        bool verify;
    };
    // Only the exact lowercase word false turns verification off; "False", "no" and "0" leave it
    // on.
    for (const Case& c : {Case{"false", false}, Case{"true", true}, Case{"no", true},
                          Case{"0", true}, Case{"False", true}}) {
        Settings s;
        ASSERT_EQ(s.loadConfigSettings(Write(std::string("tls_verify = ") + c.value + "\n")), 0);
        EXPECT_EQ(s.getTlsVerify(), c.verify) << c.value;
    }
}

TEST_F(SettingsTest, RefusedFilesChangeNothing) {
    // Each file starts with a valid ui_port line, so a Dump equal to the defaults shows that the
    // load is all or nothing.
    const char* bad_files[] = {
        "ui_port = 5000\nserver_ip\n",                // a key without "="
        "ui_port = 5000\nname = \"open\n",            // a quote left open
        "ui_port = 5000\npassword_key = 5A1C\n",      // key too short for Blowfish
        "ui_port = 5000\npassword_key = 5A1CE30\n",   // odd number of hex digits
        "ui_port = 5000\npassword_key = 5A1CE3ZZ\n",  // not hex
    };
    Settings defaults;
    for (const char* text : bad_files) {
        Settings s;
        EXPECT_EQ(s.loadConfigSettings(Write(text)), -1) << text;
        EXPECT_EQ(Dump(s), Dump(defaults)) << text;
    }
    Settings s;
    // An empty path and a path to a file that does not exist both return -1.
    EXPECT_EQ(s.loadConfigSettings(ustring("")), -1);
    EXPECT_EQ(s.loadConfigSettings(ustring((dir_ + "/missing.conf").c_str())), -1);
    EXPECT_EQ(Dump(s), Dump(defaults));
}

}  // namespace
