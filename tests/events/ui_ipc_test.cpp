/*
 * Exercises the static UI_IPC report calls against a listener the test owns. The fixture prepares
 * an IPCListener, writes a config whose ui_port names that listener, and loads it into the
 * process-wide Settings, where the reports look up their destination. Each test makes a report
 * first and only then calls Received, which decodes the message with a second UI_IPC. Failure
 * cases point Settings at a RefusingPort instead, and one test counts connection failures in the
 * daemon log.
 */
#include "events/ui_ipc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/logger.h"
#include "base/settings.h"
#include "support/temp_dir.h"
#include "wire/ipc.h"

namespace {

// Points the process-wide settings at `port` as the UI port.
void SetUIPort(const TempDir& dir, int port) {
    // The file is overwritten on each call, so repointing the port within a test replaces the
    // earlier value rather than adding to it.
    const std::string conf = dir.path() + "/ui.conf";
    std::ofstream(conf) << "ui_port = " << port << "\n";
    ASSERT_EQ(Settings::getInstance().loadConfigSettings(ustring(conf)), 0);
    // Reading the port back confirms that the singleton took the new value before any report
    // relies on it.
    ASSERT_EQ(Settings::getInstance().getUIPort(), port);
}

// A loopback port where connections are refused, held for the test's whole time: bound, never
// listening, without SO_REUSEADDR, so no other test process running alongside can listen there
// (a port merely closed could be taken by one and receive this test's reports).
class RefusingPort {
  public:
    // sin_port is left zero by value-initialisation, so bind takes any free loopback port and
    // getsockname reads back which one; if socket, bind or getsockname fails, number stays -1 and
    // the callers' port() > 0 asserts stop the test.
    RefusingPort() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            number = ntohs(sa.sin_port);
    }
    ~RefusingPort() {
        if (fd >= 0)
            close(fd);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return number; }

  private:
    int fd = -1;
    int number = -1;
};

class UIIpcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The listener exists before Settings name its port, so a report made in any test reaches
        // it unless that test repoints the setting.
        port = listener.prepare(31000);
        ASSERT_GT(port, 0);
        SetUIPort(dir, port);
    }

    // Accepts the connection a report made and reads its one message.
    PObject Received() {
        PObject msg;
        EXPECT_TRUE(listener.isReady());
        const int sock = listener.accept();
        EXPECT_GE(sock, 0);
        // A fresh UI_IPC wraps only the accepted socket and is destroyed after one Recv, so each
        // further report must open a new connection to be seen.
        UI_IPC ui;
        EXPECT_EQ(ui.Open(sock), 0);
        EXPECT_EQ(ui.Recv(msg), 0);
        ui.Destroy();
        return msg;
    }

    // The path holds a space so the tests see it come back unaltered; only F_DIR is set here, and
    // callers add F_SERVER themselves.
    static Event FileEvent(bool dir) {
        Event e;
        e.m_type = Event::EV_MODIFY;
        e.m_sess_id = 77;
        e.m_path = "/docs/a b.txt";
        e.m_mode = dir ? Event::F_DIR : 0;
        return e;
    }

    TempDir dir;
    IPCListener listener;
    int port = -1;
};

TEST_F(UIIpcTest, FileNotificationsCarryTheirKeys) {
    // "from_server" says which way a finished file went; the syncing report has no such key.
    const struct {
        const char* notify;
        bool dir;
        bool server;
        int (*send)(const Event&);
        size_t keys;
    } cases[] = {
        {"recent_file", true, true, UI_IPC::ReportFileEventToUI, 6},
        {"recent_file", false, false, UI_IPC::ReportFileEventToUI, 6},
        {"syncing_file", false, true, UI_IPC::ReportFileSyncingEventToUI, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notify);
        Event e = FileEvent(c.dir);
        // ORed rather than assigned, so the first case carries both F_DIR and F_SERVER.
        if (c.server)
            e.m_mode |= Event::F_SERVER;
        ASSERT_EQ(c.send(e), 0);
        const PObject msg = Received();
        EXPECT_EQ(msg["notify"].asString(), ustring(c.notify));
        EXPECT_EQ(msg["session_id"].asUInt64(), 77u);
        EXPECT_EQ(msg["path"].asString(), ustring("/docs/a b.txt"));
        EXPECT_EQ(msg["is_dir"].asBool(), c.dir);
        // is_dir must be sent as an integer, not a boolean, for isInteger to hold.
        EXPECT_TRUE(msg["is_dir"].isInteger());
        EXPECT_EQ(msg["event_type"].asInt32(), Event::EV_MODIFY);
        if (c.keys == 6) {
            EXPECT_TRUE(msg["from_server"].isInteger());
            EXPECT_EQ(msg["from_server"].asBool(), c.server);
        }
        // Counting keys shows nothing else is sent: five common keys, plus from_server for
        // recent_file.
        EXPECT_EQ(msg.asMap().size(), c.keys);
    }
}

