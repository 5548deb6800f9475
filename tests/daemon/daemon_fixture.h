// One corvane-server for a whole test program, and a daemon per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "daemon_harness.h"
#include "server_harness.h"
#include "support/temp_dir.h"

class DaemonTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new ServerProcess();
        if (!server_->Start()) {
            delete server_;
            server_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        if (server_ != nullptr)
            server_->Stop();
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(server_, nullptr) << "corvane-server did not start"; }

    static ServerProcess& server() { return *server_; }
    // The server's copy of `path` in view 1.
    static std::string ServerFile(const std::string& path, uint64_t view = 1) {
        return server_->root() + "/views/" + std::to_string(view) + path;
    }

    static inline ServerProcess* server_ = nullptr;
    TempDir work;
};
