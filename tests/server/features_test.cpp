// The feature announcement of corvane-server: which additions a configuration turns off, and a
// connect reply that stays byte for byte the old one when every addition is off.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "server/features.h"
#include "server/server_config.h"
#include "server_harness.h"

namespace {

TEST(ServerFeaturesTest, DisableFeaturesValues) {
    struct Case {
        const char* text;
        int rc;
        bool all;
        std::vector<std::string> names;
    } cases[] = {
        {"all", 0, true, {}},
        {" all ", 0, true, {}},
        {"history", 0, false, {"history"}},
        {"history, batch_upload", 0, false, {"history", "batch_upload"}},
        {"not_yet_known", 0, false, {"not_yet_known"}},  // kept: a newer server may know it
        {"", -1, false, {}},
        {"history,,wait_pull", -1, false, {}},
        {"history,", -1, false, {}},
        {",history", -1, false, {}},
        {"history,all", -1, false, {}},
    };
    for (const Case& k : cases) {
        bool all = !k.all;
        std::vector<std::string> names;
        EXPECT_EQ(features::ParseDisabled(k.text, &all, &names), k.rc) << k.text;
        if (k.rc == 0) {
            EXPECT_EQ(all, k.all) << k.text;
            EXPECT_EQ(names, k.names) << k.text;
        }
    }
}

TEST(ServerFeaturesTest, AnnouncedListFollowsTheSetting) {
    const std::vector<std::string_view> known = {"history", "batch_upload", "wait_pull"};
    ServerConfig cfg;
    EXPECT_EQ(features::Announced(cfg, known),
              (std::vector<std::string>{"history", "batch_upload", "wait_pull"}));
    cfg.disabled_features = {"batch_upload", "unknown"};
    EXPECT_EQ(features::Announced(cfg, known),
              (std::vector<std::string>{"history", "wait_pull"}));
    cfg.disable_all_features = true;
    EXPECT_TRUE(features::Announced(cfg, known).empty());
    // Only names this build serves can be on.
    ServerConfig plain;
    EXPECT_FALSE(features::IsOn(plain, "no_such_addition"));
    for (std::string_view name : features::kAll) {
        EXPECT_TRUE(features::IsOn(plain, name)) << name;
        EXPECT_FALSE(features::IsOn(cfg, name)) << name;
    }
}

TEST(ServerFeaturesTest, BadSettingStopsTheStart) {
    TempDir dir;
    std::string conf = dir.path() + "/c.conf";
    WriteFile(conf, "disable_features = history,\n");
    std::string root = dir.path() + "/root";
    std::vector<std::string> args = {"corvane-server", "--root", root, "--config", conf};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    ServerConfig cfg;
    std::string err;
    EXPECT_EQ(ParseServerArgs(static_cast<int>(argv.size()), argv.data(), &cfg, &err), -1);
    EXPECT_NE(err.find("disable_features"), std::string::npos) << err;
}

// Reads exactly `n` bytes from `fd` within 10 s; what arrived.
std::string RecvExactly(int fd, size_t n) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[4096];
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

std::string ConnectBytes() {
    PObject req;
    req["_action"] = "connect";
    req["session"] = kToken;
    req["view_id"] = static_cast<uint64_t>(1);
    req["_agent"] = "features-test";
    // Packet header: magic, version, command 14 (connect), payload length 0.
    return FromHex("5a1ce3073c") + std::string(1, '\x0e') + std::string(2, '\0') +
           EncodeMessage(req);
}

TEST(ServerFeaturesTest, AllOffAnswersConnectAsBefore) {
    // The reply of a server without additions, as it has always been encoded.
    PObject before;
    before["alive"] = static_cast<uint64_t>(60);
    before["server"]["package_version"]["build"] = static_cast<uint64_t>(4000);
    const std::string expected = EncodeMessage(before);
    ASSERT_FALSE(expected.empty());

    ServerProcess quiet("disable_features = all");
    ASSERT_TRUE(quiet.Start());
    int fd = ConnectRaw(quiet.port());
    ASSERT_GE(fd, 0);
    // Two connects in a row: the second reply must begin right where the first ends, so the
    // first is exactly these bytes and nothing more.
    ASSERT_TRUE(SendRaw(fd, ConnectBytes() + ConnectBytes()));
    EXPECT_EQ(RecvExactly(fd, 2 * expected.size()), expected + expected);
    close(fd);

    // With additions on, the reply lists them under "server" and nowhere else.
    ServerProcess server;
    ASSERT_TRUE(server.Start());
    TestClient c;
    PObject reply;
    ASSERT_EQ(c.Open(server.port()), 0);
    ASSERT_EQ(c.Login(kToken, 1, false, &reply), 0);
    EXPECT_EQ(reply["server"]["package_version"]["build"].asUInt32(), 4000u);
    EXPECT_EQ(reply["server"].hasMember("features"), features::kAll.size() > 0);
    const PObject& list = reply["server"]["features"];
    ASSERT_EQ(list.asArray().size(), features::kAll.size());
    for (size_t i = 0; i < features::kAll.size(); ++i)
        EXPECT_EQ(std::string(list[i].asString().c_str_utf8()), std::string(features::kAll[i]));
}

}  // namespace
