// The control action catalogue as tables, one per state of the daemon, run in order against one
// daemon: each row is a request, the error text it must get (or none), the reply keys it must
// carry and, where the content matters, a check of the reply.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "daemon_fixture.h"

namespace {

// One table row: the request, the error text the reply must carry, the other reply members it must
// have, an optional set-up run before sending and an optional check run on the reply. RunRow
// checks the exact member count, so `keys` must name every member besides "ack" and "error".
struct Row {
    std::string what;
    PObject request;
    std::string error;              // "" = the reply must carry no "error"
    std::vector<std::string> keys;  // further keys the reply must carry
    std::function<void()> before;   // file-system set-up for the row (may be empty)
    // Checks of the reply's content beyond its keys (may be empty).
    std::function<void(const PObject& reply)> check;

    // Lets a row be written as a brace list of four to six items; `before` and `check` default to
    // empty functions, which RunRow skips. A row that needs only a check passes nullptr for
    // `before`, as the status rows do.
    Row(std::string w, PObject r, std::string e, std::vector<std::string> k,
        std::function<void()> b = nullptr, std::function<void(const PObject&)> c = nullptr)
        : what(std::move(w)),
          request(std::move(r)),
          error(std::move(e)),
          keys(std::move(k)),
          before(std::move(b)),
          check(std::move(c)) {}
};

// The rows sent while the daemon is in one state; the last row may move it to the next.
struct Phase {
    // Only a label for failure traces; the daemon's real state comes from the rows already sent,
    // so the phases must run in table order.
    std::string state;
    std::vector<Row> rows;
};

// A request that holds nothing but its "action".
PObject Req(const char* action) {
    return DaemonProcess::Request(action);
}

// The rows use session id 0 in "resume" to address every session at once.
PObject WithId(const char* action, uint64_t id) {
    PObject r = Req(action);
    r["session_id"] = id;
    return r;
}

// A full connection request for connection 1 on loopback. The "session" token and the proxy
// password are searched for in the log at the end of the test, to show they were masked.
PObject Connection(const char* action, int port) {
    PObject r = Req(action);
    r["connection_id"] = static_cast<uint64_t>(1);
    r["server_ip"] = "127.0.0.1";
    r["server_port"] = static_cast<uint64_t>(port);
    r["session"] = kToken;
    r["computer_name"] = "table";
    r["proxy_password"] = "proxy-secret-4711";
    return r;
}

// Takes the request by value, so the caller's object keeps its keys; the copy loses one key so a
// row can provoke "Invalid parameters".
PObject Without(PObject r, const char* key) {
    r.asMap().erase(key);
    return r;
}

// An add_session request for connection 1 and view 1; the folder and config path come from the
// caller's strings.
PObject Session(uint64_t id, const std::string& folder, const std::string& config) {
    PObject r = WithId("add_session", id);
    r["connection_id"] = static_cast<uint64_t>(1);
    r["view_id"] = static_cast<uint64_t>(1);
    r["sync_folder"] = folder.c_str();
    r["config_path"] = config.c_str();
    return r;
}

// The session ids of a get_status reply, in order.
std::vector<uint64_t> SessionIds(const PObject& status) {
    // Stays empty when the reply has no "session_list", so a daemon without sessions compares
    // equal to an empty vector.
    std::vector<uint64_t> ids;
    if (status.hasMember("session_list")) {
        for (const PObject& s : status["session_list"].asArray())
            ids.push_back(s["session_id"].asUInt64());
    }
    return ids;
}

// Runs the set-up, sends the request, then checks the ack, the error, the keys, the member count
// and finally the row's own check. A failing ASSERT returns from RunRow only, so the later rows
// still run against the same daemon.
void RunRow(DaemonProcess& d, const Row& row) {
    SCOPED_TRACE(row.what);
    if (row.before)
        row.before();
    PObject reply;
    ASSERT_EQ(d.Send(row.request, &reply), 0);
    // Every reply, with or without an error, carries ack "ok".
    EXPECT_EQ(reply["ack"].asString(), "ok");
    if (row.error.empty())
        EXPECT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
    else
        EXPECT_EQ(reply["error"].asString(), row.error.c_str()) << reply.toString().c_str_utf8();
    // Example for the member-count check below: "status with a session" has no error and two keys,
    // so its reply must have exactly 3 members. "remove all with one running" has an error and one
    // key, which also gives 1 + 1 + 1 = 3.
    for (const std::string& key : row.keys)
        EXPECT_TRUE(reply.hasMember(key)) << key << " in " << reply.toString().c_str_utf8();
    // Replies carry nothing beyond what the table names.
    EXPECT_EQ(reply.asMap().size(), 1 + row.keys.size() + (row.error.empty() ? 0 : 1))
        << reply.toString().c_str_utf8();
    // Runs last, so it may index members that the key checks above have already found.
    if (row.check)
        row.check(reply);
}

void RunPhases(DaemonProcess& d, const std::vector<Phase>& phases) {
    for (const Phase& phase : phases) {
        // Nested under this trace, each row's SCOPED_TRACE names both the phase and the row in a
        // failure message.
        SCOPED_TRACE("daemon " + phase.state);
        for (const Row& row : phase.rows)
            RunRow(d, row);
    }
}

}  // namespace

