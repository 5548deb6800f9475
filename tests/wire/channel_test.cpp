// Plain channel: exact reads and buffered writes over real loopback sockets, ring wrap-around,
// the abort flag, the inactivity limit and connection failures.
#include "wire/channel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <thread>

#include "wire/result_codes.h"
#include "wire_test_util.h"

using namespace wire_test;

namespace {

// A channel on one end of a loopback connection; the test drives the other end raw.
struct ChannelPair {
    ChannelPair(size_t capacity = CHANNEL_BUFFER_SIZE) : ch(capacity) {
        EXPECT_EQ(ch.Open(sp.release_a(), true), 0);
        ch.SetTimeout(2);
    }
    SocketPair sp;
    Channel ch;
};

// Bytes waiting in the socket `fd` that nobody has read yet; -1 on error.
int Queued(int fd) {
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

Bytes Pattern(size_t n, unsigned seed = 7) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>((i * 131 + seed) >> 3);
    }
    return b;
}

}  // namespace

TEST(ErrorStrings, TableAndBounds) {
    EXPECT_STREQ(GetErrorString(0), "Successful");
    EXPECT_STREQ(GetErrorString(-2), "I/O error");
    EXPECT_STREQ(GetErrorString(2), "I/O error");  // the sign is ignored
    EXPECT_STREQ(GetErrorString(-19), "no permission ");
    EXPECT_STREQ(GetErrorString(-23), "file locked or no permission");
    EXPECT_STREQ(GetErrorString(-24), "Unknown error");
    EXPECT_STREQ(GetErrorString(7), "Server error");
    EXPECT_STREQ(GetErrorString(INT32_MIN), "Unknown error");
}

TEST(ChannelIntegers, BigEndianBothWays) {
    ChannelPair p;
    ASSERT_TRUE(WriteAll(p.sp.b, Bytes{0x01, 0x02, 0x03, 0x04, 0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04,
                                       0x05, 0x06, 0x07, 0x08, 0x7F}));
    uint32_t v32 = 0;
    uint16_t v16 = 0;
    uint64_t v64 = 0;
    uint8_t v8 = 0;
    ASSERT_EQ(p.ch.ReadInt32(v32), 0);
    EXPECT_EQ(v32, 16909060u);
    ASSERT_EQ(p.ch.ReadInt16(v16), 0);
    EXPECT_EQ(v16, 0xABCDu);
    ASSERT_EQ(p.ch.ReadInt64(v64), 0);
    EXPECT_EQ(v64, 0x0102030405060708ull);
    ASSERT_EQ(p.ch.ReadByte(v8), 0);
    EXPECT_EQ(v8, 0x7F);

    ASSERT_EQ(p.ch.WriteInt16(0x0102), 0);
    ASSERT_EQ(p.ch.WriteInt32(0x03040506), 0);
    ASSERT_EQ(p.ch.WriteInt64(0x0708090A0B0C0D0Eull), 0);
    ASSERT_EQ(p.ch.FlushWrite(0), 0);
    Bytes expect(14);
    std::iota(expect.begin(), expect.end(), 1);
    EXPECT_EQ(ReadExactly(p.sp.b, 14), expect);
    EXPECT_EQ(p.ch.Convert(uint32_t(0x01020304)), 0x04030201u);
}

TEST(ChannelWrite, OversizeBlockIsRefusedAndNothingSent) {
    ChannelPair p;
    Bytes block(CHANNEL_BUFFER_SIZE + 1, 1);
    EXPECT_EQ(p.ch.Write(block.data(), block.size()), WIRE_INVALID_ARG);
    p.ch.Close();
    EXPECT_TRUE(ReadToEof(p.sp.b).empty());
}

TEST(ChannelWrite, FullRingFlushesJustEnoughBeforeBuffering) {
    ChannelPair p;
    Bytes first = Pattern(50000, 1), second = Pattern(50000, 2);
    ASSERT_EQ(p.ch.Write(first.data(), first.size()), 0);
    ASSERT_EQ(p.ch.Write(second.data(), second.size()), 0);
    // Nothing flushed explicitly yet: what arrives left because the ring was short of room.
    Bytes early = ReadExactly(p.sp.b, 50000 + 50000 - CHANNEL_BUFFER_SIZE, 3000);
    EXPECT_EQ(early.size(), 18080u);
    ASSERT_EQ(p.ch.FlushWrite(0), 0);
    Bytes rest = ReadExactly(p.sp.b, 100000 - early.size());
    Bytes all = early;
    all.insert(all.end(), rest.begin(), rest.end());
    Bytes expect = first;
    expect.insert(expect.end(), second.begin(), second.end());
    EXPECT_EQ(all, expect);
}

