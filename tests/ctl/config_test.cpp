/*
 * Tests the configuration reader and validator through their results. ReadSyncConfig fills a
 * SyncConfig from a file and returns 0, or returns -1 with an error text that names the file, the
 * line and what to do. ValidateSyncConfig then checks the folders on disk, fills in default remote
 * paths and refuses folders that overlap. Each case writes real files into a TempDir, so relative
 * paths resolve against that directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ctl/sync_config.h"
#include "support/temp_dir.h"

namespace {

// General keys come first. Each "folder = PATH" line opens a block, and the indented keys after it
// belong to that folder until the next folder line.
TEST(CtlConfig, GeneralKeysThenFolderBlocks) {
    TempDir dir;
    // The blacklist file is written first so that the first folder's blacklist key names a file
    // that exists; its content is only a minimal header.
    dir.Write("black.filter", "[Version]\nmajor = 1\nminor = 0\n");
    std::string file = dir.Write("c.conf",
                                 "# comment\n"
                                 "server = 10.0.0.5:7050\n"
                                 "token_file = token\n"
                                 "tls = true\n"
                                 "proxy = 127.0.0.1:3128\n"
                                 "worker_count = 4\n"
                                 "folder = \"a b\"\n"
                                 "  view = 2\n"
                                 "  remote_path = /Docs\n"
                                 "  blacklist = black.filter\n"
                                 "folder = /abs\n"
                                 "  max_size = 1048576\n"
                                 "  recursive = false\n");
    SyncConfig c;
    std::string error;
    ASSERT_EQ(ReadSyncConfig(file, c, error), 0) << error;
    EXPECT_EQ(c.server_host, "10.0.0.5");
    EXPECT_EQ(c.server_port, 7050);
    EXPECT_EQ(c.token_file, dir.path() + "/token");  // relative to the file's folder
    EXPECT_TRUE(c.use_ssl);
    EXPECT_EQ(c.proxy_port, 3128);
    EXPECT_EQ(c.worker_count, 4u);
    ASSERT_EQ(c.folders.size(), 2u);
    // The quoted path keeps its inner space and, being relative, is joined to the config file's
    // directory: "a b" becomes DIR/a b.
    EXPECT_EQ(c.folders[0].path, dir.path() + "/a b");
    EXPECT_EQ(c.folders[0].view, 2u);
    EXPECT_EQ(c.folders[0].remote_path, "/Docs");
    EXPECT_EQ(c.folders[0].blacklist, dir.path() + "/black.filter");
    // An absolute folder path is kept as written.
    EXPECT_EQ(c.folders[1].path, "/abs");
    // The second block sets no view, so the expected default is view 1.
    EXPECT_EQ(c.folders[1].view, 1u);
    EXPECT_EQ(c.folders[1].max_size, 1048576u);
    EXPECT_FALSE(c.folders[1].recursive);
}

TEST(CtlConfig, MistakesNameTheLineAndWhatToDo) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"server = 1.2.3.4\n", "c.conf:1: '1.2.3.4' is not HOST:PORT"},
        {"sever = 1.2.3.4:5\n", "c.conf:1: unknown key 'sever'"},
        {"folder = /x\nserver = 1.2.3.4:5\n", "c.conf:2: 'server' is a general setting"},
        {"view = 2\n", "folder settings follow a 'folder = PATH' line"},
        {"folder = /x\nview = 0\n", "c.conf:2: view must be a view id"},
        {"tls = maybe\n", "tls must be true or false"},
        {"worker_count = 1\n", "worker_count must be a number from 2 to 64"},
        {"ui_port = 70000\n", "ui_port must be a port number"},
        {"folder = /x\nmax_size = -1\n", "max_size must be a number of bytes"},
        {"server\n", "c.conf:1: not a 'key = value' line"},
    };
    // Each case gets its own TempDir, so every file is named c.conf and no case sees another
    // case's file.
    for (const Case& c : cases) {
        TempDir dir;
        std::string file = dir.Write("c.conf", c.text);
        SyncConfig cfg;
        std::string error;
        EXPECT_EQ(ReadSyncConfig(file, cfg, error), -1) << c.text;
        // Only a substring is matched: where a case gives the "c.conf:N:" prefix the line number
        // is checked, and otherwise only the message is checked.
        EXPECT_NE(error.find(c.want), std::string::npos) << c.text << " gave: " << error;
    }
}

// The fixture makes real directories under its own TempDir, because validation looks at paths on
// disk; Folder builds a FolderConfig on view 1 unless another view is given.
class CtlValidate : public ::testing::Test {
  protected:
    std::string Dir(const std::string& name) {
        std::string p = dir.path() + "/" + name;
        // The result of mkdir is ignored, so calling Dir twice with the same name (as with "Docs"
        // below) returns the same path.
        mkdir(p.c_str(), 0700);
        return p;
    }
    FolderConfig Folder(const std::string& path, uint64_t view = 1) {
        FolderConfig f;
        f.path = path;
        f.view = view;
        return f;
    }
    TempDir dir;
};

TEST_F(CtlValidate, RemotePathDefaults) {
    SyncConfig one;
    one.folders = {Folder(Dir("Docs") + "/")};
    std::string error;
    // A single folder on its view maps to the view's root, so its remote_path stays empty.
    ASSERT_EQ(ValidateSyncConfig(one, {}, error), 0) << error;
    EXPECT_EQ(one.folders[0].remote_path, "");  // the view's root
    EXPECT_EQ(one.folders[0].path, dir.path() + "/Docs");

    // mkdir makes only one level, so the parents x and y must exist before Dir("x/Docs") and
    // Dir("y/Pics") can succeed.
    Dir("x");
    Dir("y");
    SyncConfig several;
    // Three folders share view 1, so each gets "/" plus its last path component. The second "Docs"
    // would clash with the first and becomes "/Docs-2". The folder on view 2 is alone there and
    // keeps the root.
    several.folders = {Folder(Dir("Docs")), Folder(Dir("x/Docs")), Folder(Dir("y/Pics")),
                       Folder(Dir("Other"), 2)};
    ASSERT_EQ(ValidateSyncConfig(several, {}, error), 0) << error;
    EXPECT_EQ(several.folders[0].remote_path, "/Docs");
    EXPECT_EQ(several.folders[1].remote_path, "/Docs-2");
    EXPECT_EQ(several.folders[2].remote_path, "/Pics");
    EXPECT_EQ(several.folders[3].remote_path, "");  // alone on view 2
}

TEST_F(CtlValidate, RefusesWhatWouldSyncTheWrongThings) {
    const std::string a = Dir("a");
    // Both inner and own lie inside a. The cases pair them both ways: a synced folder that
    // contains the program's own directory, and a synced folder that lies inside it, are each
    // refused.
    const std::string inner = Dir("a/inner");
    const std::string own = Dir("a/own");
    const std::string b = Dir("b");
    struct Case {
        std::vector<FolderConfig> folders;
        std::vector<std::string> own_dirs;
        const char* want;
    } cases[] = {
        {{Folder(dir.path() + "/missing")}, {}, "does not exist; create it"},
        {{Folder(dir.Write("file", "x"))}, {}, "is not a folder"},
        {{Folder(a), Folder(inner)}, {}, "lies inside"},
        {{Folder(a)}, {own}, "would sync Corvane's own databases"},
        {{Folder(inner)}, {a}, "would sync Corvane's own databases"},
        {{}, {}, "no folder to sync"},
    };
    for (Case& c : cases) {
        SyncConfig cfg;
        cfg.folders = c.folders;
        std::string error;
        EXPECT_EQ(ValidateSyncConfig(cfg, c.own_dirs, error), -1) << c.want;
        EXPECT_NE(error.find(c.want), std::string::npos) << error;
    }
    // Both remote paths are set explicitly, with remote_set true, so no default is chosen;
    // "/Shared/sub" lies under "/Shared" on the same view, which must be refused.
    SyncConfig clash;
    clash.folders = {Folder(a), Folder(b)};
    clash.folders[0].remote_path = "/Shared";
    clash.folders[0].remote_set = true;
    clash.folders[1].remote_path = "/Shared/sub";
    clash.folders[1].remote_set = true;
    std::string error;
    EXPECT_EQ(ValidateSyncConfig(clash, {}, error), -1);
    EXPECT_NE(error.find("same place of view 1"), std::string::npos) << error;

    // A server is named but no token file is given, so the error must point the user to the
    // --token-file option.
    SyncConfig remote;
    remote.server_host = "127.0.0.1";
    remote.server_port = 7050;
    remote.folders = {Folder(b)};
    EXPECT_EQ(ValidateSyncConfig(remote, {}, error), -1);
    EXPECT_NE(error.find("--token-file"), std::string::npos) << error;
}

}  // namespace