TEST_F(DaemonTest, EveryActionAnswersWithItsKeysAndErrors) {
    DaemonProcess d;
    ASSERT_TRUE(d.Start());
    // a and b are sibling sync folders under the test's work folder, and their config folders sit
    // beside them.
    const std::string a = work.path() + "/a", b = work.path() + "/b";
    const std::string conf_a = work.path() + "/conf-a", conf_b = work.path() + "/conf-b";
    // Kept out of the work folder, because one row offers work.path() itself as a sync folder and
    // its config folder must not lie inside it.
    const std::string conf_out = d.dir() + "/conf-out";  // outside every sync folder
    DaemonProcess::MakeConfigFolder(conf_out);
    // a/inner gives the rows a folder nested in session 1's folder.
    std::filesystem::create_directories(a + "/inner");
    // b/conf becomes a valid config folder inside b, for the row that places a config folder
    // within its own sync folder.
    std::filesystem::create_directories(b + "/conf");
    DaemonProcess::MakeConfigFolder(conf_a);
    DaemonProcess::MakeConfigFolder(conf_b);
    DaemonProcess::MakeConfigFolder(b + "/conf");
    const int port = server().port();
    // Never created, so add_session with this config path fails.
    const std::string missing = work.path() + "/missing-config";
    // The filter text that the last two reload rows write into conf_a, first as the black list and
    // then as the white list.
    const std::string broken = "[Version]\nmajor = 1\nminor = 0\n[NoSuchSection]\n";

    const std::vector<Phase> phases = {
        {"not linked",
         {
             {"status of a bare daemon", Req("get_status"), "", {}},
             {"unlink before link", Req("unlink"), "", {}},
             {"reload without a pool",
              Connection("reload_connection", port),
              "Invalid connection",
              {}},
             {"link_connection without session",
              Without(Connection("link_connection", port), "session"),
              "Invalid parameters",
              {}},
             {"reload_connection without server_port",
              Without(Connection("reload_connection", port), "server_port"),
              "Invalid parameters",
              {}},
             {"add_session before link",
              Session(1, a, conf_a),
              "Failed to create registry entry.",
              {}},
             {"link", Req("link"), "", {}},
         }},
        {"linked, without a connection",
         {
             {"link while linked", Req("link"), "Already linked", {}},
             {"link_connection", Connection("link_connection", port), "", {}},
         }},
        {"connected, without a session",
         {
             {"link_connection again reloads", Connection("link_connection", port), "", {}},
             {"status with a pool", Req("get_status"), "", {"connection_list"}},
             {"reload_connection", Connection("reload_connection", port), "", {}},
             {"add_session without sync_folder",
              Without(Session(1, a, conf_a), "sync_folder"),
              "Invalid parameters.",
              {}},
             {"add_session with a missing config folder",
              Session(1, a, missing),
              "Failed to create registry entry.",
              {}},
             {"add_session", Session(1, a, conf_a), "", {}},
         }},
        {"with session 1, not yet resumed",
         {
             {"status with a session",
              Req("get_status"),
              "",
              {"session_list", "connection_list"},
              nullptr,
              [](const PObject& reply) {
                  // Exactly one session (id 1) and connection 1 are listed.
                  EXPECT_EQ(SessionIds(reply), std::vector<uint64_t>{1});
                  EXPECT_EQ(reply["connection_list"][0]["connection_id"].asUInt64(), 1u);
                  // Registered paused; resume starts it.
                  EXPECT_EQ(reply["session_list"][0]["paused"].asUInt64(), 1u);
              }},
             {"same session id again",
              Session(1, b, conf_b),
              "Failed to create registry entry.",
              {}},
             {"folder inside another session's",
              Session(2, a + "/inner", conf_out),
              "Failed to create registry entry.",
              {}},
             {"folder containing another session's",
              Session(2, work.path(), conf_out),
              "Failed to create registry entry.",
              {}},
             {"same folder through another spelling",
              Session(2, a + "/inner/..", conf_out),
              "Failed to create registry entry.",
              {}},
             {"config folder inside the sync folder",
              Session(2, b, b + "/conf"),
              "Failed to create registry entry.",
              {}},
             {"config folder inside another session's folder",
              Session(2, b, a + "/inner"),
              "Failed to create registry entry.",
              {}},
             {"session id 0 (all sessions)",
              Session(0, b, conf_b),
              "Failed to create registry entry.",
              {}},
             {"second session", Session(2, b, conf_b), "", {}},
             {"reload_session without id", Req("reload_session"), "Invalid parameter", {}},
             {"reload_session of an unknown id",
              WithId("reload_session", 99),
              "Invalid session.",
              {}},
             {"resume session 1", WithId("resume", 1), "", {}},
         }},
        {"with session 1 running, session 2 not resumed",
         {
             {"reload_session of a running session",
              WithId("reload_session", 1),
              "Reload session without puase",
              {}},
             {"remove a running session",
              WithId("remove_session", 1),
              "Remove session without puase",
              {}},
             {"remove an unknown session", WithId("remove_session", 99), "Invalid session.", {}},
             {"remove all with one running",
              Req("remove_session"),
              "Remove session without puase",
              {"skipped_sessions"},
              nullptr,
              [&d](const PObject& reply) {
                  // Sends its own get_status after the daemon has answered the remove-all row.
                  // Session 2, never resumed, must be gone, while the running session 1 stays and
                  // is the one listed in skipped_sessions.
                  PObject status;
                  ASSERT_EQ(d.Send(Req("get_status"), &status), 0);
                  EXPECT_EQ(SessionIds(status), std::vector<uint64_t>{1})
                      << "session 2 was removed";
                  // paused 0 shows that session 1 is still running after the failed removal.
                  EXPECT_EQ(status["session_list"][0]["paused"].asUInt64(), 0u);
                  EXPECT_EQ(reply["skipped_sessions"].asArray().size(), 1u);
                  EXPECT_EQ(reply["skipped_sessions"][0].asUInt64(), 1u);
              }},
             {"pause all", Req("pause"), "", {}},
         }},
        {"with session 1 paused",
         {
             {"status of a paused session",
              Req("get_status"),
              "",
              {"session_list", "connection_list"},
              nullptr,
              [](const PObject& reply) {
                  // After "pause all", session 1 reports paused 1 again.
                  EXPECT_EQ(reply["session_list"][0]["paused"].asUInt64(), 1u);
              }},
             {"reload_session", WithId("reload_session", 1), "", {}},
             {"reload_session with a broken black list",
              WithId("reload_session", 1),
              "Failed to load black list.",
              {},
              [&] { DaemonProcess::MakeConfigFolder(conf_a, broken); }},
             {"reload_session with a broken white list",
              WithId("reload_session", 1),
              "Failed to load white list.",
              {},
              [&] { DaemonProcess::MakeConfigFolder(conf_a, kOpenBlackList, broken); }},
             {"resume all", WithId("resume", 0), "", {}},
         }},
        {"with session 1 running again",
         {
             {"pause session 1", WithId("pause", 1), "", {}},
             {"unlink_connection removes the paused sessions", Req("unlink_connection"), "", {}},
             {"unlink", Req("unlink"), "", {}},
         }},
        {"unlinked again",
         {
             {"status after unlink", Req("get_status"), "", {}},
         }},
    };
    // Each row's failure is reported under its phase and row name, and the next row still runs.
    RunPhases(d, phases);
    // The working directory was made by the set-up.
    EXPECT_TRUE(std::filesystem::is_directory(a + "/.ObranvelWorkingDirectory/#KestRecycle"));
    // Stays empty; the send below only has to fail.
    PObject none;
    // The daemon ends without answering a stop, so the receive fails and Send returns non-zero.
    EXPECT_NE(d.Send(Req("stop"), &none), 0) << "a stop gets no reply";
    // Stop ignores the result of its own send and waits up to 20 s for the child to exit, so it
    // works while the daemon is already ending.
    EXPECT_EQ(d.Stop(), 0);
    // Secrets of the requests never reach the log, though every request was logged.
    std::string log = d.LogText();
    // The request marker must be present, so the absence of the secrets below means they were
    // masked rather than never logged.
    EXPECT_NE(log.find("recieve msg >>> "), std::string::npos);
    EXPECT_EQ(log.find(kToken), std::string::npos);
    EXPECT_EQ(log.find("proxy-secret-4711"), std::string::npos);
    // The mask text that stands in the log where the secrets were.
    EXPECT_NE(log.find("***"), std::string::npos);
}
