// The fixture of the server tests that talk to one started server through one logged-in
// client, and what several of them check.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engines.h"
#include "server_harness.h"

// The code of an error reply (0 when the reply is no error).
inline uint32_t ErrorCode(const PObject& reply) {
    return reply["error"]["code"].asUInt32();
}

// The parameter: the metadata store the server runs on ("sqlite" or "postgresql"), so that
// every case shows the same contract whichever store is chosen.
class ServerFixture : public ::testing::TestWithParam<std::string> {
  protected:
    // A server (not started) on this run's store.
    std::unique_ptr<ServerProcess> NewServer(const std::string& config = "") {
        return std::make_unique<ServerProcess>(config, GetParam());
    }
    // Starts a server with `config` (more settings lines) and logs `client` in on view 1.
    void Boot(const std::string& config = "") {
        server = NewServer(config);
        ASSERT_TRUE(server->Start());
        ASSERT_EQ(client.OpenAndLogin(server->port()), 0);
    }
    // Sends `request`, a resumable upload under `token` that the server's drop setting cuts,
    // logs in again and asks the token's status: the offset the server kept (0 after a
    // reported failure).
    uint64_t CutAndAskStatus(const PObject& request, const std::string& token) {
        PObject r;
        EXPECT_NE(client.Exchange(SCMD_RESUME_TRANSFER, request, &r), 0)
            << "the server drops the connection part way";
        client.Close();
        EXPECT_EQ(client.OpenAndLogin(server->port()), 0);
        PObject status = client.Request("resume_get_status");
        status["_resume_token"] = token.c_str();
        EXPECT_EQ(client.Exchange(SCMD_RESUME_TRANSFER, status, &r), 0);
        EXPECT_FALSE(r.hasMember("error")) << r.toString().c_str_utf8();
        return r["file"]["offset"].asUInt64();
    }

    std::unique_ptr<ServerProcess> server;
    TestClient client;
};

// Runs the cases of `suite` once per metadata store, named after it.
#define CORVANE_ON_EVERY_STORE(suite)                                                         \
    INSTANTIATE_TEST_SUITE_P(Stores, suite, ::testing::Values("sqlite", "postgresql"),        \
                             [](const ::testing::TestParamInfo<std::string>& info) {          \
                                 return info.param;                                           \
                             })
