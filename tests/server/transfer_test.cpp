// corvane-server over real sockets: uploads with their checks, deduplication, resumable
// uploads and downloads, deltas, removal, concurrent commits and a crash during an upload.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "delta/delta_file_reader.h"
#include "server_fixture.h"

namespace {

std::string BodyOf(const PObject& reply) {
    return ReadFile(reply["file"]["data"].asBinary().path.c_str_utf8());
}

class TransferTest : public ServerFixture {
  protected:
    // A resumable upload request of `content` to `path`, its body starting at `offset`.
    PObject ResumeUpload(const std::string& path, const std::string& content,
                         const std::string& token, uint64_t offset) {
        PObject req = client.Request("resume_upload");
        req["sync_id"] = static_cast<uint64_t>(0);
        req["max_id"] = static_cast<uint64_t>(0);
        req["path"] = path.c_str();
        req["is_dir"] = false;
        req["common_attribute"]["mtime"] = static_cast<uint64_t>(1234);
        req["file"]["size"] = static_cast<uint64_t>(content.size());
        req["file"]["hash"] = Md4Hex(content).c_str();
        req["file"]["refer"] = false;
        req["file"]["is_delta"] = false;
        PObject::binary_type bin;
        bin.path = ustring(client.WriteTemp(content));
        bin.offset = offset;
        bin.length = content.size() - offset;
        req["file"]["data"] = bin;
        req["mtime"]["refer"] = false;
        req["mtime"]["mtime"] = static_cast<uint64_t>(1234);
        req["mac_attribute"]["refer"] = true;
        req["exec_bit"]["refer"] = true;
        req["_resume_token"] = token.c_str();
        return req;
    }
    // Writes the delta from `base` to `target` into the scratch directory; its path.
    std::string MakeDelta(const std::string& base, const std::string& target) {
        std::string sig = client.WriteTemp(""), delta = client.WriteTemp("");
        SimpleFileReader a;
        a.setFile(ustring(client.WriteTemp(base)));
        a.setSignature(ustring(sig));
        EXPECT_EQ(a.readFile(), 0);
        SimpleFileReader b;
        b.setFile(ustring(client.WriteTemp(target)));
        b.setDelta(ustring(delta), ustring(sig));
        EXPECT_EQ(b.readFile(), 0);
        return delta;
    }
    // A delta upload of `target` to `path` over the server's version `base_sync`.
    PObject DeltaUpload(const std::string& path, uint64_t base_sync, const std::string& delta,
                        const std::string& target, const std::string& claimed_hash) {
        PObject req = client.Request("upload");
        req["sync_id"] = base_sync;
        req["max_id"] = base_sync;
        req["path"] = path.c_str();
        req["is_dir"] = false;
        req["file"]["size"] = static_cast<uint64_t>(target.size());
        req["file"]["hash"] = claimed_hash.c_str();
        req["file"]["refer"] = false;
        req["file"]["is_delta"] = true;
        PObject::binary_type bin;
        bin.path = ustring(delta);
        bin.length = ReadFile(delta).size();
        req["file"]["data"] = bin;
        req["mtime"]["refer"] = true;
        PObject r;
        if (client.Exchange(SCMD_EVT_RECV_4, req, &r) != 0)
            r["transport_failed"] = true;
        return r;
    }
};

TEST_P(TransferTest, ConflictOnStaleBaseButNotOnEqualContent) {
    Boot();
    TestClient other;
    ASSERT_EQ(other.OpenAndLogin(server->port()), 0);
    ASSERT_EQ(client.Upload("/f", "one", 0)["sync_id"].asUInt64(), 1u);
    EXPECT_EQ(ErrorCode(other.Upload("/f", "two", 0)), 24576u);
    PObject same = other.Upload("/f", "one", 0);
    EXPECT_FALSE(same.hasMember("error"));
    EXPECT_EQ(same["sync_id"].asUInt64(), 1u) << "equal content keeps the server's version";
    EXPECT_EQ(client.Pull("/", 0)["next_sync_id"].asUInt64(), 1u) << "nothing was committed";
    PObject dir = client.Request("upload");
    dir["path"] = "/f";
    dir["is_dir"] = true;
    dir["sync_id"] = static_cast<uint64_t>(1);
    PObject r;
    ASSERT_EQ(client.Exchange(SCMD_EVT_RECV_4, dir, &r), 0);
    EXPECT_EQ(ErrorCode(r), 24576u) << "a directory where a file is";
    r = client.Upload("/f", "three", 1);
    EXPECT_EQ(r["sync_id"].asUInt64(), 2u);
    EXPECT_EQ(ReadFile(server->root() + "/views/1/f"), "three");
    // A file below a file cannot be made.
    EXPECT_EQ(ErrorCode(client.Upload("/f/g", "x", 0)), 24576u);
}

TEST_P(TransferTest, NoBaseForReferOrDeltaOnMissingPath) {
    Boot();
    for (bool delta : {false, true}) {
        PObject req = client.Request("upload");
        req["path"] = "/missing";
        req["is_dir"] = false;
        req["file"]["size"] = static_cast<uint64_t>(3);
        req["file"]["hash"] = Md4Hex("abc").c_str();
        req["file"]["refer"] = !delta;
        req["file"]["is_delta"] = delta;
        if (delta) {
            PObject::binary_type bin;
            bin.path = ustring(client.WriteTemp("junk"));
            bin.length = 4;
            req["file"]["data"] = bin;
        }
        PObject r;
        ASSERT_EQ(client.Exchange(SCMD_EVT_RECV_4, req, &r), 0);
        EXPECT_EQ(ErrorCode(r), 36865u) << (delta ? "delta" : "refer");
    }
}

TEST_P(TransferTest, DeltaUploadIsAppliedAndVerified) {
    Boot();
    std::string v1 = RandomBytes(100000, 6), v2 = v1;
    v2.replace(40000, 3000, RandomBytes(3000, 7));
    uint64_t s1 = client.Upload("/d", v1, 0)["sync_id"].asUInt64();
    std::string delta = MakeDelta(v1, v2);
    // A result that does not match the announced hash changes nothing.
    EXPECT_EQ(ErrorCode(DeltaUpload("/d", s1, delta, v2, Md4Hex("wrong"))), 36864u);
    EXPECT_EQ(ReadFile(server->root() + "/views/1/d"), v1);
    PObject r = DeltaUpload("/d", s1, delta, v2, Md4Hex(v2));
    ASSERT_FALSE(r.hasMember("error")) << r.toString().c_str_utf8();
    EXPECT_GT(r["sync_id"].asUInt64(), s1);
    EXPECT_EQ(ReadFile(server->root() + "/views/1/d"), v2);
}

TEST_P(TransferTest, DownloadCutByDropResumesFromReceivedLength) {
    Boot("test_drop_after = 200000");
    // The content reaches the server as a small delta, so only the download crosses the limit.
    std::string base = RandomBytes(150000, 8);
    std::string content = base + base + base + base;
    uint64_t s1 = client.Upload("/dl", base, 0)["sync_id"].asUInt64();
    PObject up = DeltaUpload("/dl", s1, MakeDelta(base, content), content, Md4Hex(content));
    ASSERT_FALSE(up.hasMember("error")) << up.toString().c_str_utf8();
    ASSERT_FALSE(up.hasMember("transport_failed"));
    std::string token = client.GetToken();
    PObject cut = client.Download("/dl", 0, token);
    ASSERT_TRUE(cut["transport_failed"].asBool()) << "the server drops the connection once";
    std::string part = BodyOf(cut);
    ASSERT_GT(part.size(), 0u);
    ASSERT_LT(part.size(), content.size());
    client.Close();
    ASSERT_EQ(client.OpenAndLogin(server->port()), 0);
    PObject rest = client.Download("/dl", 0, token, part.size());
    ASSERT_FALSE(rest.hasMember("error")) << rest.toString().c_str_utf8();
    EXPECT_EQ(part + BodyOf(rest), content);
}

TEST_P(TransferTest, DryRunFindsStoredContentAndReferCopiesIt) {
    Boot();
    std::string content = RandomBytes(3000, 1);
    PObject first = client.Upload("/x", content, 0);
    uint64_t fid = first["file"]["file_id"].asUInt64();
    ASSERT_NE(fid, 0u);
    PObject req = client.Request("upload");
    req["path"] = "/copy/y";
    req["is_dir"] = false;
    req["dry_run"] = true;
    req["file"]["size"] = static_cast<uint64_t>(content.size());
    req["file"]["hash"] = Md4Hex(content).c_str();
    req["file"]["refer"] = false;
    PObject r;
    ASSERT_EQ(client.Exchange(SCMD_EVT_RECV_4, req, &r), 0);
    EXPECT_EQ(r["file"]["file_id"].asUInt64(), fid);
    EXPECT_EQ(client.Pull("/", 0)["next_sync_id"].asUInt64(), 1u) << "a dry run changes nothing";
    PObject unknown = req;
    unknown["file"]["hash"] = Md4Hex("other").c_str();
    ASSERT_EQ(client.Exchange(SCMD_EVT_RECV_4, unknown, &r), 0);
    EXPECT_FALSE(r.hasMember("file"));
    // The real request then refers to the stored content and carries no data.
    req["dry_run"] = false;
    req["file"]["refer"] = true;
    req["file"]["file_id"] = fid;
    ASSERT_EQ(client.Exchange(SCMD_EVT_RECV_4, req, &r), 0);
    ASSERT_FALSE(r.hasMember("error")) << r.toString().c_str_utf8();
    EXPECT_EQ(r["file"]["file_id"].asUInt64(), fid);
    EXPECT_EQ(ReadFile(server->root() + "/views/1/copy/y"), content);
    // A session limited to view 2 neither learns of nor obtains view 1's content.
    TestClient limited;
    PObject login;
    ASSERT_EQ(limited.Open(server->port()), 0);
    ASSERT_EQ(limited.Login(kToken2, 2, false, &login), 0);
    req["session"] = kToken2;
    req["view_id"] = static_cast<uint64_t>(2);
    req["dry_run"] = true;
    ASSERT_EQ(limited.Exchange(SCMD_EVT_RECV_4, req, &r), 0);
    EXPECT_FALSE(r.hasMember("file"));
    req["dry_run"] = false;
    ASSERT_EQ(limited.Exchange(SCMD_EVT_RECV_4, req, &r), 0);
    EXPECT_EQ(ErrorCode(r), 36864u) << "no stored content it may use";
    EXPECT_TRUE(ReadFile(server->root() + "/views/2/copy/y").empty());
}

TEST_P(TransferTest, ResumableUploadCutByDropCompletesFromReportedOffset) {
    // The cut connection keeps its bytes only after the status request below has arrived, so
    // the status must wait for it to report the final length.
    Boot("test_drop_after = 300000\ntest_hold_resume_writer = true");
    std::string content = RandomBytes(1 << 20, 2);
    std::string token = client.GetToken();
    ASSERT_EQ(token.size(), 32u);
    uint64_t offset = CutAndAskStatus(ResumeUpload("/big", content, token, 0), token);
    EXPECT_GT(offset, 0u);
    EXPECT_LE(offset, 300000u);
    PObject r;
    ASSERT_EQ(
        client.Exchange(SCMD_RESUME_TRANSFER, ResumeUpload("/big", content, token, offset), &r), 0);
    ASSERT_FALSE(r.hasMember("error")) << r.toString().c_str_utf8();
    EXPECT_EQ(ReadFile(server->root() + "/views/1/big"), content);
    // The finished upload ends its token.
    PObject status = client.Request("resume_get_status");
    status["_resume_token"] = token.c_str();
    ASSERT_EQ(client.Exchange(SCMD_RESUME_TRANSFER, status, &r), 0);
    EXPECT_EQ(ErrorCode(r), 45057u);
}

TEST_P(TransferTest, ResumedBodyThatDoesNotContinueThePartIsAResumeError) {
    // Offsets relative to the length K the server kept.
    struct Case {
        const char* name;
        int64_t shift;  // the client's offset is K + shift (0 when negative beyond K)
        bool from_zero;
    } cases[] = {{"whole body again", 0, true},
                 {"behind the part", -1000, false},
                 {"past the part", 1000, false}};
    std::string content = RandomBytes(1 << 20, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.Close();
        Boot("test_drop_after = 300000");
        std::string token = client.GetToken();
        uint64_t kept = CutAndAskStatus(ResumeUpload("/r", content, token, 0), token);
        ASSERT_GT(kept, 1000u);
        PObject r;
        uint64_t offset = c.from_zero ? 0 : static_cast<uint64_t>(kept + c.shift);
        ASSERT_EQ(
            client.Exchange(SCMD_RESUME_TRANSFER, ResumeUpload("/r", content, token, offset), &r),
            0);
        EXPECT_EQ(ErrorCode(r), 45056u) << "a resume error, never a failed commit";
        struct stat st;
        EXPECT_NE(stat((server->root() + "/views/1/r").c_str(), &st), 0);
        // The token ended with its part: the client starts afresh with a new one.
        PObject status = client.Request("resume_get_status");
        status["_resume_token"] = token.c_str();
        ASSERT_EQ(client.Exchange(SCMD_RESUME_TRANSFER, status, &r), 0);
        EXPECT_EQ(ErrorCode(r), 45057u);
    }
}

// A whole body is digested and signed while it arrives; a resumed one is checked over the
// assembled whole. Either way a body whose hash is not the stated one is refused and nothing
// is placed, and an accepted one gets the signature a pass over the stored file would write.
TEST_P(TransferTest, BodiesAreVerifiedAndSignedHoweverTheyArrive) {
    const std::string content = RandomBytes(3 * 81920 + 5, 21);
    const std::string wrong = Md4Hex(content + "x");
    struct Case {
        const char* name;
        bool resumable;
        bool cut;  // the first body is cut and the rest resumed from the kept offset
        bool right_hash;
    } cases[] = {{"plain, right hash", false, false, true},
                 {"plain, wrong hash", false, false, false},
                 {"resumable in one go, right hash", true, false, true},
                 {"resumable in one go, wrong hash", true, false, false},
                 {"resumed after a cut, right hash", true, true, true},
                 {"resumed after a cut, wrong hash", true, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.Close();
        Boot(c.cut ? "test_drop_after = 100000" : "");
        const std::string path = "/v";
        PObject r;
        if (!c.resumable) {
            PObject req = client.UploadRequest(path, content, 0);
            if (!c.right_hash)
                req["file"]["hash"] = wrong.c_str();
            ASSERT_EQ(client.Exchange(SCMD_EVT_RECV_4, req, &r), 0);
        } else {
            std::string token = client.GetToken();
            uint64_t offset = 0;
            if (c.cut) {
                offset = CutAndAskStatus(ResumeUpload(path, content, token, 0), token);
                ASSERT_GT(offset, 0u);
            }
            PObject req = ResumeUpload(path, content, token, offset);
            if (!c.right_hash)
                req["file"]["hash"] = wrong.c_str();
            ASSERT_EQ(client.Exchange(SCMD_RESUME_TRANSFER, req, &r), 0);
        }
        // No request leaves a body or a signature behind in staging. The connection cleans up
        // after its reply; the next request's reply comes after that.
        client.Pull("/", 0);
        for (const auto& entry : std::filesystem::directory_iterator(server->root() + "/staging"))
            ADD_FAILURE() << "left in staging: " << entry.path();
        struct stat st;
        if (!c.right_hash) {
            EXPECT_NE(ErrorCode(r), 0u) << r.toString().c_str_utf8();
            EXPECT_NE(stat((server->root() + "/views/1" + path).c_str(), &st), 0);
            continue;
        }
        ASSERT_FALSE(r.hasMember("error")) << r.toString().c_str_utf8();
        EXPECT_EQ(ReadFile(server->root() + "/views/1" + path), content);
        const std::string want_sig = client.WriteTemp("");
        SimpleFileReader pass;
        pass.setFile(ustring(client.WriteTemp(content)));
        pass.setSignature(ustring(want_sig));
        ASSERT_EQ(pass.readFile(), 0);
        EXPECT_EQ(ReadFile(server->root() + "/signatures/" + Md4Hex(content) + "-" +
                           std::to_string(content.size()) + ".sig"),
                  ReadFile(want_sig));
    }
}

TEST_P(TransferTest, ForgedResumeTokensNameNoFile) {
    Boot();
    // A token is used as a file name in the staging area, so a forged one must be refused
    // before it reaches the file system.
    std::string victim = server->root() + "/views/1/victim.part";
    WriteFile(victim, "keep me");
    ASSERT_EQ(client.Upload("/v", "other content", 0)["sync_id"].asUInt64(), 1u);  // a conflict
    for (const char* forged : {"../views/1/victim", "00000000000000000000000000000000"}) {
        PObject r;
        ASSERT_EQ(client.Exchange(SCMD_RESUME_TRANSFER, ResumeUpload("/v", "abc", forged, 0), &r),
                  0);
        EXPECT_EQ(ErrorCode(r), 45057u) << forged;
        PObject status = client.Request("resume_get_status");
        status["_resume_token"] = forged;
        ASSERT_EQ(client.Exchange(SCMD_RESUME_TRANSFER, status, &r), 0);
        EXPECT_EQ(ErrorCode(r), 45057u) << forged;
    }
    EXPECT_EQ(ReadFile(victim), "keep me");
    // A token of another view is not accepted either.
    TestClient two;
    ASSERT_EQ(two.OpenAndLogin(server->port(), 2), 0);
    std::string token2 = two.GetToken(2);
    PObject r;
    ASSERT_EQ(client.Exchange(SCMD_RESUME_TRANSFER, ResumeUpload("/v", "abc", token2, 0), &r), 0);
    EXPECT_EQ(ErrorCode(r), 45057u);
}

TEST_P(TransferTest, TokenFailureIsOneTheTransferRetries) {
    Boot("db_busy_ms = 200");
    // Another writer holds the database, so the server cannot store a new token.
    ASSERT_TRUE(server->LockMetadata());
    PObject r;
    int rc = client.Exchange(SCMD_RESUME_TRANSFER, client.Request("resume_get_token"), &r);
    server->ReleaseMetadata();
    ASSERT_EQ(rc, 0);
    // The upload and the download both take their token first, and both retry an error of the
    // resume class; a system-class code would make them finish the event without a transfer.
    EXPECT_EQ(ErrorCode(r), 45056u) << r.toString().c_str_utf8();
    EXPECT_EQ(client.GetToken().size(), 32u) << "tokens are given out again once it is free";
}

TEST_P(TransferTest, DownloadsWholeResumedAndAsDelta) {
    Boot();
    std::string v1 = RandomBytes(200000, 3), v2 = v1;
    v2.replace(100000, 5000, RandomBytes(5000, 4));
    v2 += "tail";
    uint64_t s1 = client.Upload("/big", v1, 0)["sync_id"].asUInt64();
    uint64_t s2 = client.Upload("/big", v2, s1)["sync_id"].asUInt64();
    ASSERT_GT(s2, s1);
    std::string token = client.GetToken();
    // Whole content for a client without a base.
    PObject whole = client.Download("/big", 0, token);
    ASSERT_FALSE(whole.hasMember("error")) << whole.toString().c_str_utf8();
    EXPECT_FALSE(whole["file"]["is_delta"].asBool());
    EXPECT_EQ(BodyOf(whole), v2);
    EXPECT_EQ(whole["sync_id"].asUInt64(), s2);
    // Resumed from an offset: the rest of the same body.
    PObject rest = client.Download("/big", 0, token, 150000);
    ASSERT_FALSE(rest.hasMember("error"));
    EXPECT_EQ(BodyOf(rest), v2.substr(150000));
    // A client holding v1 gets a delta whose result has the announced hash.
    PObject delta = client.Download("/big", s1, client.GetToken());
    ASSERT_TRUE(delta["file"]["is_delta"].asBool());
    EXPECT_LT(delta["file"]["data"].asBinary().length, v2.size() / 2);
    std::string basis = client.WriteTemp(v1), out = client.scratch() + "/patched";
    DeltaFileReader reader;
    ustring hash;
    reader.setFile(delta["file"]["data"].asBinary().path, ustring(basis));
    reader.setNewFile(ustring(out));
    reader.setHashString(&hash);
    ASSERT_EQ(reader.readFile(), 0);
    EXPECT_EQ(hash, delta["file"]["hash"].asString());
    EXPECT_EQ(ReadFile(out), v2);
    // The content changes: resuming the old transfer is refused.
    client.Upload("/big", "v3", s2);
    EXPECT_EQ(ErrorCode(client.Download("/big", 0, token, 1000)), 45056u);
    EXPECT_EQ(ErrorCode(client.Download("/big", 0, "not-a-token")), 45057u);
    EXPECT_EQ(ErrorCode(client.Download("/nothing", 0, token)), 32769u);
}

TEST_P(TransferTest, DownloadOfCurrentVersionAndOfDirectory) {
    Boot();
    uint64_t s = client.Upload("/dir/f", "f", 0)["sync_id"].asUInt64();
    std::string token = client.GetToken();
    PObject r = client.Download("/dir/f", s, token);
    EXPECT_EQ(r["sync_id"].asUInt64(), s);
    EXPECT_FALSE(r.hasMember("file")) << "an up-to-date client gets no body";
    r = client.Download("/dir", 0, token);
    EXPECT_TRUE(r["is_dir"].asBool());
    EXPECT_TRUE(r["common_attribute"].hasMember("mtime"));
    EXPECT_FALSE(r.hasMember("file"));
}

TEST_P(TransferTest, RemoveChecksVersionsAndKeepsTrash) {
    Boot();
    ASSERT_EQ(client.Upload("/r/f", "data", 0)["sync_id"].asUInt64(), 2u);  // /r is 1
    EXPECT_EQ(ErrorCode(client.Remove("/r/f", 1, 1)), 40962u) << "file changed since 1";
    EXPECT_EQ(ErrorCode(client.Remove("/r", 1, 1)), 40962u) << "a newer child below /r";
    PObject r = client.Remove("/r/f", 2, 2);
    ASSERT_FALSE(r.hasMember("error"));
    EXPECT_EQ(r["sync_id"].asUInt64(), 3u);
    EXPECT_EQ(ErrorCode(client.Remove("/r/f", 3, 3)), 40961u);
    PObject pull = client.Pull("/r", 2);
    ASSERT_EQ(pull["event_list"].asArray().size(), 1u);
    EXPECT_TRUE(pull["event_list"][0]["is_removed"].asBool());
    EXPECT_FALSE(pull["event_list"][0].hasMember("file"));
    client.Upload("/r/g", "g", 0);
    r = client.Remove("/r", 1, 4);
    ASSERT_FALSE(r.hasMember("error"));
    struct stat st;
    EXPECT_NE(stat((server->root() + "/views/1/r").c_str(), &st), 0);
    EXPECT_EQ(std::system(("grep -rq '^data$' " + server->root() + "/trash").c_str()), 0)
        << "removed content is kept in the trash";
}

TEST_P(TransferTest, RemovalsBelowADirectoryDoNotBlockItsRemoval) {
    Boot();
    // The client's records: /d 1, /d/f 2, /d/g 3; its /d record then holds max 3.
    ASSERT_EQ(client.Upload("/d/f", "f", 0)["sync_id"].asUInt64(), 2u);
    ASSERT_EQ(client.Upload("/d/g", "g", 0)["sync_id"].asUInt64(), 3u);
    // Removing /d/f drops the client's record of it; nothing raises its /d record above 3.
    ASSERT_FALSE(client.Remove("/d/f", 2, 2).hasMember("error"));
    // Another machine removes /d/g, which this client has seen.
    TestClient other;
    ASSERT_EQ(other.OpenAndLogin(server->port()), 0);
    ASSERT_FALSE(other.Remove("/d/g", 3, 3).hasMember("error"));
    // Nothing the client has not seen lives below /d, so its removal of /d goes through.
    PObject r = client.Remove("/d", 1, 3);
    ASSERT_FALSE(r.hasMember("error")) << r.toString().c_str_utf8();
    struct stat st;
    EXPECT_NE(stat((server->root() + "/views/1/d").c_str(), &st), 0);
    PObject pull = client.Pull("/", 4);
    ASSERT_EQ(pull["event_list"].asArray().size(), 1u);
    EXPECT_EQ(pull["event_list"][0]["path"].asString(), "/d");
    EXPECT_TRUE(pull["event_list"][0]["is_removed"].asBool());
    // A live entry newer than the client's view of /d still refuses the removal.
    ASSERT_EQ(client.Upload("/e/h", "h", 0)["sync_id"].asUInt64(), 8u);  // /e is 7
    ASSERT_FALSE(client.Remove("/e/h", 8, 8).hasMember("error"));
    ASSERT_EQ(other.Upload("/e/i", "i", 0)["sync_id"].asUInt64(), 10u);
    EXPECT_EQ(ErrorCode(client.Remove("/e", 7, 8)), 40962u) << "/e/i is newer than 8";
}

TEST_P(TransferTest, RecreatedFolderStillReportsItsRemovalToClientsThatMissedIt) {
    Boot();
    TestClient other;
    ASSERT_EQ(other.OpenAndLogin(server->port()), 0);
    // The folder comes back through a file in it (its parent made anew), or by itself.
    struct Case {
        const char* dir;
        bool by_child;
    } cases[] = {{"/d", true}, {"/e", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.dir);
        std::string dir = k.dir;
        uint64_t seen = client.Upload(dir + "/old", "stale", 0)["sync_id"].asUInt64();
        // Another machine removes the folder and makes it again; this client pulls neither.
        PObject rm = other.Remove(dir, seen - 1, seen);
        ASSERT_FALSE(rm.hasMember("error")) << rm.toString().c_str_utf8();
        uint64_t removed = rm["sync_id"].asUInt64();
        if (k.by_child) {
            ASSERT_FALSE(other.Upload(dir + "/new", "n", 0).hasMember("error"));
        } else {
            PObject mk = other.Request("upload");
            mk["path"] = dir.c_str();
            mk["is_dir"] = true;
            PObject r;
            ASSERT_EQ(other.Exchange(SCMD_EVT_RECV_4, mk, &r), 0);
            ASSERT_FALSE(r.hasMember("error"));
        }
        PObject pull = client.Pull("/", seen);
        const PObject::array_type& list = pull["event_list"].asArray();
        ASSERT_GE(list.size(), 2u) << pull.toString().c_str_utf8();
        EXPECT_EQ(list[0]["path"].asString(), dir.c_str());
        EXPECT_TRUE(list[0]["is_removed"].asBool()) << "the removal comes first";
        EXPECT_EQ(list[0]["sync_id"].asUInt64(), removed);
        EXPECT_EQ(list[1]["path"].asString(), dir.c_str());
        EXPECT_FALSE(list[1]["is_removed"].asBool());
        EXPECT_GT(list[1]["sync_id"].asUInt64(), removed);
        // A client that pulled the removal already gets only the new folder.
        PObject later = client.Pull("/", removed);
        ASSERT_GE(later["event_list"].asArray().size(), 1u);
        for (const PObject& rec : later["event_list"].asArray())
            EXPECT_FALSE(rec["is_removed"].asBool()) << rec.toString().c_str_utf8();
        EXPECT_EQ(later["event_list"][0]["path"].asString(), dir.c_str());
    }
}

TEST_P(TransferTest, SignaturesGoWithTheLastVersionNamingThem) {
    Boot();
    auto sig = [&](const std::string& content) {
        struct stat st;
        return stat((server->root() + "/signatures/" + Md4Hex(content) + "-" +
                     std::to_string(content.size()) + ".sig")
                        .c_str(),
                    &st) == 0;
    };
    std::vector<std::string> versions;
    for (int i = 0; i < 18; ++i)
        versions.push_back("version " + std::to_string(i));
    // Version 1 is also another path's content, so its signature must stay.
    ASSERT_FALSE(client.Upload("/keep", versions[1], 0).hasMember("error"));
    uint64_t base = 0;
    for (const std::string& v : versions) {
        PObject r = client.Upload("/s", v, base);
        ASSERT_FALSE(r.hasMember("error")) << r.toString().c_str_utf8();
        base = r["sync_id"].asUInt64();
    }
    // 16 versions of /s are kept: the two oldest are gone.
    EXPECT_FALSE(sig(versions[0]));
    EXPECT_TRUE(sig(versions[1])) << "still the content of /keep";
    EXPECT_TRUE(sig(versions[2]));
    EXPECT_TRUE(sig(versions[17]));
}

TEST_P(TransferTest, ConcurrentClientsGetDistinctIncreasingIds) {
    Boot();
    constexpr int kPerClient = 15;
    std::vector<uint64_t> ids[2];
    std::thread workers[2];
    for (int t = 0; t < 2; ++t) {
        workers[t] = std::thread([&, t] {
            TestClient c;
            if (c.OpenAndLogin(server->port()) != 0)
                return;
            for (int i = 0; i < kPerClient; ++i) {
                std::string path = "/shared/" + std::to_string(t) + "-" + std::to_string(i);
                ids[t].push_back(c.Upload(path, path, 0)["sync_id"].asUInt64());
            }
        });
    }
    for (auto& w : workers)
        w.join();
    std::set<uint64_t> all;
    uint64_t top = 0;
    for (auto& v : ids) {
        ASSERT_EQ(v.size(), static_cast<size_t>(kPerClient));
        for (size_t i = 0; i < v.size(); ++i) {
            EXPECT_NE(v[i], 0u);
            if (i > 0) {
                EXPECT_GT(v[i], v[i - 1]);
            }
            all.insert(v[i]);
            top = std::max(top, v[i]);
        }
    }
    EXPECT_EQ(all.size(), 2u * kPerClient);
    PObject pull = client.Pull("/", 0);
    const PObject& shared = pull["event_list"][0];
    ASSERT_EQ(shared["path"].asString(), "/shared");
    EXPECT_EQ(shared["max_id"].asUInt64(), top);
    EXPECT_EQ(pull["next_sync_id"].asUInt64(), top);
}

// A client that sends requests without waiting for each reply (a daemon's worker does so with
// small files): the server reads the next requests while earlier uploads wait in a group
// commit, and answers every request in order, each upload only once its file is recorded.
TEST_P(TransferTest, PipelinedRequestsAreAnsweredInOrderOnceCommitted) {
    Boot();
    struct Case {
        std::string what, path, content;
        uint32_t error;  // expected error code, 0 for success; see below for the second "/p/a/f0"
    };
    const std::vector<Case> cases = {
        {"file", "/p/a/f0", "zero", 0},
        {"file", "/p/b/f1", "one", 0},
        {"file", "/p/a/f2", "two", 0},
        {"file", "/p/b/f3", "three", 0},
        {"same path again, its base is gone", "/p/a/f0", "other", SPROTO_ERR_CONFLICT},
        {"directory", "/p/d", "", 0},
        {"refused path", "/p/../x", "x", SPROTO_ERR_ACCESS_DENY},
        {"hash that does not match", "/p/a/bad", "bad", SPROTO_ERR_UPLOAD},
        {"file after the others", "/p/g", "gee", 0},
        {"pull", "/", "", 0},
    };
    std::vector<std::pair<uint8_t, PObject>> requests;
    for (const Case& c : cases) {
        if (c.what == "pull") {
            PObject req = client.Request("pull_event");
            req["sync_id"] = static_cast<uint64_t>(0);
            req["path"] = "/";
            req["node_id"] = static_cast<uint64_t>(7);
            req["recursive"] = true;
            requests.emplace_back(SCMD_EVT_PULL, req);
        } else if (c.what == "directory") {
            PObject req = client.Request("upload");
            req["sync_id"] = static_cast<uint64_t>(0);
            req["max_id"] = static_cast<uint64_t>(0);
            req["path"] = c.path.c_str();
            req["is_dir"] = true;
            req["mtime"]["refer"] = false;
            req["mtime"]["mtime"] = static_cast<uint64_t>(1000000);
            requests.emplace_back(SCMD_EVT_RECV_4, req);
        } else {
            PObject req = client.UploadRequest(c.path, c.content, 0);
            if (c.error == SPROTO_ERR_UPLOAD)
                req["file"]["hash"] = Md4Hex("not " + c.content).c_str();
            requests.emplace_back(SCMD_EVT_RECV_4, req);
        }
    }
    std::vector<PObject> replies;
    ASSERT_EQ(client.ExchangePipelined(requests, &replies), 0);
    ASSERT_EQ(replies.size(), cases.size());

    std::map<std::string, uint64_t> ids;  // path -> sync id of its reply
    uint64_t last = 0;
    for (size_t i = 0; i + 1 < cases.size(); ++i) {
        const Case& c = cases[i];
        const PObject& r = replies[i];
        SCOPED_TRACE(c.what + " " + c.path);
        if (c.error == SPROTO_ERR_CONFLICT) {
            // Checked before or after the first upload of the path committed: a conflict, or
            // a base that changed meanwhile; never a second version.
            EXPECT_TRUE(ErrorCode(r) == SPROTO_ERR_CONFLICT ||
                        ErrorCode(r) == SPROTO_ERR_UPLOAD_BASE_CHANGED)
                << r.toString().c_str_utf8();
            continue;
        }
        EXPECT_EQ(ErrorCode(r), c.error) << r.toString().c_str_utf8();
        if (c.error != 0) {
            struct stat st;
            EXPECT_NE(stat((server->root() + "/views/1" + c.path).c_str(), &st), 0);
            continue;
        }
        // Replies in request order: each change's id above the one answered before it.
        uint64_t id = r["sync_id"].asUInt64();
        EXPECT_GT(id, last);
        last = id;
        ids[c.path] = id;
        if (c.what != "directory") {
            EXPECT_EQ(ReadFile(server->root() + "/views/1" + c.path), c.content);
        }
    }
    // The pull answered after every upload before it was committed, and lists them with the
    // ids their replies gave.
    const PObject& pull = replies.back();
    ASSERT_FALSE(pull.hasMember("error")) << pull.toString().c_str_utf8();
    std::map<std::string, uint64_t> listed;
    for (const PObject& e : pull["event_list"].asArray())
        listed[e["path"].asString().c_str_utf8()] = e["sync_id"].asUInt64();
    for (const auto& [path, id] : ids)
        EXPECT_EQ(listed[path], id) << path;
    EXPECT_EQ(ReadFile(server->root() + "/views/1/p/a/f0"), "zero");
}

// A server killed while pipelined uploads of two clients commit (some answered, some in a
// group, some still arriving): after the restart every path holds either nothing or exactly
// its upload's bytes with an entry that names them, every answered upload is there, and no
// intent or staged file is left.
TEST_P(TransferTest, KillDuringGroupCommitsLeavesEachFileWholeOrAbsent) {
    // The slow disk spreads the uploads' commits over time, so that the kill meets them at
    // different steps.
    Boot("test_slow_disk_ms = 30");
    constexpr int kClients = 2;
    constexpr int kEach = 12;
    auto content_of = [](int c, int i) {
        return "client " + std::to_string(c) + " file " + std::to_string(i) +
               std::string(3000, static_cast<char>('a' + i));
    };
    auto path_of = [](int c, int i) {
        return "/k" + std::to_string(i % 3) + "/c" + std::to_string(c) + "-" + std::to_string(i);
    };
    std::mutex m;
    std::set<std::string> answered;  // uploads whose success reply arrived before the kill
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            TestClient tc;
            if (tc.OpenAndLogin(server->port()) != 0)
                return;
            std::vector<std::pair<uint8_t, PObject>> requests;
            for (int i = 0; i < kEach; ++i)
                requests.emplace_back(SCMD_EVT_RECV_4,
                                      tc.UploadRequest(path_of(c, i), content_of(c, i), 0));
            std::vector<PObject> replies;
            (void)tc.ExchangePipelined(requests, &replies);  // cut by the kill
            std::lock_guard<std::mutex> lock(m);
            for (size_t i = 0; i < replies.size(); ++i)
                if (ErrorCode(replies[i]) == 0 && replies[i].hasMember("sync_id"))
                    answered.insert(path_of(c, static_cast<int>(i)));
        });
    }
    // Kill once the first file has reached its path: the others are on their way.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool placed = false;
    while (!placed && std::chrono::steady_clock::now() < deadline) {
        for (int c = 0; c < kClients && !placed; ++c)
            for (int i = 0; i < kEach && !placed; ++i) {
                struct stat st;
                placed = stat((server->root() + "/views/1" + path_of(c, i)).c_str(), &st) == 0;
            }
        if (!placed)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    server->Kill();
    for (auto& t : clients)
        t.join();
    ASSERT_TRUE(placed) << "no upload reached the tree";

    ASSERT_TRUE(server->Start());
    TestClient after;
    ASSERT_EQ(after.OpenAndLogin(server->port()), 0);
    std::map<std::string, std::string> listed;  // path -> hash the entries give
    const PObject pull = after.Pull("/", 0);
    for (const PObject& e : pull["event_list"].asArray())
        if (!e["is_dir"].asBool())
            listed[e["path"].asString().c_str_utf8()] = e["file"]["hash"].asString().c_str_utf8();
    int present = 0;
    for (int c = 0; c < kClients; ++c) {
        for (int i = 0; i < kEach; ++i) {
            const std::string path = path_of(c, i);
            SCOPED_TRACE(path);
            struct stat st;
            bool in_tree = stat((server->root() + "/views/1" + path).c_str(), &st) == 0;
            EXPECT_EQ(in_tree, listed.count(path) == 1);
            if (answered.count(path)) {
                EXPECT_TRUE(in_tree) << "answered, then lost";
            }
            if (!in_tree)
                continue;
            ++present;
            EXPECT_EQ(ReadFile(server->root() + "/views/1" + path), content_of(c, i));
            EXPECT_EQ(listed[path], Md4Hex(content_of(c, i)));
        }
    }
    EXPECT_GT(present, 0);
    const std::string staging = server->root() + "/staging";
    EXPECT_EQ(std::system(("test -z \"$(ls " + staging + ")\"").c_str()), 0);
    EXPECT_EQ(server->CountIntents(), 0);
}

