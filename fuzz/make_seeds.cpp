// Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) with the project's own
// encoders: `fuzz_seeds DIR` (scripts/fuzz.sh --seeds runs it into fuzz/corpus). The seeds are
// small valid inputs from which the fuzzer starts; findings are added to the same folders by
// hand (docs/fuzzing.md).
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "base/pobject.h"
#include "delta/file_reader.h"
#include "delta_reference.h"
#include "fuzz_support.h"
#include "wire/protocol.h"
#include "wire/pstream.h"

namespace {

// Output root, set by main from argv[1] before any seed group runs. Every path that Seed writes is
// built on it.
std::string g_out;

// Makes the target's folder, then writes one seed into it. The mkdir result is ignored, so a
// folder left by an earlier run is fine. For example, target "pstream" and name "connect" give
// DIR/pstream/connect.
void Seed(const char* target, const char* name, const std::string& bytes) {
    std::string dir = g_out + "/" + target;
    mkdir(dir.c_str(), 0755);
    fuzz::WriteFile(dir + "/" + name, bytes.data(), bytes.size());
}

// Encodes through a MemChannel that has no input but keeps its output, so the encoder's bytes
// collect in written(). Any encode failure stops the process, so a broken seed is never written.
std::string Encode(const PObject& value) {
    fuzz::MemChannel ch(nullptr, 0, true);
    PStream stream;
    if (stream.Send(ch, value) != 0) {
        fuzz::Fail("cannot encode a seed");
    }
    return ch.written();
}

// A request as the daemon frames it: packet header, then the object.
std::string Request(uint8_t command, const PObject& request) {
    // Uses the same collecting channel as Encode. The header goes first and the object follows it
    // in the same string, so several Request results can be joined into one multi-packet stream.
    fuzz::MemChannel ch(nullptr, 0, true);
    PStream stream;
    if (ProtoWriteHeader(ch, 0, command) != 0 || stream.Send(ch, request) != 0) {
        fuzz::Fail("cannot frame a seed");
    }
    return ch.written();
}

// The binary value carries only a path and a length, not the bytes. The static counter gives each
// call its own file under "bodies", so bodies that several seeds hold at the same time never
// overwrite each other.
PObject::binary_type Body(const std::string& content) {
    static int n = 0;
    std::string path = fuzz::ScratchSub("bodies") + "/" + std::to_string(++n);
    fuzz::WriteFile(path, content.data(), content.size());
    PObject::binary_type bin;
    bin.path = ustring(path.c_str());
    bin.length = content.size();
    return bin;
}

// The one session token shared by every request seed, so all requests in a stream name the same
// session.
const char kToken[] = "fuzz-session-token";

// Bytes written as hex digits, blanks ignored.
std::string Hex(const char* text) {
    // Two hex digits make one byte, high digit first. A trailing lone digit is dropped.
    std::string out;
    int high = -1;
    for (const char* p = text; *p; ++p) {
        // Only 0-9 and lowercase a-f count. Blanks, uppercase letters and anything else give -1
        // and are skipped.
        int v = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10 : -1;
        if (v < 0) {
            continue;
        }
        if (high < 0) {
            high = v;
        } else {
            // For example, the digits "a" then "c" give 10 << 4 | 12, which is 0xac.
            out.push_back(static_cast<char>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// Holds the fields every request seed shares: action, session token, view 1 and the agent fields.
PObject Req(const char* action) {
    PObject req;
    req["_action"] = action;
    req["session"] = kToken;
    req["view_id"] = static_cast<uint64_t>(1);
    ProtoAppendAgent(req);
    return req;
}

// Builds a file upload whose size and MD4 hex hash match `content`. sync_id and max_id both take
// `base`. File and mtime are sent (refer false), while the mac and exec attributes are marked
// refer.
PObject Upload(const char* path, const std::string& content, uint64_t base) {
    PObject req = Req("upload");
    req["sync_id"] = base;
    req["max_id"] = base;
    req["path"] = path;
    req["is_dir"] = false;
    req["common_attribute"]["mtime"] = static_cast<uint64_t>(1000000);
    req["file"]["size"] = static_cast<uint64_t>(content.size());
    req["file"]["hash"] = fuzz::Md4Hex(content).c_str();
    req["file"]["refer"] = false;
    req["file"]["is_delta"] = false;
    req["file"]["data"] = Body(content);
    req["mtime"]["refer"] = false;
    req["mtime"]["mtime"] = static_cast<uint64_t>(1000000);
    req["mac_attribute"]["refer"] = true;
    req["exec_bit"]["refer"] = true;
    return req;
}

PObject Pull(const char* path, uint64_t since) {
    PObject req = Req("pull_event");
    req["sync_id"] = since;
    req["path"] = path;
    req["node_id"] = static_cast<uint64_t>(7);
    req["recursive"] = true;
    return req;
}

// Framed as SCMD_REQUEST_CONNECT. ServerSeeds puts it before the other requests so that they run
// in a connected session.
std::string Connect() {
    PObject req;
    req["_action"] = "connect";
    req["session"] = kToken;
    req["view_id"] = static_cast<uint64_t>(1);
    ProtoAppendAgent(req);
    return Request(SCMD_REQUEST_CONNECT, req);
}

void ServerSeeds() {
    std::string login = Connect();
    // Connect, then a recursive pull of the root from sync id 0.
    Seed("server_conn", "connect-pull", login + Request(SCMD_EVT_PULL, Pull("", 0)));

    PObject dir = Req("upload");
    dir["sync_id"] = static_cast<uint64_t>(0);
    dir["max_id"] = static_cast<uint64_t>(0);
    dir["path"] = "/docs";
    dir["is_dir"] = true;
    dir["common_attribute"]["mtime"] = static_cast<uint64_t>(1000000);
    // A download request that resumes from offset 0 for both file and mtime, aiming at sync id 3.
    PObject down = Req("resume_download");
    down["sync_id"] = static_cast<uint64_t>(0);
    down["max_id"] = static_cast<uint64_t>(0);
    down["target_sync_id"] = static_cast<uint64_t>(3);
    down["path"] = "/docs/a.txt";
    down["file"]["ignore"] = false;
    down["file"]["offset"] = static_cast<uint64_t>(0);
    down["mtime"]["ignore"] = false;
    down["mtime"]["offset"] = static_cast<uint64_t>(0);
    down["force_current_version"] = false;
    down["_resume_token"] = "";
    PObject remove = Req("remove");
    remove["sync_id"] = static_cast<uint64_t>(2);
    remove["max_id"] = static_cast<uint64_t>(2);
    remove["path"] = "/docs";
    // A directory, then a file in it, then a download and a pull of that file, then removal of the
    // directory. This order walks one path through its whole life.
    Seed("server_conn", "upload-download-remove",
         login + Request(SCMD_EVT_RECV_4, dir) +
             Request(SCMD_EVT_RECV_4, Upload("/docs/a.txt", "hello, corvane\n", 0)) +
             Request(SCMD_RESUME_TRANSFER, down) + Request(SCMD_EVT_PULL, Pull("/docs", 0)) +
             Request(SCMD_EVT_REMOVE, remove));

    PObject status = Req("resume_get_status");
    status["_resume_token"] = "00112233445566778899aabbccddeeff";
    // A dry-run upload of 3000 bytes with its "data" entry erased, so only the size and hash
    // describe the file.
    PObject dry = Upload("/big.bin", std::string(3000, 'z'), 0);
    dry["dry_run"] = true;
    dry["file"].asMap().erase(ustring("data"));
    Seed("server_conn", "tokens-dry-run",
         login + Request(SCMD_RESUME_TRANSFER, Req("resume_get_token")) +
             Request(SCMD_RESUME_TRANSFER, status) + Request(SCMD_EVT_RECV_4, dry));

    PObject tls;
    tls["_action"] = "encrypt_channel";
    ProtoAppendAgent(tls);
    PObject cond = Pull("", 0);
    cond["condition"]["extension"] = "TXT";
    // The encryption request comes before the connect, unlike every other seed stream here.
    Seed("server_conn", "encrypt-refused-condition",
         Request(SCMD_REQUEST_SSL_2, tls) + login +
             Request(SCMD_EVT_RECV_4, Upload("/n/b.txt", "x", 0)) +
             Request(SCMD_EVT_PULL, cond));
}

// The first byte is the pstream target's mode. Here 0 is a fresh target, 1 a prepared body at
// offset 0, and 4 has bits 0-1 clear, so it gives a fresh target under the tight budget.
void StreamSeeds() {
    PObject connect;
    connect["_action"] = "connect";
    connect["session"] = kToken;
    connect["view_id"] = static_cast<uint64_t>(1);
    ProtoAppendAgent(connect);
    Seed("pstream", "connect", std::string(1, '\0') + Encode(connect));

    PObject reply;
    PObject rec;
    rec["path"] = "/a/b.txt";
    rec["is_dir"] = false;
    rec["is_removed"] = false;
    // These numbers sit at integer limits: 65536 is 2^16, 1 << 32 is 2^32 and 255 is 2^8 - 1.
    rec["sync_id"] = static_cast<uint64_t>(65536);
    rec["max_id"] = static_cast<uint64_t>(1) << 32;
    rec["mtime"] = static_cast<uint64_t>(255);
    rec["file"]["hash"] = "0123456789abcdef0123456789abcdef";
    rec["file"]["size"] = static_cast<uint64_t>(0);
    reply["event_list"].asArray().push_back(rec);
    reply["next_sync_id"] = static_cast<uint64_t>(65535);
    Seed("pstream", "pull-reply", std::string(1, '\0') + Encode(reply));

    PObject file;
    file["file"]["data"] = Body("body bytes");
    file["file"]["size"] = static_cast<uint64_t>(10);
    Seed("pstream", "body-prepared", std::string(1, '\1') + Encode(file));
    Seed("pstream", "body-unprepared-tight", std::string(1, '\4') + Encode(file));
    // By hand: an array of the empty map, the empty string, null, the map {a: 300, b: 0} with
    // b's integer zero bytes wide, and 2^32.
    Seed("pstream", "small-elements",
         Hex("00 41 4240 100000 0000 42 100001 61 01 02 012c 100001 62 0100 40"
             "01 08 0000000100000000 40"));

    PObject keep;
    keep["type"] = "keep_alive";
    PObject body;
    body["file"]["data"] = Body("abc");
    body["sync_id"] = static_cast<uint64_t>(4);
    // In the packet target, byte 0 is the server side, so this is a header followed by a connect
    // request.
    Seed("packet", "request-connect", std::string(1, '\0') + Connect());
    // Mode 1 is the client exchange. A keep-alive reply comes first, then the real reply with a
    // body, so the skip of keep-alives is exercised.
    Seed("packet", "reply-keepalive-body", std::string(1, '\1') + Encode(keep) + Encode(body));
    PObject refused;
    refused["error"]["code"] = static_cast<uint64_t>(10);
    // Mode 2 is the answer to a TLS request: a reply carrying an error code, then, in the next
    // seed, an empty map.
    Seed("packet", "tls-refused", std::string(1, '\2') + Encode(refused));
    Seed("packet", "tls-agreed", std::string(1, '\2') + Encode(PObject(PObject::map_type())));
}

// Only a live file gets a hash and a size of 3. Directories and removals carry no file entry.
PObject Change(const char* path, uint64_t sync_id, bool dir, bool removed) {
    PObject rec;
    rec["path"] = path;
    rec["is_dir"] = dir;
    rec["is_removed"] = removed;
    rec["sync_id"] = sync_id;
    rec["max_id"] = sync_id;
    rec["mtime"] = static_cast<uint64_t>(1000000);
    rec["common_attribute"]["mtime"] = static_cast<uint64_t>(1000000);
    if (!dir && !removed) {
        rec["file"]["hash"] = "0123456789abcdef0123456789abcdef";
        rec["file"]["size"] = static_cast<uint64_t>(3);
    }
    return rec;
}

// Pull replies as the server sends them; the first byte is the session's stored sync id (the
// fuzz target's session has applied /docs at 5 and /docs/a.txt at 9).
void PullSeeds() {
    // The first byte 0 pulls from sync id 0, below both records the session has applied.
    PObject page;
    PObject::array_type& list = page["event_list"].asArray();
    list.push_back(Change("/docs/a.txt", 9, false, false));  // an echo
    list.push_back(Change("/docs/b.txt", 10, false, false));
    list.push_back(Change("/old", 11, true, true));
    list.push_back(Change("/new", 12, true, false));
    list.push_back(Change("/new/x.bin", 13, false, false));
    // Removes a.txt after the echo of it at 9, within the same page.
    list.push_back(Change("/docs/a.txt", 14, false, true));
    page["next_sync_id"] = static_cast<uint64_t>(14);
    page["alive"] = static_cast<uint64_t>(60);
    Seed("pull_reply", "page", std::string(1, '\0') + Encode(page));

    PObject unsafe;
    // One path climbs with "..", and the other does not start with "/". The target's oracle
    // requires that neither reaches a worker.
    unsafe["event_list"].asArray().push_back(Change("/../outside", 20, false, false));
    unsafe["event_list"].asArray().push_back(Change("relative/x", 21, false, false));
    unsafe["next_sync_id"] = static_cast<uint64_t>(21);
    // A from of 9 matches the session's stored sync id for /docs/a.txt.
    Seed("pull_reply", "unsafe-paths", std::string(1, '\x09') + Encode(unsafe));

    PObject idle;
    idle["next_sync_id"] = static_cast<uint64_t>(9);
    // A reply with no event list, whose next id equals the stored 9.
    Seed("pull_reply", "nothing-new", std::string(1, '\x09') + Encode(idle));
}

void TextSeeds() {
    // Filter seeds begin with a selector byte (0 here, 1 for the white list). Config seeds have
    // none and are raw text.
    Seed("filter", "black-list",
         std::string(1, '\0') +
             "# black list\n[Version]\nmajor = 1\nminor = 0\n\n[Common]\n"
             "black_char = \"\\\\/:*?\\\"<>|\"\nblack_prefix = \"~$\", \".~lock\"\n"
             "max_length = 255\nmax_path = 4096\n[File]\nblack_ext = \"tmp\", \"bak\",\n"
             "            \"part\"   # continued\nmax_size = 1.5\nblack_name = \"Thumbs.db\"\n"
             "[Directory]\nblack_name = \"\\x2egit\", \"\\101b\"\n[EA]\n"
             "black_ea_name = \"user.kest\"\n");
    Seed("filter", "black-list-newer-minor",
         std::string(1, '\0') + "[Version]\nmajor = 1\nminor = 2\n[Common]\nfuture_key = 3\n"
                                "black_dir_prefix = \"/tmp/\"\n");
    Seed("filter", "white-list",
         std::string(1, '\1') + "[Version]\nmajor = 1\nminor = 0\n[File]\n"
                                "white_ext = \"txt\", \"docx\", \"*\"\n");
    Seed("config", "daemon",
         "# corvane daemon\nserver_ip = 127.0.0.1\nserver_port = 7050\nuse_ssl = false\n"
         "worker_count = 4\nclient_name = \"my laptop\"\nlog_file = '/tmp/corvane.log'\n"
         "password_key = 5A1CE307   # the default\ntls_verify = false\n");
    Seed("config", "levels", "client_debug = 7\nworker_debug = -3\nstream = \"\"\n\n  # end\n");
}

void DeltaSeeds() {
    // Signatures of one basis, made with three block sizes and strong-sum lengths. The same "sig"
    // file is overwritten on each pass and read back right after.
    std::string dir = fuzz::ScratchSub("delta");
    const std::string basis = fuzz::FixedBasis();
    fuzz::WriteFile(dir + "/basis", basis.data(), basis.size());
    const struct {
        const char* name;
        uint32_t block, strong;
    } sigs[] = {{"basis-2048-8", 2048, 8}, {"basis-512-4", 512, 4}, {"basis-3000-16", 3000, 16}};
    for (const auto& s : sigs) {
        SimpleFileReader r;
        r.setFile(ustring((dir + "/basis").c_str()));
        r.setSignature(ustring((dir + "/sig").c_str()), s.block, s.strong);
        if (r.readFile() != 0) {
            fuzz::Fail("cannot sign the seed basis");
        }
        Seed("signature", s.name, fuzz::ReadFile(dir + "/sig"));
    }
    // A signature that is only its header, written by hand.
    Seed("signature", "header-only", Hex("72730136 00000800 00000008"));

    // A delta of an edited basis against the basis's signature, as an upload makes it.
    std::string edited = basis.substr(0, 2048) + "inserted" + basis.substr(4096) + "end";
    fuzz::WriteFile(dir + "/edited", edited.data(), edited.size());
    {
        SimpleFileReader r;
        r.setFile(ustring((dir + "/basis").c_str()));
        // Signs again with the default parameters, because the loop left "sig" holding the 3000/16
        // signature.
        r.setSignature(ustring((dir + "/sig").c_str()));
        if (r.readFile() != 0) {
            fuzz::Fail("cannot sign the seed basis");
        }
        SimpleFileReader d;
        d.setFile(ustring((dir + "/edited").c_str()));
        d.setDelta(ustring((dir + "/delta").c_str()), ustring((dir + "/sig").c_str()));
        if (d.readFile() != 0) {
            fuzz::Fail("cannot make the seed delta");
        }
    }
    std::string delta = fuzz::ReadFile(dir + "/delta");
    Seed("patch", "edit", std::string(1, '\0') + delta);
    // In the patch target, byte 3 sets bits 0 and 1, so the reverse delta is written and the
    // result is digested and signed.
    Seed("patch", "edit-reverse-digest", std::string(1, '\3') + delta);
    // By hand: a literal of 3, a copy with a 2-byte offset and a 1-byte length, a literal
    // with a 1-byte length field, a copy with 8-byte fields, the end.
    Seed("patch", "widths",
         Hex("01 72730236 03 78797a 49 1000 20 41 02 6162 54 0000000000000000 0000000000000004"
             "00"));
}

}  // namespace

// Exits with 2 on wrong usage. mkdir's result is ignored, so an existing DIR is reused. Any seed
// that cannot be made stops the whole run through Fail.
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    g_out = argv[1];
    mkdir(g_out.c_str(), 0755);
    ServerSeeds();
    StreamSeeds();
    PullSeeds();
    TextSeeds();
    DeltaSeeds();
    return 0;
}