TEST(ChannelRings, OddSizesAcrossWrapAroundKeepOrder) {
    // A small ring makes every transfer wrap many times in both directions.
    ChannelPair p(1000);
    Bytes data = Pattern(300000);
    int peer = p.sp.b;
    auto echo = std::async(std::launch::async, [peer, &data] {
        // the peer sends everything and collects what comes back
        std::thread writer([peer, &data] { WriteAll(peer, data); });
        Bytes back = ReadExactly(peer, data.size(), 10000);
        writer.join();
        return back;
    });
    Bytes got(data.size());
    size_t at = 0, step = 1;
    while (at < data.size()) {
        size_t n = std::min(step, data.size() - at);
        ASSERT_EQ(p.ch.Read(got.data() + at, n), 0);
        ASSERT_EQ(p.ch.Write(got.data() + at, n), 0);
        at += n;
        step = step % 887 + 113;  // 113..999: always fits the ring
    }
    ASSERT_EQ(p.ch.FlushWrite(0), 0);
    EXPECT_EQ(got, data);
    EXPECT_EQ(echo.get(), data);
}

TEST(ChannelRead, PeerCloseGivesIoErrorAndDeliversWhatArrived) {
    ChannelPair p;
    ASSERT_TRUE(WriteAll(p.sp.b, Bytes{1, 2, 3}));
    ::close(p.sp.release_b());
    uint8_t buf[8];
    size_t done = 99;
    EXPECT_EQ(p.ch.Read(buf, sizeof(buf), done), WIRE_IO);
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(buf[2], 3);
}

TEST(ChannelRead, SilentPeerHitsTheInactivityLimit) {
    ChannelPair p;
    p.ch.SetTimeout(1);
    uint8_t b;
    EXPECT_EQ(p.ch.ReadByte(b), WIRE_TIMEOUT);
}

