// Downloads from a server that cannot be trusted: a small peer on 127.0.0.1 that speaks the
// framing and object stream and answers downloads with crafted replies. Paths that leave the
// folder, a body whose hash does not match and a body cut short must never put anything in
// place or touch anything outside the folder, and the worker must keep working.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "sync_test_util.h"
#include "wire/channel.h"
#include "wire/protocol.h"
#include "wire/pstream.h"
#include "wire_test_util.h"
#include "worker_fixture.h"

namespace {

namespace fs = std::filesystem;

// Stands in for the server on a loopback port: one serving thread accepts connections one at a
// time, answers "connect" and "resume_get_token" itself, records every other request and lets the
// handler build its reply.
class HostilePeer {
  public:
    // A reply plus how much of its encoding to send; the default npos sends the whole message.
    struct Answer {
        PObject reply;
        size_t cut_at = std::string::npos;  // send only this many bytes, then hang up
    };
    using Handler = std::function<Answer(const PObject& request)>;

    // The listening socket and its port exist before the thread starts, so Run never sees an unset
    // fd_.
    explicit HostilePeer(Handler handler) : handler_(std::move(handler)) {
        fd_ = wire_test::ListenLoopback(port_);
        thread_ = std::thread([this] { Run(); });
    }
    // Run rechecks the flag between bounded accepts and Serve between requests, so the join ends;
    // the listening socket is closed only after the thread that accepts on it is gone.
    ~HostilePeer() {
        // The channel reads the flag atomically from the serving thread; so must everyone else.
        std::atomic_ref<int>(stop_).store(1, std::memory_order_release);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // A copy taken under the lock, since the serving thread appends while a test may be reading.
    std::vector<PObject> Downloads() {
        std::lock_guard<std::mutex> guard(lock_);
        return downloads_;
    }

  private:
    bool Stopping() { return std::atomic_ref<int>(stop_).load(std::memory_order_acquire) != 0; }
    void Run() {
        while (!Stopping()) {
            // A bounded wait, so the loop comes back to the stop flag even when no client
            // connects.
            int fd = wire_test::AcceptWithin(fd_, 100);
            if (fd >= 0)
                Serve(fd);
        }
    }
    // Serves up to 100 requests on one connection; any read failure, such as the worker hanging
    // up, ends it.
    void Serve(int fd) {
        Channel ch;
        if (ch.Open(fd, true) != 0)
            return;
        // Gives the channel the stop flag, so a read blocked on this connection can end when the
        // destructor sets it.
        ch.SetFlag(&stop_);
        PStream stream;
        for (int i = 0; i < 100 && !Stopping(); ++i) {
            uint16_t len = 0;
            uint8_t cmd = 0, version = 0;
            PObject req;
            if (ProtoReadHeader(ch, len, cmd, version) != 0 || stream.Recv(ch, req) != 0)
                break;
            // Keys beginning with "_" travel without it.
            const ustring action = static_cast<const PObject&>(req)["action"].asString();
            Answer answer;
            // Every reply carries "alive"; a handler's Answer replaces this one whole, so handlers
            // set it themselves.
            answer.reply["alive"] = 60u;
            if (action == "connect") {
                answer.reply["server"]["package_version"]["build"] = 4000u;
            } else if (action == "resume_get_token") {
                answer.reply["resume_token"] = "feedc0de";
            } else {
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    // Recorded before the handler runs, so Downloads() lists every request that
                    // got past "connect" and "resume_get_token": an empty list means no download
                    // was ever asked for.
                    downloads_.push_back(req);
                }
                answer = handler_(req);
            }
            const std::string bytes = EncodeMessage(answer.reply);
            // With cut_at at npos the whole message goes out. For a 300400-byte message and cut_at
            // 200250, 200250 bytes are written and the connection is dropped.
            const size_t n = std::min(bytes.size(), answer.cut_at);
            if (!wire_test::WriteAll(ch.GetFd(), bytes.data(), n) || n < bytes.size())
                break;
        }
        ch.Close();
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    // A plain int only ever touched through std::atomic_ref, here and in the channel.
    int stop_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::vector<PObject> downloads_;
};

// A download reply for `content` from `offset` on; `hash` is what the reply claims.
PObject BodyReply(const TempDir& dir, const std::string& content, const std::string& hash,
                  uint64_t offset = 0) {
    // Numbers each body file, so a later reply never overwrites the file an earlier reply still
    // points at.
    static int n = 0;
    PObject r;
    r["alive"] = 60u;
    r["sync_id"] = 7u;
    r["max_id"] = 7u;
    r["is_dir"] = false;
    r["file"]["refer"] = false;
    r["file"]["is_delta"] = false;
    r["file"]["size"] = static_cast<uint64_t>(content.size());
    // The claimed hash is taken as given and need not match the content, which lets tests send a
    // lying body.
    r["file"]["hash"] = hash.c_str();
    PObject::binary_type bin;
    // Only the part from `offset` on is sent, while "size" stays the full length. With 300000
    // bytes and offset 200000, the body is 100000 bytes and the size is 300000.
    bin.path = ustring(dir.Write("body" + std::to_string(++n), content.substr(offset)));
    bin.length = content.size() - offset;
    r["file"]["data"] = bin;
    r["mtime"]["refer"] = false;
    r["mtime"]["mtime"] = 1600000000u;
    r["common_attribute"]["mtime"] = 1600000000u;
    return r;
}

class HostileDownloadTest : public ::testing::Test {
  protected:
    // The peer must exist before the pool is installed, since the pool's server info carries the
    // peer's port.
    void Start(HostilePeer::Handler handler) {
        peer = std::make_unique<HostilePeer>(std::move(handler));
        sync_test::InstallPool(sync_test::ServerInfo(peer->port()));
    }
    void TearDown() override { SetPool(nullptr); }

