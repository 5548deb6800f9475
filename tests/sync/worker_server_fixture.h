// A worker session against the real corvane-server: the pool reaches the server through a
// relay that counts what the daemon side sends, and a second client stands for another
// machine on the same view.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "recording_relay.h"
#include "server_harness.h"
#include "sync_test_util.h"
#include "worker_fixture.h"

class WorkerServerTest : public ::testing::Test {
  protected:
    // `extra_config`: more server configuration lines.
    void StartServer(const std::string& extra_config = "") {
        server = std::make_unique<ServerProcess>(extra_config);
        ASSERT_TRUE(server->Start());
        relay = std::make_unique<sync_test::RecordingRelay>(server->port());
        sync_test::InstallPool(sync_test::ServerInfo(relay->port()));
        ASSERT_EQ(other.OpenAndLogin(server->port()), 0);
    }
    void SetUp() override { StartServer(); }
    void TearDown() override {
        SetPool(nullptr);
        if (server)
            server->Stop();
    }

    // Pushes `e` and runs the worker's steps until the event is done, handing back and
    // retrying as the loop would (at most `max_passes` passes). The result of every pass.
    std::vector<int> Process(const Event& e, int max_passes = 8) {
        EventManager::getInstance().PushLocalEvent(e);
        return RunPasses(max_passes);
    }
    // Runs passes of the worker loop until nothing is ready or the limit; the result of every
    // pass that ran an event.
    std::vector<int> RunPasses(int max_passes) {
        std::vector<int> results;
        int rc = 0;
        for (int i = 0; i < max_passes && worker.RunOnce(&rc); ++i) {
            if (rc != 1)
                results.push_back(rc);
        }
        return results;
    }
    std::vector<int> Upload(const std::string& path, bool is_dir = false) {
        return Process(s.LocalEvent(Event::EV_MODIFY, path, is_dir));
    }
    std::vector<int> Remove(const std::string& path, bool is_dir = false) {
        return Process(s.LocalEvent(Event::EV_REMOVE, path, is_dir));
    }

    // The server's copy of a view path (its tree is plain files).
    std::string ServerPath(const std::string& path) const {
        return server->root() + "/views/1" + path;
    }
    bool OnServer(const std::string& path) const {
        struct stat st;
        return lstat(ServerPath(path).c_str(), &st) == 0;
    }
    ClientFileEventInfo Record(const std::string& path) {
        ClientFileEventInfo info;
        EXPECT_GE(s.db->getEventInfo(ustring(path), info), 0);
        return info;
    }
    size_t SentBytes() { return relay->Sent().size(); }

    WorkerSession s{501};
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<sync_test::RecordingRelay> relay;
    TestClient other;
    Worker worker;
};
