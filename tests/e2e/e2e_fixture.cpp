/*
 * Runs real daemons against a real server for the end-to-end tests. Machine owns one daemon
 * process together with its own sync folder and config directory. Start writes the config and log
 * levels, then Link launches the daemon, links it to a server port and adds session 1 for a view;
 * Restart repeats Link on the same process object. E2ETest starts one server per suite, and each
 * test takes the next view so tests do not see each other's files; StartOwnServer swaps in a
 * private server for a single test. Waiting helpers judge progress from the daemon's database
 * cursor, its status reply and lines counted in its log.
 */
#include "e2e_fixture.h"

#include <sqlite3.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/wait.h"
#include "test_pki.h"

namespace fs = std::filesystem;

namespace e2e {

namespace {

// Enough views for every test of one program run; each test takes the next one.
std::string ViewList() {
    // Gives "1,2,…,64".
    std::string views;
    for (int v = 1; v <= 64; ++v) {
        views += (v > 1 ? "," : "") + std::to_string(v);
    }
    return views;
}

// Each machine runs one session.
constexpr uint64_t kSessionId = 1;

// Uses ASSERT inside a void function, so callers wrap it in ASSERT_NO_FATAL_FAILURE when the
// failure must stop the test.
void WriteWhole(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

}  // namespace

// Both directories live in the machine's own temporary directory; the "conf" subfolder is created
// before any config is written.
Machine::Machine(std::string name) : m_name(std::move(name)) {
    m_folder = m_dir.File("folder");
    m_config = m_dir.File("config");
    fs::create_directories(m_folder);
    fs::create_directories(m_config + "/conf");
}

Machine::~Machine() {
    m_daemon.reset();  // the harness kills a daemon that still runs
}

// The port, view and options are kept so that Link, and later Restart, can reuse them. An empty
// blacklist option falls back to kOpenBlackList.
void Machine::Start(int port, uint64_t view, const MachineOptions& options) {
    m_port = port;
    m_view = view;
    m_options = options;
    DaemonProcess::MakeConfigFolder(
        m_config, options.blacklist.empty() ? std::string(kOpenBlackList) : options.blacklist);
    // The workers' debug lines too: some cases look for what a transfer did; the puller's
    // for its rounds without news (QuietPulls).
    const std::string levels = m_dir.File("levels.conf");
    ASSERT_NO_FATAL_FAILURE(WriteWhole(levels,
                                       "client_debug = 7\nworker_debug = 7\n"
                                       "syncer_debug = 7\nconnection_debug = 6\n"));
    m_daemon = std::make_unique<DaemonProcess>("log_level_file_path = " + levels + "\n" +
                                               options.daemon_config);
    ASSERT_NO_FATAL_FAILURE(Link());
}

// Reuses the same DaemonProcess and config directory, so the restarted daemon finds the databases
// it left behind.
void Machine::Restart() {
    ASSERT_NE(m_daemon, nullptr);
    ASSERT_NO_FATAL_FAILURE(Link());
}

// The order is fixed: the daemon must be running and must report its port before it can be linked,
// and it must be linked before a session is added.
void Machine::Link() {
    ASSERT_TRUE(m_daemon->Start()) << m_name << ": the daemon did not announce its port\n"
                                   << m_daemon->StderrText();
    // This is a copy of the connection options, so the machine name is added without changing
    // m_options.
    PObject connection = m_options.connection;
    connection["computer_name"] = m_name.c_str();
    std::string error;
    const std::string token = m_options.token.empty() ? std::string(kToken) : m_options.token;
    ASSERT_EQ(m_daemon->Link(m_port, token, connection, &error), 0) << m_name << ": " << error;
    PObject add = DaemonProcess::Request("add_session");
    add["connection_id"] = static_cast<uint64_t>(1);
    add["session_id"] = kSessionId;
    add["view_id"] = m_view;
    add["config_path"] = m_config.c_str();
    add["sync_folder"] = m_folder.c_str();
    add["recursive"] = m_options.recursive;
    // Control reports problems with EXPECT only, so the HasFailure check at the end is what turns
    // any failure here into a fatal one.
    Control(add);
    Resume();
    ASSERT_FALSE(::testing::Test::HasFailure()) << m_name << " was not linked";
}

void Machine::Kill() {
    m_daemon->Kill();
}

// A reply carrying an "error" member counts as a failure. The reply is returned either way.
PObject Machine::Control(const PObject& request) {
    PObject reply;
    EXPECT_EQ(m_daemon->Send(request, &reply), 0) << m_name << ": no reply";
    EXPECT_FALSE(reply.hasMember("error"))
        << m_name << ": " << request.toString().c_str_utf8() << " -> "
        << reply.toString().c_str_utf8();
    return reply;
}

void Machine::Pause() {
    Control(DaemonProcess::Request("pause"));
}

void Machine::Resume() {
    Control(DaemonProcess::Request("resume"));
}

// The new blacklist is written first, then the session is reloaded while paused, and the daemon is
// resumed at the end.
void Machine::ReloadBlacklist(const std::string& blacklist) {
    DaemonProcess::MakeConfigFolder(m_config, blacklist);
    Pause();
    PObject reload = DaemonProcess::Request("reload_session");
    reload["session_id"] = kSessionId;
    Control(reload);
    Resume();
}

// An mtime of 0 leaves the time the file was written. The result of utime is not checked.
void Machine::Write(const std::string& rel, const std::string& content, int64_t mtime) const {
    const fs::path target = m_folder + rel;
    fs::create_directories(target.parent_path());
    // Outside the sync folder, then renamed in: the daemon sees one complete new file.
    const std::string temp = m_dir.File("write.tmp");
    WriteWhole(temp, content);
    if (mtime != 0) {
        utimbuf times{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
        ::utime(temp.c_str(), &times);
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    EXPECT_FALSE(ec) << "rename to " << target << ": " << ec.message();
}

// Unlike Write, this rewrites the existing file in place at its own path, with no rename.
void Machine::Edit(const std::string& rel, const std::string& content) const {
    WriteWhole(m_folder + rel, content);
}

std::string Machine::Read(const std::string& rel) const {
    return ReadAll(m_folder + rel);
}

// The search resumes one byte after each hit, so occurrences that overlap are each counted.
size_t Machine::CountInLog(const std::string& text) const {
    const std::string log = m_daemon->LogText();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
}

std::string Machine::QuietLine() const {
    return "session '" + std::to_string(kSessionId) + "' is uptodate.";
}

std::string Machine::PullLine() const {
    return "pull event by session " + std::to_string(kSessionId) + " (";
}

size_t Machine::QuietPulls() const {
    return CountInLog(QuietLine());
}

size_t Machine::PullsSent() const {
    return CountInLog(PullLine());
}

// True only when the newest "uptodate" line comes after the newest pull line. A log with quiet
// lines but no pull line also counts.
bool Machine::LastPullQuiet() const {
    const std::string log = m_daemon->LogText();
    const size_t quiet = log.rfind(QuietLine());
    const size_t pull = log.rfind(PullLine());
    return quiet != std::string::npos && (pull == std::string::npos || quiet > pull);
}

// Adds unfinished_files across all sessions in the status reply; a reply without session_list
// gives 0.
uint64_t Machine::Unfinished() {
    const PObject status = Control(DaemonProcess::Request("get_status"));
    uint64_t unfinished = 0;
    if (status.hasMember("session_list")) {
        for (const PObject& s : status["session_list"].asArray())
            unfinished += s["unfinished_files"].asUInt64();
    }
    return unfinished;
}

// Reads the daemon's sync_id straight from its SQLite database, read-only. Any failure to open,
// prepare or step yields 0, so callers simply keep waiting.
uint64_t Machine::Cursor() const {
    sqlite3* db = nullptr;
    uint64_t cursor = 0;
    const std::string path = m_config + "/db/event-db.sqlite";
    // The busy timeout lets the read wait up to 2 s while the daemon holds a lock on the database.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT value FROM config_table WHERE key = 'sync_id'", -1,
                               &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(st, 0);
            cursor = text != nullptr ? std::strtoull(reinterpret_cast<const char*>(text),
                                                     nullptr, 10)
                                     : 0;
        }
        sqlite3_finalize(st);
    }
    // Outside the if because sqlite3_open_v2 can return a handle even when it fails, and that
    // handle must still be closed.
    sqlite3_close(db);
    return cursor;
}

// Static, so the server and the view counter are shared by every test that derives from E2ETest in
// the program.
ServerProcess* E2ETest::s_server = nullptr;
uint64_t E2ETest::s_next_view = 1;

// The shared server serves every view from ViewList and uses the shared test certificate and key.
void E2ETest::SetUpTestSuite() {
    // The daemons move items the user asked to leave out into the user's trash: a trash of
    // this program's own, never the real user's.
    static TempDir user_data;
    setenv("XDG_DATA_HOME", user_data.path().c_str(), 1);
    const wire_test::TestPki& pki = wire_test::SharedTestPki();
    s_server = new ServerProcess("views = " + ViewList() + "\ntls_cert = " + pki.server_cert +
                                 "\ntls_key = " + pki.server_key + "\n");
    // If the server fails to start, s_server is left null, and SetUp then fails each test instead
    // of the suite crashing.
    if (!s_server->Start()) {
        delete s_server;
        s_server = nullptr;
    }
}

void E2ETest::TearDownTestSuite() {
    if (s_server != nullptr) {
        s_server->Stop();
        delete s_server;
        s_server = nullptr;
    }
}

// Tests on the shared server get views 1, 2, 3… in the order they run.
void E2ETest::SetUp() {
    ASSERT_NE(s_server, nullptr) << "corvane-server did not start";
    m_server = s_server;
    m_view = s_next_view++;
}

// The private server replaces the shared one for this test only. m_server now points at it, so
// ServerTree and WaitCaughtUp follow it, and the view becomes 1.
ServerProcess& E2ETest::StartOwnServer(const std::string& config) {
    m_own_server = std::make_unique<ServerProcess>(config);
    EXPECT_TRUE(m_own_server->Start()) << "corvane-server with " << config;
    m_server = m_own_server.get();
    m_view = 1;
    return *m_own_server;
}

// The server stores each view's files under root/views/<view>.
std::string E2ETest::ServerTree() const {
    return m_server->root() + "/views/" + std::to_string(m_view);
}

void E2ETest::WaitCaughtUp(Machine& m) {
    TestClient client;
    ASSERT_EQ(client.OpenAndLogin(m_server->port(), m_view), 0);
    // A pull from far beyond every change answers with the view's newest sync id.
    const uint64_t newest = client.Pull("/", UINT64_MAX / 2, m_view)["next_sync_id"].asUInt64();
    ASSERT_TRUE(WaitUntil([&] { return m.Cursor() >= newest; }, kConverge, 100ms))
        << m.name() << " did not pull up to " << newest << " (at " << m.Cursor() << ")";
}

void E2ETest::WaitSettled(Machine& m) {
    ASSERT_NO_FATAL_FAILURE(WaitCaughtUp(m));
    ASSERT_TRUE(WaitUntil([&] { return m.Unfinished() == 0; }, kConverge, 100ms))
        << m.name() << " still has " << m.Unfinished() << " events to carry out";
    // Last, so that the caller acts right after a pull: the next is a whole period away.
    ASSERT_NO_FATAL_FAILURE(WaitQuietPulls(m, 1));
}

// The target is counted from the current total, so only pulls that finish after this call count.
void E2ETest::WaitQuietPulls(Machine& m, size_t rounds) {
    const size_t target = m.QuietPulls() + rounds;
    ASSERT_TRUE(WaitUntil([&] { return m.QuietPulls() >= target; }, kConverge, 100ms))
        << m.name() << " did not finish " << rounds << " pulls without news (" << m.QuietPulls()
        << " of " << target << ")";
}

void E2ETest::StartPair(const MachineOptions& a, const MachineOptions& b) {
    ASSERT_NO_FATAL_FAILURE(A->Start(m_server->port(), m_view, a));
    ASSERT_NO_FATAL_FAILURE(B->Start(m_server->port(), m_view, b));
}

// Every 200 ms it lists all roots, and compares file contents only once every listing equals the
// first. The last listing of the first root is returned even when the trees never converge.
Tree E2ETest::Converge(const std::vector<std::string>& roots, std::chrono::seconds limit) {
    std::vector<Tree> trees(roots.size());
    const bool same = WaitUntil(
        [&] {
            for (size_t i = 0; i < roots.size(); ++i) {
                trees[i] = ListTree(roots[i]);
            }
            for (size_t i = 1; i < roots.size(); ++i) {
                if (trees[i] != trees[0]) {
                    return false;
                }
            }
            // Bytes only once the cheap comparison agrees.
            return SameContents(roots, trees[0]);
        },
        limit, 200ms);
    // The failure text shows the first tree in full and only the differences of each other root
    // from it.
    if (!same) {
        std::string text = "the trees did not converge within " +
                           std::to_string(ScaledDeadline(limit).count()) + " s\n" + roots[0] +
                           ":\n" + Describe(trees[0]);
        for (size_t i = 1; i < roots.size(); ++i) {
            text += "differences of " + roots[i] + ":\n" + Diff(trees[0], trees[i]);
        }
        ADD_FAILURE() << text;
    }
    return trees[0];
}

}  // namespace e2e
