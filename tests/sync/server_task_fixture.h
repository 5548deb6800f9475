// Fixture of the server task tests: a real corvane-server, the process-wide pool pointing at
// it, registered sessions with real event databases, the UI port taken by a recorder, and a
// client that makes server-side changes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "core/registry.h"
#include "events/event_manager.h"
#include "server_harness.h"
#include "store/file_event_db.h"
#include "store/file_status_db.h"
#include "store/filter_db.h"
#include "store/progress_cache.h"
#include "support/temp_dir.h"
#include "sync_test_util.h"

class ServerTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(FileStatusDB::initialize(ustring(dir.File("fstat.db"))), 0);
        ASSERT_EQ(FilterDB::getInstance().initialize(ustring(dir.File("filter.db"))), 0);
        EventManager::getInstance().Clear();
    }
    void TearDown() override {
        SetPool(nullptr);
        EventManager::getInstance().Clear();
        for (uint64_t id : sessions) {
            Registry::getInstance().Clear(id);
        }
        for (const ProgressCache::Entry& e : ProgressCache::getInstance().getProgressEntries()) {
            ProgressCache::getInstance().rmProgressEntry(e.row_id);
        }
        FilterDB::getInstance().destroy();
        FileStatusDB::destroy();
        if (logging) {  // back to standard error, without this test's thresholds
            EXPECT_EQ(Logger::Initialize(Logger::STDERR_LOGGER, ustring(), ustring(), 1), 0);
        }
    }

    // Starts the server (extra configuration lines) and installs a pool for it.
    void StartServer(const std::string& config = "", const char* token = kToken) {
        server = std::make_unique<ServerProcess>(config);
        ASSERT_TRUE(server->Start());
        sync_test::InstallPool(sync_test::ServerInfo(server->port(), false, token));
        client.Close();
        ASSERT_EQ(client.OpenAndLogin(server->port()), 0);
    }

    // Registers session `id` on `view` (remote path: the view root) with a fresh database.
    Registry::Entry AddSession(uint64_t id, uint64_t view, bool paused = false) {
        Registry::Entry e;
        e.sess_id = id;
        e.view_id = view;
        e.node_id = 1;
        e.recursive = true;
        e.local_path = ustring(dir.File("local-" + std::to_string(id)));
        e.config_path = ustring(dir.File("config-" + std::to_string(id)));
        e.pause = paused;
        std::filesystem::create_directories(e.local_path.c_str_utf8());
        e.event_db = std::make_shared<FileEventDB>();
        EXPECT_EQ(e.event_db->initialize(ustring(dir.File("events-" + std::to_string(id)))), 0);
        Registry::getInstance().Set(e);
        sessions.push_back(id);
        return e;
    }

    void SetPaused(uint64_t id, bool paused) {
        Registry::Entry e;
        ASSERT_EQ(Registry::getInstance().Find(id, e), 1);
        e.pause = paused;
        Registry::getInstance().Set(e);
    }

    // Uploads a file; its new sync id (0 on failure, which fails the test).
    uint64_t Upload(const std::string& path, const std::string& content, uint64_t view = 1) {
        PObject reply = client.Upload(path, content, 0, view);
        EXPECT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
        EXPECT_FALSE(reply.hasMember("transport_failed"));
        return reply["sync_id"].asUInt64();
    }

    // The server's newest sync id of `view` (an up-to-date pull's cursor).
    uint64_t ServerCursor(uint64_t view = 1) {
        PObject reply = client.Pull("/", UINT64_MAX / 2, view);
        return reply["next_sync_id"].asUInt64();
    }

    // Sends the tasks' log lines of `component` (and everything else at warning) to a file.
    std::string LogToFile(const char* component) {
        const std::string levels = dir.Write("levels.conf", std::string(component) + " = 7\n");
        const std::string log = dir.File("daemon.log");
        EXPECT_EQ(Logger::Initialize(Logger::FILE_LOGGER, ustring(log), ustring(levels), 1), 0);
        logging = true;
        return log;
    }

    TempDir dir;
    sync_test::UiRecorder ui;
    std::unique_ptr<ServerProcess> server;
    TestClient client;
    std::vector<uint64_t> sessions;
    bool logging = false;
};
