/*
 * Checks corvanectl's text helpers against fixed inputs: conflict names traced back to the
 * original name, advice for error codes, one-line notifications built from daemon reports, and
 * status lines and JSON built from a status reply. The reports and replies are PObjects built by
 * hand with the keys the daemon sends. NotificationLine reads folder names and client name from a
 * NotifyContext, and StatusLines and StatusJson read them from a StatusContext. A RateSampler
 * carries worker progress from one StatusLines call to the next, so the rate test samples the same
 * worker twice, one second apart.
 */
#include <gtest/gtest.h>

#include "ctl/notify_text.h"
#include "ctl/status_view.h"
#include "wire/result_codes.h"

namespace {

// Each case holds a file name, this machine's client name and the expected original; an empty
// original means the name is not taken as a conflict name. The cases show that the client part
// need not match this machine (laptop against PC1), that a one-digit day (Dec-7) is refused, and
// that a number may follow Conflict ("_3") while a trailing "s" is refused.
TEST(CtlText, ConflictNamesGiveTheOriginal) {
    struct Case {
        const char* name;
        const char* client;
        const char* original;
    } cases[] = {
        {"report_PC1_Dec-07-2327-2026_Conflict.txt", "PC1", "report.txt"},
        {"Makefile_PC1_Dec-07-2327-2026_Conflict", "PC1", "Makefile"},
        {"my_notes_my_pc_Jan-31-0005-2027_Conflict_3.md", "my_pc", "my_notes.md"},
        {"a.b_PC1_Dec-07-2327-2026_TailCharacterConflict", "PC1", "a.b"},
        // made by another machine: its name is not known here
        {"plan_laptop_Mar-02-1200-2026_Conflict.odt", "PC1", "plan.odt"},
        {"report.txt", "PC1", ""},
        {"report_PC1_Dec-7-2327-2026_Conflict.txt", "PC1", ""},
        {"report_PC1_Dec-07-2327-2026_Conflicts.txt", "PC1", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConflictOriginal(c.name, c.client), c.original) << c.name;
}

// Advice must differ from the plain error string and be longer than 20 characters for every listed
// code. WIRE_AUTH's advice must also name the command that makes a new token.
TEST(CtlText, EveryReportedErrorSaysWhatToDo) {
    // The codes the daemon reports as connection or session errors (its syncer's and workers'
    // error tables) and as locked files: each line must tell the user what to do, not only
    // name the error.
    for (int code : {WIRE_AUTH, WIRE_VERSION, WIRE_ORB_DISABLED, WIRE_QUOTA, WIRE_DISK_FULL,
                     WIRE_FOLDER_MISSING, WIRE_VIEW_INVALID, WIRE_NO_PERMISSION,
                     WIRE_LOCAL_DISK_FULL, WIRE_LOCKED}) {
        const std::string advice = ErrorAdvice(code);
        EXPECT_NE(advice, GetErrorString(code)) << code;
        EXPECT_GT(advice.size(), 20u) << code;
    }
    EXPECT_NE(ErrorAdvice(WIRE_AUTH).find("corvane-server token add"), std::string::npos);
}

// Builds a file report with the keys the daemon uses; event_type is stored as int32_t, like the
// other 32-bit fields these tests build.
PObject FileReport(const char* notify, uint64_t session, const char* path, bool dir, int type) {
    PObject m;
    m["notify"] = notify;
    m["session_id"] = session;
    m["path"] = path;
    m["is_dir"] = dir;
    m["event_type"] = static_cast<int32_t>(type);
    return m;
}

TEST(CtlText, NotificationLines) {
    NotifyContext ctx;
    ctx.folder_of[1] = "/home/u/Docs";
    ctx.client_name = "box";
    // Records that a status poll saw /big.iso downloading in session 1. The big.iso case, which
    // has no from_server key, falls back on this, and the check after the loop shows it is used
    // only once.
    ctx.directions.Seen(1, "/big.iso", "downloading");

    // conn_err is keyed by connection_id, so its line says "connection". sess_err is keyed by
    // session_id, so its line names session 1's folder.
    PObject conn_err;
    conn_err["notify"] = "error";
    conn_err["connection_id"] = int32_t{1};
    conn_err["error_type"] = int32_t{-6};
    PObject sess_err;
    sess_err["notify"] = "error";
    sess_err["session_id"] = uint64_t{1};
    sess_err["error_type"] = int32_t{-17};
    PObject locked = FileReport("locked_file", 1, "/open.db", false, 3);
    locked["error"]["code"] = int32_t{-23};
    PObject cert_err;
    cert_err["notify"] = "error";
    cert_err["connection_id"] = int32_t{1};
    cert_err["error_type"] = int32_t{-2};
    // The reason and detail keys make the line describe the certificate failure and quote the
    // detail in parentheses instead of giving the bare code.
    cert_err["reason"] = "tls_certificate";
    cert_err["detail"] = "certificate has expired";

    // The daemon says which way a finished file went; older reports without it fall back on
    // what a status poll saw, then on "synced".
    auto Went = [](PObject m, bool from_server) {
        m["from_server"] = from_server;
        return m;
    };
    struct Case {
        PObject msg;
        std::string want;
    } cases[] = {
        {Went(FileReport("recent_file", 1, "/up.txt", false, 3), false),
         "uploaded /home/u/Docs/up.txt"},
        {Went(FileReport("recent_file", 1, "/down.txt", false, 1), true),
         "downloaded /home/u/Docs/down.txt"},
        {FileReport("recent_file", 1, "/a.txt", false, 1), "synced /home/u/Docs/a.txt"},
        {FileReport("recent_file", 1, "/big.iso", false, 3), "downloaded /home/u/Docs/big.iso"},
        {FileReport("recent_file", 1, "/old", true, 2), "removed folder /home/u/Docs/old"},
        {FileReport("recent_file", 1, "/n.txt", false, 4), "renamed /home/u/Docs/n.txt"},
        {FileReport("recent_file", 1, "/d/r_box_Dec-07-2327-2026_Conflict.txt", false, 1),
         "conflict: r.txt was changed on both sides; the local copy is kept as "
         "/home/u/Docs/d/r_box_Dec-07-2327-2026_Conflict.txt"},
        {FileReport("recent_file", 9, "/x", false, 1), "synced /x"},
        {FileReport("syncing_file", 1, "/a.txt", false, 1), ""},
        {conn_err, "error (connection, -6 "},
        {cert_err,
         "error (connection): the server's TLS certificate failed verification (certificate "
         "has expired)"},
        {sess_err, "error (folder /home/u/Docs, -17 "},
        {locked, "locked: /home/u/Docs/open.db is in use"},
    };
    // Session 9 has no folder in ctx, so its case expects the path exactly as reported.
    for (const Case& c : cases) {
        const std::string line = NotificationLine(c.msg, ctx);
        // An empty want requires the whole line to be empty, as for syncing_file reports.
        // Otherwise want is only a prefix: rfind at position 0 returns 0 only when the line starts
        // with it. Error lines go on with advice after the code.
        if (c.want.empty())
            EXPECT_EQ(line, "");
        else
            EXPECT_EQ(line.rfind(c.want, 0), 0u) << line;
    }
    // The direction is used once; a later report of the same path says nothing it cannot know.
    EXPECT_EQ(NotificationLine(FileReport("recent_file", 1, "/big.iso", false, 3), ctx),
              "synced /home/u/Docs/big.iso");
    // Errors carry advice, not just the code's name.
    EXPECT_NE(NotificationLine(conn_err, ctx).find("token"), std::string::npos);
    EXPECT_NE(NotificationLine(sess_err, ctx).find("put it back"), std::string::npos);
    EXPECT_NE(NotificationLine(cert_err, ctx).find("--tls-ca-file"), std::string::npos);
}

// Session 1 is syncing with three files left, session 2 is up to date, and one worker in session 1
// has uploaded 5 MiB of 20 MiB. The reply has no connection_list.
PObject StatusReply() {
    PObject r;
    PObject s1;
    s1["session_id"] = uint64_t{1};
    s1["status"] = "syncing";
    s1["unfinished_files"] = uint64_t{3};
    PObject s2;
    s2["session_id"] = uint64_t{2};
    s2["status"] = "uptodate";
    s2["unfinished_files"] = uint64_t{0};
    r["session_list"].asArray() = {s1, s2};
    PObject w;
    w["session_id"] = uint64_t{1};
    w["path"] = "/big.bin";
    w["status"] = "uploading";
    w["progress"] = uint64_t{5} << 20;
    w["total_size"] = uint64_t{20} << 20;
    r["worker_list"].asArray() = {w};
    return r;
}

TEST(CtlText, StatusLinesShowStateProgressAndRate) {
    StatusContext ctx;
    ctx.folder_of[1] = "/home/u/Docs";
    ctx.folder_of[2] = "/home/u/Pics";
    ctx.paused.insert(2);
    RateSampler rates;
    const auto t0 = RateSampler::Clock::now();
    PObject first = StatusReply();
    (void)StatusLines(first, ctx, rates, t0);
    PObject later = StatusReply();
    // Between the two samples progress goes from 5 MiB to 7 MiB in one second, giving 2.0 MiB/s. 7
    // of 20 MiB is 35%, which fills 7 of the bar's 20 cells.
    later["worker_list"].asArray()[0]["progress"] = uint64_t{7} << 20;  // 2 MiB in 1 s
    auto lines = StatusLines(later, ctx, rates, t0 + std::chrono::seconds(1));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "/home/u/Docs (session 1): syncing, 3 pending");
    // The reply says uptodate, but ctx.paused holds session 2 and the reply has no paused key, so
    // the line shows paused.
    EXPECT_EQ(lines[1], "/home/u/Pics (session 2): paused");
    // With no connection_list in the reply, the third line reports the connection as not set up.
    EXPECT_EQ(lines[2], "server connection: not set up");
    EXPECT_EQ(lines[3],
              "uploading /home/u/Docs/big.bin [#######-------------]  35%  7.0 MiB of "
              "20.0 MiB  2.0 MiB/s");
}

// StatusJson keeps daemon keys such as unfinished_files and progress. It adds a folder to each
// session and worker, left empty for session 2, which ctx does not map. It also gives a
// connection_list array and an integer rate, even after a single sample.
TEST(CtlText, StatusJsonKeepsTheDaemonKeysAndAddsFolders) {
    StatusContext ctx;
    ctx.folder_of[1] = "/home/u/Docs";
    RateSampler rates;
    PObject j = StatusJson(StatusReply(), ctx, rates, RateSampler::Clock::now());
    ASSERT_EQ(j["session_list"].asArray().size(), 2u);
    EXPECT_EQ(j["session_list"][0]["folder"].asString(), ustring("/home/u/Docs"));
    EXPECT_EQ(j["session_list"][0]["unfinished_files"].asUInt64(), 3u);
    EXPECT_EQ(j["session_list"][1]["folder"].asString(), ustring(""));
    EXPECT_TRUE(j["connection_list"].isArray());
    ASSERT_EQ(j["worker_list"].asArray().size(), 1u);
    EXPECT_EQ(j["worker_list"][0]["progress"].asUInt64(), uint64_t{5} << 20);
    EXPECT_EQ(j["worker_list"][0]["folder"].asString(), ustring("/home/u/Docs"));
    EXPECT_TRUE(j["worker_list"][0]["rate"].isInteger());
}

// A pause is shown whoever made it: the daemon's "paused" decides when the reply has it; only
// a reply without it (an older daemon) falls back to the pauses corvanectl made itself.
TEST(CtlText, PausedStateComesFromTheDaemonWhenItReportsIt) {
    struct Case {
        const char* what;
        int reported;  // -1: key absent
        bool paused_here;
        bool shown_paused;
    };
    const Case cases[] = {
        {"paused by another client", 1, false, true},
        {"resumed by another client", 0, true, false},
        {"running", 0, false, false},
        {"older daemon, paused here", -1, true, true},
        {"older daemon, not paused here", -1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PObject reply = StatusReply();
        // Only session 2's entry (index 1) gets the key; a reported value of -1 leaves it out
        // entirely.
        if (c.reported >= 0)
            reply["session_list"].asArray()[1]["paused"] = static_cast<uint64_t>(c.reported);
        StatusContext ctx;
        ctx.folder_of[2] = "/home/u/Pics";
        if (c.paused_here)
            ctx.paused.insert(2);
        RateSampler rates;
        const auto now = RateSampler::Clock::now();
        const auto lines = StatusLines(reply, ctx, rates, now);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.shown_paused ? "/home/u/Pics (session 2): paused"
                                           : "/home/u/Pics (session 2): up to date");
        PObject j = StatusJson(reply, ctx, rates, now);
        // The JSON carries the same decision as the text line, as 1 or 0.
        EXPECT_EQ(j["session_list"][1]["paused"].asUInt64(), c.shown_paused ? 1u : 0u);
    }
}

TEST(CtlText, BarsAndSizes) {
    // A zero total gives an empty bar rather than a division by zero.
    EXPECT_EQ(ProgressBar(0, 0, 4), "[----]");
    // 1 of 2 at width 4 fills two cells; 9 of 2 is clamped to four.
    EXPECT_EQ(ProgressBar(1, 2, 4), "[##--]");
    EXPECT_EQ(ProgressBar(9, 2, 4), "[####]");  // never past full
    // Values below 1024 stay in bytes; 1536 is 1.5 KiB and 3 << 30 is 3.0 GiB, each with one
    // decimal.
    EXPECT_EQ(HumanBytes(512), "512 B");
    EXPECT_EQ(HumanBytes(1536), "1.5 KiB");
    EXPECT_EQ(HumanBytes(uint64_t{3} << 30), "3.0 GiB");
}

}  // namespace
