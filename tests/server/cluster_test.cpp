// Several corvane-server instances serving one view from one PostgreSQL store and one shared
// root: sync ids stay unique and increasing across instances, and a pull running while both
// commit never skips an entry; scripts/cluster.sh puts them behind HAProxy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "cluster_script.h"
#include "server_fixture.h"

namespace {

// What a client saw pulling from 0 to the end, page by page: (path, sync id) in order.
using Seen = std::vector<std::pair<std::string, uint64_t>>;

// Pulls `view` root from `*cursor` once, appending the records; false on a failed exchange.
bool PullOnce(TestClient& c, uint64_t* cursor, Seen* seen, size_t* got) {
    PObject r = c.Pull("/", *cursor);
    if (r.hasMember("transport_failed") || r.hasMember("error"))
        return false;
    const PObject& list = r["event_list"];
    *got = list.asArray().size();
    for (size_t i = 0; i < *got; ++i)
        seen->emplace_back(list[i]["path"].asString().c_str_utf8(), list[i]["sync_id"].asUInt64());
    *cursor = r["next_sync_id"].asUInt64();
    return true;
}

// Every path once, ids strictly increasing: what a client that applies pulls in order needs.
void ExpectOnceInOrder(const Seen& seen, const std::set<std::string>& expected,
                       const std::string& who) {
    std::set<std::string> paths;
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_TRUE(paths.insert(seen[i].first).second) << who << ": twice: " << seen[i].first;
        if (i > 0) {
            EXPECT_GT(seen[i].second, seen[i - 1].second) << who << ": at " << seen[i].first;
        }
    }
    EXPECT_EQ(paths, expected) << who;
}

TEST(ClusterTest, TwoInstancesOneViewGiveEveryEntryOnceInOrder) {
    ServerProcess a("instance = a", "postgresql");
    ServerProcess b(a, "b");
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    const int ports[2] = {a.port(), b.port()};
    constexpr int kThreads = 4;  // two per instance
    constexpr int kEach = 125;   // 500 uploads in all

    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        expected.insert("/t" + std::to_string(t));
        for (int i = 0; i < kEach; ++i)
            expected.insert("/t" + std::to_string(t) + "/f" + std::to_string(i));
    }

    std::atomic<int> uploading{kThreads};
    std::mutex m;
    std::map<std::string, uint64_t> answered;  // path -> sync id its upload reply named
    std::vector<std::string> failures;
    std::vector<std::thread> uploaders;
    for (int t = 0; t < kThreads; ++t) {
        uploaders.emplace_back([&, t] {
            TestClient c;
            if (c.OpenAndLogin(ports[t % 2]) != 0) {
                std::lock_guard<std::mutex> g(m);
                failures.push_back("login of uploader " + std::to_string(t));
            }
            for (int i = 0; i < kEach; ++i) {
                std::string path = "/t" + std::to_string(t) + "/f" + std::to_string(i);
                PObject r = c.Upload(path, "content of " + path, 0);
                std::lock_guard<std::mutex> g(m);
                if (r.hasMember("error") || r["sync_id"].asUInt64() == 0)
                    failures.push_back(path + ": " + r.toString().c_str_utf8());
                else
                    answered[path] = r["sync_id"].asUInt64();
            }
            --uploading;
        });
    }
    // A puller on each instance follows the view while both commit, as a daemon would.
    Seen during[2];
    bool pull_ok[2] = {true, true};
    std::vector<std::thread> pullers;
    for (int p = 0; p < 2; ++p) {
        pullers.emplace_back([&, p] {
            TestClient c;
            if (c.OpenAndLogin(ports[p]) != 0) {
                pull_ok[p] = false;
                return;
            }
            uint64_t cursor = 0;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
            for (int round = 0; round < 100000 && std::chrono::steady_clock::now() < deadline;
                 ++round) {
                bool done = uploading.load() == 0;  // read before the pull: it then sees all
                size_t got = 0;
                if (!PullOnce(c, &cursor, &during[p], &got)) {
                    pull_ok[p] = false;
                    return;
                }
                if (done && got == 0)
                    return;
                if (got == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            pull_ok[p] = false;  // never caught up
        });
    }
    for (auto& t : uploaders)
        t.join();
    for (auto& t : pullers)
        t.join();
    ASSERT_TRUE(failures.empty()) << failures.size() << " failed, first " << failures.front();
    ASSERT_EQ(answered.size(), static_cast<size_t>(kThreads * kEach));
    std::set<uint64_t> ids;
    for (const auto& [path, id] : answered)
        EXPECT_TRUE(ids.insert(id).second) << "sync id " << id << " given twice";

    for (int p = 0; p < 2; ++p) {
        const std::string who = "instance " + std::string(1, static_cast<char>('a' + p));
        EXPECT_TRUE(pull_ok[p]) << who;
        ExpectOnceInOrder(during[p], expected, who + " pulling during the uploads");
        // Afterwards, from the start.
        TestClient c;
        ASSERT_EQ(c.OpenAndLogin(ports[p]), 0);
        Seen after;
        uint64_t cursor = 0;
        size_t got = 1;
        for (int round = 0; round < 100 && got > 0; ++round)
            ASSERT_TRUE(PullOnce(c, &cursor, &after, &got));
        ExpectOnceInOrder(after, expected, who + " pulling afterwards");
        for (const auto& [path, id] : after) {
            if (answered.count(path)) {
                EXPECT_EQ(id, answered[path]) << path;
            }
        }
    }
}

}  // namespace

