// Whole-system runs: two "machines" (each a real corvane-daemon with its own sync folder,
// config folder, databases and log) sync one view of a real corvane-server, everything on
// 127.0.0.1.
//
// One server serves the whole test program (started in SetUpTestSuite, with TLS configured
// and many views); each test takes a view of its own, so tests never see each other's files.
// Cases that need a server of their own (a test setting that cuts a transfer, a server that is
// killed) start one with StartOwnServer. Every wait is bounded; a failing wait reports the
// trees it compared.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/pobject.h"
#include "daemon_harness.h"
#include "server_harness.h"
#include "support/temp_dir.h"
#include "tree.h"

namespace e2e {

using namespace std::chrono_literals;

// How long a whole-tree convergence may take before the test fails. Generous: two daemons, a
// server and the other test programs share two cores.
constexpr std::chrono::seconds kConverge{90};

// Options of a machine's session and connection.
struct MachineOptions {
    bool recursive = true;
    // More "link_connection" keys (TLS, proxy, relay); they override the defaults.
    PObject connection;
    // The black list of the session (empty: a list that filters nothing).
    std::string blacklist;
    // More lines of the daemon's configuration file (the TLS trust, for instance).
    std::string daemon_config;
    // The login token of the link ("": the harness servers' kToken).
    std::string token;
};

// One machine: a daemon process, its sync folder and the session's config folder.
class Machine {
  public:
    // `name` becomes the connection's computer name (it appears in conflict names).
    explicit Machine(std::string name);
    ~Machine();

    // Starts the daemon and links it: link, link_connection to 127.0.0.1:`port` with the
    // harness token, add_session for `view`, resume. Fails the test (fatally) on any error.
    void Start(int port, uint64_t view, const MachineOptions& options = MachineOptions());
    // Starts the daemon again after Kill with the same config, databases and folder,
    // and links it the same way.
    void Restart();
    // kill -9 of the daemon.
    void Kill();

    // One control request; its reply. Adds the failure to the test when the reply has "error".
    PObject Control(const PObject& request);
    void Pause();
    void Resume();
    // Rewrites the black list, then pause, reload_session, resume.
    void ReloadBlacklist(const std::string& blacklist);

    const std::string& name() const { return m_name; }
    const std::string& folder() const { return m_folder; }
    std::string Path(const std::string& rel) const { return m_folder + rel; }
    // Writes `content` at the session path `rel` (parents made), with `mtime` when not 0.
    // The file is written to a temporary name first and renamed, so the daemon never picks up
    // a half-written file.
    void Write(const std::string& rel, const std::string& content, int64_t mtime = 0) const;
    // Rewrites the file at `rel` in place, as an editor that saves over the file does.
    void Edit(const std::string& rel, const std::string& content) const;
    std::string Read(const std::string& rel) const;
    Tree List() const { return ListTree(m_folder); }
    // The session's stored pull cursor, read from its event database (0 when unreadable).
    uint64_t Cursor() const;
    // How many pulls of the session so far found nothing new on the server, counted in the
    // daemon's log (its puller logs each such round, and the log holds far less than the size
    // at which it is rotated in these tests). A paused session does not pull.
    size_t QuietPulls() const;
    // How many pulls the session has sent so far (the same log). With the server's waiting
    // pull, a pull without news is one the server held for its whole bound.
    size_t PullsSent() const;
    // Whether the latest pull sent has come back without news (none is on the wire).
    bool LastPullQuiet() const;
    // Events of the session not yet carried out, from get_status ("unfinished_files").
    uint64_t Unfinished();
    DaemonProcess& daemon() { return *m_daemon; }

  private:
    void Link();
    size_t CountInLog(const std::string& text) const;
    std::string QuietLine() const;
    std::string PullLine() const;

    std::string m_name;
    TempDir m_dir;
    std::string m_folder;
    std::string m_config;
    int m_port = 0;
    uint64_t m_view = 0;
    MachineOptions m_options;
    std::unique_ptr<DaemonProcess> m_daemon;
};

class E2ETest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // The shared server, and the view of this test.
    static ServerProcess& server() { return *s_server; }
    uint64_t view() const { return m_view; }
    // The server's tree of this test's view.
    std::string ServerTree() const;

    // Starts a server of this test's own (the harness's sessions, views 1 and 2, plus
    // `config`); the test then uses view 1 of it.
    ServerProcess& StartOwnServer(const std::string& config);

    // Waits until every folder of `roots` holds the same tree: same paths and types, and for
    // files the same size, modification time and bytes. Fails the test with the trees on
    // time-out. Returns the common tree (or the first one on failure).
    Tree Converge(const std::vector<std::string>& roots,
                  std::chrono::seconds limit = kConverge);
    // Both machines and the server's view.
    Tree ConvergeAll(Machine& a, Machine& b, std::chrono::seconds limit = kConverge) {
        return Converge({a.folder(), b.folder(), ServerTree()}, limit);
    }

    // Waits until `m` has pulled everything the server's view holds. A folder removal is only
    // sent with the sync ids this machine has pulled, so a removal made before then is refused
    // by the server (safely) and the folder stays.
    void WaitCaughtUp(Machine& m);
    // Waits until `m` has caught up (as above), has no event left to carry out, and has then
    // finished a pull that found nothing new: what `m` would do about the server's view and
    // its own folder as they are has been done, and its next pull is a whole period away. A
    // test that expects nothing to move looks then.
    void WaitSettled(Machine& m);
    // Waits until `m` has finished `rounds` more pulls that found nothing new. The puller waits
    // its full period after such a pull, so this is `rounds` - 1 whole pull periods of every
    // machine at least (they all have the same period).
    void WaitQuietPulls(Machine& m, size_t rounds);

    // Machines A and B on the shared server, linked to this test's view.
    void StartPair(const MachineOptions& a = MachineOptions(),
                   const MachineOptions& b = MachineOptions());

    std::unique_ptr<Machine> A = std::make_unique<Machine>("PC-A");
    std::unique_ptr<Machine> B = std::make_unique<Machine>("PC-B");

  private:
    static ServerProcess* s_server;
    static uint64_t s_next_view;
    uint64_t m_view = 0;
    std::unique_ptr<ServerProcess> m_own_server;
    ServerProcess* m_server = nullptr;
};

}  // namespace e2e