TEST_P(TransferTest, RestartAfterSigkillDuringUploadServesPreviousContent) {
    Boot();
    ASSERT_EQ(client.Upload("/doc", "previous", 0)["sync_id"].asUInt64(), 1u);
    std::string big = RandomBytes(32 << 20, 5);
    std::thread uploader([&] {
        TestClient c;
        if (c.OpenAndLogin(server->port()) == 0)
            c.Upload("/doc", big, 1);
    });
    // Kill the server once part of the body has reached its staging area.
    std::string staging = server->root() + "/staging";
    bool seen = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        DIR* d = opendir(staging.c_str());
        while (d && !seen) {
            dirent* e = readdir(d);
            if (!e)
                break;
            struct stat st;
            std::string p = staging + "/" + e->d_name;
            seen = e->d_name[0] != '.' && stat(p.c_str(), &st) == 0 && st.st_size > 0;
        }
        if (d)
            closedir(d);
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server->Kill();
    uploader.join();
    ASSERT_TRUE(seen) << "the upload never reached the server";
    ASSERT_TRUE(server->Start());
    TestClient after;
    ASSERT_EQ(after.OpenAndLogin(server->port()), 0);
    PObject r = after.Download("/doc", 0, after.GetToken());
    EXPECT_EQ(BodyOf(r), "previous");
    // The database agrees with the tree, and the partial body is gone.
    PObject pull = after.Pull("/", 0);
    ASSERT_EQ(pull["event_list"].asArray().size(), 1u);
    EXPECT_EQ(pull["event_list"][0]["file"]["hash"].asString(),
              Md4Hex(ReadFile(server->root() + "/views/1/doc")).c_str());
    EXPECT_EQ(std::system(("test -z \"$(ls " + staging + ")\"").c_str()), 0);
}

CORVANE_ON_EVERY_STORE(TransferTest);

}  // namespace