namespace {

// scripts/cluster.sh as a user runs it: started, used through its proxy, stopped.
TEST(ClusterScriptTest, InstancesBehindTheProxyServeOneView) {
    TempDir dir;
    ClusterScript cluster;
    std::string error;
    ASSERT_TRUE(cluster.Start(dir.path(), 2, "", &error)) << error;
    const std::vector<int>& servers = cluster.servers();
    const int proxy = cluster.proxy();
    const std::string& token = cluster.token();
    // The one-node Ceph beside them takes an object and gives it back.
    ASSERT_FALSE(cluster.ceph_conf().empty());
    const std::string object = dir.File("object");
    WriteFile(object, "an object in the cluster's pool");
    const std::string rados = "timeout 60 rados -c " + cluster.ceph_conf() + " -p corvane ";
    ASSERT_EQ(std::system((rados + "put probe " + object).c_str()), 0);
    ASSERT_EQ(std::system((rados + "get probe " + object + ".back").c_str()), 0);
    EXPECT_EQ(ReadFile(object + ".back"), "an object in the cluster's pool");

    // Two connections through the proxy (round robin: one per instance), one upload each.
    for (int i = 0; i < 2; ++i) {
        TestClient c;
        ASSERT_EQ(c.Open(proxy), 0);
        PObject r;
        ASSERT_EQ(c.Login(token.c_str(), 1, false, &r), 0);
        ASSERT_FALSE(r.hasMember("error")) << r.toString().c_str_utf8();
        c.SetSession(token);
        std::string path = "/via-proxy-" + std::to_string(i);
        r = c.Upload(path, "through the proxy " + std::to_string(i), 0);
        ASSERT_FALSE(r.hasMember("error")) << r.toString().c_str_utf8();
    }
    // Each instance serves both.
    for (int port : servers) {
        TestClient c;
        ASSERT_EQ(c.Open(port), 0);
        ASSERT_EQ(c.Login(token.c_str(), 1), 0);
        c.SetSession(token);
        PObject r = c.Pull("/", 0);
        ASSERT_EQ(r["event_list"].asArray().size(), 2u) << "instance on " << port;
        PObject d = c.Download("/via-proxy-1", 0, c.GetToken());
        EXPECT_EQ(ReadFile(d["file"]["data"].asBinary().path.c_str_utf8()), "through the proxy 1");
    }
}

}  // namespace