    // Size, hash and sync id match what BodyReply sends for the same content, so an honest reply
    // satisfies the event.
    Event ServerEvent(const std::string& path, const std::string& content,
                      Event::Type type = Event::EV_CREATE) {
        Event e;
        e.m_type = type;
        e.m_mode = Event::F_SERVER;
        e.m_path = ustring(path);
        e.m_sess_id = s.id();
        e.m_sync_id = e.m_max_id = 7;
        e.m_data_size = content.size();
        e.m_data_hash = ustring(Md4Hex(content));
        e.m_time = 1600000000;
        return e;
    }
    // Pushes `e` and runs passes until nothing is ready (bounded); every pass's result.
    std::vector<int> Run(const Event& e, int max_passes = 12) {
        EventManager::getInstance().PushServerEvent(e);
        std::vector<int> results;
        int rc = 0;
        // Stops at the first pass that finds nothing ready, or after max_passes.
        for (int i = 0; i < max_passes && worker.RunOnce(&rc); ++i)
            results.push_back(rc);
        return results;
    }
    // Everything in the working directory but the recycle bin.
    std::vector<std::string> Leftovers() {
        std::vector<std::string> out;
        // Only the top level of the working directory is listed.
        for (const auto& ent : fs::directory_iterator(s.Path("/.ObranvelWorkingDirectory")))
            if (ent.path().filename() != "#KestRecycle")
                out.push_back(ent.path().string());
        return out;
    }

