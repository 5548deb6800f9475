// The same two-way sync with machine A reaching the server over TLS checked against the test
// CA, through tinyproxy, and through the test relay. A counting relay (or the relay's own
// count) shows that A really took that road.
#include "e2e_fixture.h"
#include "support/wait.h"
#include "recording_relay.h"
#include "test_pki.h"
#include "test_relay.h"
#include "tinyproxy.h"

namespace e2e {
namespace {

class TransportTest : public E2ETest {
  protected:
    // One new file each way, A's holding `a_text`; both machines and the server agree.
    void SyncOneFileEachWay(const std::string& a_text) {
        A->Write("/from-a.txt", a_text);
        B->Write("/from-b/note.txt", "note from B\n");
        ConvergeAll(*A, *B);
        EXPECT_EQ(B->Read("/from-a.txt"), a_text);
        EXPECT_EQ(A->Read("/from-b/note.txt"), "note from B\n");
    }
    static std::string TrustTestCa() {
        return "tls_ca_file = " + wire_test::SharedTestPki().ca_cert + "\ntls_verify = true\n";
    }
};

TEST_F(TransportTest, TlsWithVerification) {
    sync_test::RecordingRelay wire(server().port());
    MachineOptions tls;
    tls.connection["use_ssl"] = true;
    tls.daemon_config = TrustTestCa();
    // A third machine trusts only an unrelated CA: the server's certificate must not pass.
    MachineOptions wrong_ca = tls;
    wrong_ca.daemon_config =
        "tls_ca_file = " + wire_test::SharedTestPki().other_ca + "\ntls_verify = true\n";
    Machine C("PC-C");
    ASSERT_NO_FATAL_FAILURE(C.Start(server().port(), view(), wrong_ca));
    C.Write("/from-c.txt", "must not arrive\n");
    ASSERT_NO_FATAL_FAILURE(A->Start(wire.port(), view(), tls));
    ASSERT_NO_FATAL_FAILURE(B->Start(server().port(), view()));
    SyncOneFileEachWay("a line that must never cross the wire in clear\n");
    const std::string sent = wire.Sent();
    EXPECT_FALSE(sent.empty());
    EXPECT_EQ(sent.find(kToken), std::string::npos) << "the login token crossed in clear";
    EXPECT_EQ(sent.find("never cross the wire"), std::string::npos);

    // C tried, and refused the server for its certificate; nothing of C went anywhere.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return C.daemon().LogText().find("certificate verify failed") != std::string::npos;
        },
        kConverge, 100ms));
    EXPECT_EQ(ListTree(ServerTree()).count("/from-c.txt"), 0u);
    EXPECT_EQ(C.List().count("/from-a.txt"), 0u) << "C synced without a trusted server";
}

TEST_F(TransportTest, ThroughTinyproxy) {
    ASSERT_NE(wire_test::TinyproxyBinary(), nullptr) << "tinyproxy is not installed";
    wire_test::Tinyproxy proxy("", "");
    ASSERT_TRUE(proxy.ready());
    // A talks to the proxy through a counting relay: what it sends first is the proxy request.
    sync_test::RecordingRelay to_proxy(proxy.port());
    MachineOptions via_proxy;
    via_proxy.connection["use_proxy"] = true;
    via_proxy.connection["proxy_ip"] = "127.0.0.1";
    via_proxy.connection["proxy_port"] = static_cast<uint64_t>(to_proxy.port());
    ASSERT_NO_FATAL_FAILURE(A->Start(server().port(), view(), via_proxy));
    ASSERT_NO_FATAL_FAILURE(B->Start(server().port(), view()));
    SyncOneFileEachWay("through the proxy\n");
    EXPECT_EQ(to_proxy.Sent().rfind("CONNECT 127.0.0.1:" + std::to_string(server().port()), 0),
              0u);
}

TEST_F(TransportTest, ThroughTheRelay) {
    wire_test::TestRelay relay(wire_test::SharedTestPki());
    MachineOptions via_relay;
    via_relay.connection["use_tunnel"] = true;
    via_relay.connection["tunnel_ip"] = "127.0.0.1";
    via_relay.connection["tunnel_port"] = static_cast<uint64_t>(relay.port());
    via_relay.daemon_config = TrustTestCa();
    ASSERT_NO_FATAL_FAILURE(A->Start(server().port(), view(), via_relay));
    ASSERT_NO_FATAL_FAILURE(B->Start(server().port(), view()));
    SyncOneFileEachWay("through the relay\n");
    EXPECT_GT(relay.tunnels_opened(), 0);
}

}  // namespace
}  // namespace e2e