TEST_F(UIIpcTest, LockedFileCarriesReasonAndCode) {
    // The code -13 comes back unchanged in error.code, beside a fixed reason text.
    ASSERT_EQ(UI_IPC::ReportFileLockedEventToUI(FileEvent(false), -13), 0);
    const PObject msg = Received();
    EXPECT_EQ(msg["notify"].asString(), ustring("locked_file"));
    EXPECT_EQ(msg["session_id"].asUInt64(), 77u);
    EXPECT_EQ(msg["path"].asString(), ustring("/docs/a b.txt"));
    EXPECT_FALSE(msg["is_dir"].asBool());
    EXPECT_EQ(msg["error"]["reason"].asString(), ustring("file locked"));
    EXPECT_EQ(msg["error"]["code"].asInt32(), -13);
    EXPECT_FALSE(msg.hasMember("event_type"));
}

TEST_F(UIIpcTest, ErrorNotifications) {
    ASSERT_EQ(UI_IPC::ReportConnectionErrorToUI(3, -6), 0);
    PObject msg = Received();
    EXPECT_EQ(msg["notify"].asString(), ustring("error"));
    EXPECT_EQ(msg["connection_id"].asInt32(), 3);
    EXPECT_EQ(msg["error_type"].asInt32(), -6);
    EXPECT_FALSE(msg.hasMember("session_id"));

    // 0x100000001 does not fit in 32 bits, so reading it back intact shows the session id is
    // carried as 64 bits.
    ASSERT_EQ(UI_IPC::ReportSessionErrorToUI(0x100000001ULL, -9), 0);
    msg = Received();
    EXPECT_EQ(msg["notify"].asString(), ustring("error"));
    EXPECT_EQ(msg["session_id"].asUInt64(), 0x100000001ULL);
    EXPECT_EQ(msg["error_type"].asInt32(), -9);
    EXPECT_FALSE(msg.hasMember("connection_id"));
}

TEST_F(UIIpcTest, LastBreathAsksToTerminate) {
    ASSERT_EQ(UI_IPC::LastBreath(), 0);
    const PObject msg = Received();
    EXPECT_EQ(msg["action"].asString(), ustring("connection_terminate"));
}

TEST_F(UIIpcTest, NothingListeningFailsWithMinusOne) {
    RefusingPort refusing;
    ASSERT_GT(refusing.port(), 0);
    // The port is bound but never listening, so the connection is refused and each kind of report
    // returns -1 instead of 0.
    SetUIPort(dir, refusing.port());
    EXPECT_EQ(UI_IPC::ReportFileEventToUI(FileEvent(false)), -1);
    EXPECT_EQ(UI_IPC::ReportSessionErrorToUI(1, -2), -1);
    EXPECT_EQ(UI_IPC::LastBreath(), -1);
}

// Without a UI every report fails, but the log says so once per outage, not once per report.
TEST_F(UIIpcTest, AnAbsentUIIsLoggedOncePerOutage) {
    const std::string log = dir.path() + "/daemon.log";
    // Logging to a file in the test directory lets the test count what the failing reports wrote.
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, ustring(log), ustring(), 1), 0);
    const Event e = FileEvent(false);
    ASSERT_EQ(UI_IPC::ReportFileEventToUI(e), 0);  // the UI is there: no outage yet
    (void)Received();
    RefusingPort refusing;
    ASSERT_GT(refusing.port(), 0);
    // From here on every report fails: five file events and one session error together make up one
    // outage.
    SetUIPort(dir, refusing.port());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(UI_IPC::ReportFileEventToUI(e), -1);
    EXPECT_EQ(UI_IPC::ReportSessionErrorToUI(1, -2), -1);
    // The UI comes back: a report gets through, and the next outage is logged again.
    SetUIPort(dir, port);
    EXPECT_EQ(UI_IPC::ReportFileEventToUI(e), 0);
    const PObject msg = Received();
    EXPECT_EQ(msg["notify"].asString(), ustring("recent_file"));
    SetUIPort(dir, refusing.port());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(UI_IPC::ReportFileEventToUI(e), -1);
    Logger::Destroy();
    std::ifstream in(log);
    std::string line;
    int open_failed = 0;
    while (std::getline(in, line))
        open_failed += line.find("Open ui socket failed") != std::string::npos;
    // Two matches means one line for each outage: the six failures of the first add one line, and
    // the three of the second add one more.
    EXPECT_EQ(open_failed, 2);
}

}  // namespace