    // Declared first, so the session is built before the worker and torn down after it.
    WorkerSession s{601};
    TempDir bodies;
    std::unique_ptr<HostilePeer> peer;
    Worker worker;
};

TEST_F(HostileDownloadTest, PathsOutsideTheFolderAreRefused) {
    const std::string good = "good content";
    Start(
        [&](const PObject&) { return HostilePeer::Answer{BodyReply(bodies, good, Md4Hex(good))}; });
    // A directory beside the sync folder, not inside it; the symlink below makes it reachable
    // through "/link".
    const std::string outside = s.dir.path() + "/outside";
    fs::create_directory(outside);
    WriteFile(outside + "/victim.txt", "not the daemon's");
    ASSERT_EQ(symlink(outside.c_str(), s.Path("/link").c_str()), 0);
    const struct {
        const char* path;
        Event::Type type;
    } cases[] = {
        {"/../outside/new.txt", Event::EV_CREATE},
        {"/sub/../../outside/new.txt", Event::EV_CREATE},
        {"relative.txt", Event::EV_CREATE},
        {"//outside/new.txt", Event::EV_CREATE},
        {"/link/new.txt", Event::EV_CREATE},
        {"/link/victim.txt", Event::EV_REMOVE},
        {"/link", Event::EV_REMOVE},
        {"/../outside/victim.txt", Event::EV_REMOVE},
        {"/.ObranvelWorkingDirectory/new.txt", Event::EV_CREATE},
        {"/", Event::EV_REMOVE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Refused and done (0), or dropped before it ran (1); never retried, never an error.
        for (int rc : Run(ServerEvent(c.path, good, c.type)))
            EXPECT_TRUE(rc == 0 || rc == 1) << rc;
    }
    // No case got as far as asking the peer for a body.
    EXPECT_TRUE(peer->Downloads().empty());
    EXPECT_EQ(ReadFile(outside + "/victim.txt"), "not the daemon's");
    // The victim is still the only entry, so nothing was created there.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_TRUE(Leftovers().empty());
    // Removing "/" did not take the sync folder away.
    EXPECT_TRUE(fs::is_directory(s.local));

    // The worker goes on with honest events.
    Run(ServerEvent("/fine.txt", good));
    // The handler sends the good body for every request, so this is an ordinary download.
    EXPECT_EQ(ReadFile(s.Path("/fine.txt")), good);
}

TEST_F(HostileDownloadTest, BodyWithTheWrongHashIsNeverPlaced) {
    const std::string claimed = "what the reply claims";
    const std::string sent = "something else entirely";
    Start([&](const PObject& req) {
        // Only "/ok.txt" gets a body that matches its claimed hash.
        const bool honest =
            static_cast<const PObject&>(req)["path"].asString() == ustring("/ok.txt");
        return HostilePeer::Answer{BodyReply(bodies, honest ? claimed : sent, Md4Hex(claimed))};
    });
    std::vector<int> got = Run(ServerEvent("/bad.txt", claimed));
    // Tried three times, then dropped; never put in place, nothing left staged.
    EXPECT_EQ(got, std::vector<int>({-3, -3, -3}));
    EXPECT_FALSE(fs::exists(s.Path("/bad.txt")));
    ClientFileEventInfo rec;
    EXPECT_EQ(s.db->getEventInfo("/bad.txt", rec), 0);
    EXPECT_TRUE(Leftovers().empty());

    Run(ServerEvent("/ok.txt", claimed));
    EXPECT_EQ(ReadFile(s.Path("/ok.txt")), claimed);
}

TEST_F(HostileDownloadTest, BodyCutShortIsResumedNotPlaced) {
    const std::string content = RandomBytes(300000, 7);
    const size_t cut = 200000;
    Start([&](const PObject& req) {
        // A resumed request asks for the body from this offset, and the reply sends only the rest.
        const uint64_t offset = static_cast<const PObject&>(req)["file"]["offset"].asUInt64();
        HostilePeer::Answer a{BodyReply(bodies, content, Md4Hex(content), offset)};
        if (offset == 0) {
            // Hang up in the middle of the body.
            const std::string bytes = EncodeMessage(a.reply);
            // Searching the encoded message for the body's first 64 bytes finds where the body
            // begins. If that is byte 250, cut_at is 200250 and exactly 200000 body bytes arrive.
            a.cut_at = bytes.find(content.substr(0, 64)) + cut;
        }
        return a;
    });
    EventManager::getInstance().PushServerEvent(ServerEvent("/cut.bin", content));
    int rc = 0;
    ASSERT_TRUE(worker.RunOnce(&rc));
    // -2 is the result for the cut transfer; nothing is placed yet.
    EXPECT_EQ(rc, -2);
    EXPECT_FALSE(fs::exists(s.Path("/cut.bin")));
    ASSERT_TRUE(worker.RunOnce(&rc));
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(ReadFile(s.Path("/cut.bin")) == content);
    std::vector<PObject> asked = peer->Downloads();
    // The cut request and the resumed one; "connect" and token requests are not recorded.
    ASSERT_EQ(asked.size(), 2u);
    // The second request continues after what had arrived.
    const uint64_t offset = static_cast<const PObject&>(asked[1])["file"]["offset"].asUInt64();
    EXPECT_GT(offset, 0u);
    // The resume cannot start past what the peer actually sent.
    EXPECT_LE(offset, cut);
    EXPECT_TRUE(Leftovers().empty());
}

// The user edits the file while its new version is on the wire: the edit is kept.
TEST_F(HostileDownloadTest, EditDuringTheTransferIsKept) {
    const std::string old_text = "synced before";
    const std::string server_text = "the server's new version";
    s.WriteLocal("/e.txt", old_text);
    struct stat st;
    ASSERT_EQ(stat(s.Path("/e.txt").c_str(), &st), 0);
    // Recorded as synced with the file's own mtime, size and hash, so the file counts as unchanged
    // before the download.
    s.Record("/e.txt", false, 3, static_cast<uint32_t>(st.st_mtime), old_text.size(),
             Md4Hex(old_text));
    Start([&](const PObject&) {
        // The edit lands after the worker has sent its download request and before the body comes
        // back.
        s.WriteLocal("/e.txt", "edited while downloading");
        return HostilePeer::Answer{BodyReply(bodies, server_text, Md4Hex(server_text))};
    });
    std::vector<int> got = Run(ServerEvent("/e.txt", server_text));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(ReadFile(s.Path("/e.txt")), server_text);
    int kept = 0;
    for (const auto& ent : fs::directory_iterator(s.local)) {
        // The edit survives as a copy whose name carries "_Conflict".
        if (ent.path().filename().string().find("_Conflict") != std::string::npos) {
            EXPECT_EQ(ReadFile(ent.path().string()), "edited while downloading");
            ++kept;
        }
    }
    EXPECT_EQ(kept, 1);
}

}  // namespace