TEST(ChannelRead, ArrivingBytesExtendTheWait) {
    ChannelPair p;
    p.ch.SetTimeout(2);
    timeval poll{0, 100000};
    p.ch.SetPollInterval(poll);
    const int peer = p.sp.b;
    const int fd = p.ch.GetFd();
    constexpr uint8_t kBytes = 32;
    // One byte every 0.25 s, each taken by the channel before the next pause starts, until
    // the read has lasted well beyond the limit without ever being silent that long; then
    // the rest at once.
    std::thread trickle([peer, fd] {
        const auto start = std::chrono::steady_clock::now();
        uint8_t i = 0;
        for (; i + 1 < kBytes && std::chrono::steady_clock::now() - start < std::chrono::seconds(3);
             ++i) {
            WriteAll(peer, &i, 1);
            WaitUntil([fd] { return Queued(fd) == 0; }, std::chrono::seconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        for (; i < kBytes; ++i) {
            WriteAll(peer, &i, 1);
        }
    });
    uint8_t buf[kBytes];
    EXPECT_EQ(p.ch.Read(buf, sizeof(buf)), 0);
    trickle.join();
    for (uint8_t i = 0; i < kBytes; ++i) {
        EXPECT_EQ(buf[i], i);
    }
}

TEST(ChannelWrite, PeerThatNeverReadsHitsTheInactivityLimit) {
    ChannelPair p;
    p.ch.SetTimeout(1);
    p.ch.SetPollInterval(timeval{0, 200000});
    Bytes block(CHANNEL_BUFFER_SIZE, 0x5A);
    int rc = 0;
    // Socket buffers take a few MiB; the bound only keeps a broken channel from looping.
    for (int i = 0; i < 4000 && rc == 0; ++i) {
        rc = p.ch.Write(block.data(), block.size());
    }
    EXPECT_EQ(rc, WIRE_TIMEOUT);
}

TEST(ChannelAbort, FlagStopsReadsAndFlushesWithoutTouchingTheSocket) {
    ChannelPair p;
    int abort_flag = 1;
    p.ch.SetFlag(&abort_flag);
    uint8_t b;
    EXPECT_EQ(p.ch.ReadByte(b), WIRE_INTERRUPTED);
    ASSERT_EQ(p.ch.WriteByte(9), 0);  // buffering is not stopped, sending is
    EXPECT_EQ(p.ch.FlushWrite(0), WIRE_INTERRUPTED);
    EXPECT_TRUE(ReadExactly(p.sp.b, 1, 200).empty());

    abort_flag = 0;
    ASSERT_EQ(p.ch.FlushWrite(0), 0);
    EXPECT_EQ(ReadExactly(p.sp.b, 1), Bytes{9});
}

TEST(ChannelAbort, FlagSetByAnotherThreadBreaksAnUnlimitedWait) {
    ChannelPair p;
    p.ch.SetTimeout(0);  // no inactivity limit: only the flag can end the wait
    timeval poll{0, 100000};
    p.ch.SetPollInterval(poll);
    int abort_flag = 0;
    p.ch.SetFlag(&abort_flag);
    const int fd = p.ch.GetFd();
    ASSERT_TRUE(WriteAll(p.sp.b, Bytes{7}));
    ASSERT_TRUE(WaitUntil([fd] { return Queued(fd) == 1; }, std::chrono::seconds(5)));
    // Raised once the channel has taken the first of the two bytes it reads: it is then
    // waiting for the second, which never comes.
    std::thread stopper([&abort_flag, fd] {
        WaitUntil([fd] { return Queued(fd) == 0; }, std::chrono::seconds(10));
        std::atomic_ref<int>(abort_flag).store(1);
    });
    uint8_t buf[2];
    size_t done = 0;
    EXPECT_EQ(p.ch.Read(buf, sizeof(buf), done), WIRE_INTERRUPTED);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(buf[0], 7);
    stopper.join();
}

TEST(ChannelOpen, FailuresAndStates) {
    Channel ch;
    EXPECT_TRUE(ch.IsClosed());
    uint8_t b;
    EXPECT_EQ(ch.ReadByte(b), WIRE_IO);
    EXPECT_EQ(ch.Open("not-an-address", 1), WIRE_INVALID_ARG);
    EXPECT_EQ(ch.Open(nullptr, 1), WIRE_INVALID_ARG);
    EXPECT_EQ(ch.Open(-1, true), WIRE_INVALID_ARG);
    EXPECT_EQ(ch.Open("127.0.0.1", FreePort()), WIRE_IO);  // nothing listens there
    EXPECT_TRUE(ch.IsClosed());
    EXPECT_EQ(ch.Close(), 0);  // closing a closed channel is harmless
}

TEST(ChannelOpen, ConnectsAdoptsAndRefusesASecondSocket) {
    EchoServer echo;
    Channel ch;
    ASSERT_EQ(ch.Open("127.0.0.1", echo.port()), 0);
    EXPECT_FALSE(ch.IsClosed());
    EXPECT_EQ(ch.GetPeerName(), "127.0.0.1");
    SocketPair other;
    EXPECT_EQ(ch.Open(other.a, true), WIRE_INVALID_ARG);  // not adopted: `other` still owns it

    const char msg[] = "ping";
    ASSERT_EQ(ch.Write(msg, 4), 0);
    ASSERT_EQ(ch.FlushWrite(0), 0);
    char back[4];
    ASSERT_EQ(ch.Read(back, 4), 0);
    EXPECT_EQ(std::string(back, 4), "ping");

    ch.Close();
    EXPECT_TRUE(ch.IsClosed());
    ASSERT_EQ(ch.Open("127.0.0.1", echo.port()), 0);  // a closed channel opens again
}

// Nagle's algorithm held every message written while an earlier one was unacknowledged until
// the peer's delayed acknowledgement (40 ms): each reply after the first of a pipeline, and
// each pipelined request after the first, waited so. Both ways of opening turn it off, with
// the options flag and without; a socket that is not TCP is still adopted.
TEST(ChannelOpen, MessagesAreNotHeldForAnAcknowledgement) {
    auto no_delay = [](Channel& ch) {
        int on = -1;
        socklen_t len = sizeof(on);
        EXPECT_EQ(getsockopt(ch.GetFd(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
        return on;
    };
    EchoServer echo;
    Channel connected;
    ASSERT_EQ(connected.Open("127.0.0.1", echo.port()), 0);
    EXPECT_NE(no_delay(connected), 0);
    for (bool set_options : {true, false}) {
        SCOPED_TRACE(set_options);
        SocketPair sp;
        Channel adopted;
        ASSERT_EQ(adopted.Open(sp.release_a(), set_options), 0);
        EXPECT_NE(no_delay(adopted), 0);
    }
    int unix_pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, unix_pair), 0);
    Channel local;
    EXPECT_EQ(local.Open(unix_pair[0], true), 0);
    ASSERT_EQ(local.Write("ok", 2), 0);
    ASSERT_EQ(local.FlushWrite(0), 0);
    EXPECT_EQ(ReadExactly(unix_pair[1], 2), (Bytes{'o', 'k'}));
    ::close(unix_pair[1]);
}

TEST(ChannelClose, FlushesBufferedBytes) {
    ChannelPair p;
    ASSERT_EQ(p.ch.Write("tail", 4), 0);
    p.ch.Close();
    EXPECT_EQ(ReadToEof(p.sp.b), (Bytes{'t', 'a', 'i', 'l'}));
}
