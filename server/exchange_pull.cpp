// pull_event: the change records of a view below the session's remote path.
#include <algorithm>
#include <set>

#include "base/ascii_case.h"
#include "server/connection.h"
#include "server/features.h"
#include "server/view_path.h"
#include "wire/protocol.h"

namespace {

// Returns the text after the last dot, or "" when there is none: "a.tar.gz" gives "gz", ".bashrc"
// gives "bashrc" and "a." gives "".
std::string Extension(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : name.substr(dot + 1);
}

// The progress syncer's restriction of a pull to one filter condition.
struct PullCondition {
    // The kind follows the first member present, in the order prefix, name, extension, then size;
    // with none of them the kind stays kNone, and Matches then accepts every entry.
    enum Kind { kNone, kPrefix, kName, kExtension, kSize } kind = kNone;
    std::string text;
    uint64_t min = 0, max = 0;

    explicit PullCondition(const PObject& c) {
        if (c.hasMember("prefix")) {
            kind = kPrefix;
            text = c["prefix"].asString().c_str_utf8();
            // Trailing slashes go but a lone "/" stays, and a leading slash is added: "docs//"
            // becomes "/docs", so it compares with session-relative paths.
            while (text.size() > 1 && text.back() == '/')
                text.pop_back();
            if (text.empty() || text[0] != '/')
                text = "/" + text;
        } else if (c.hasMember("name")) {
            kind = kName;
            text = c["name"].asString().c_str_utf8();
        } else if (c.hasMember("extension")) {
            kind = kExtension;
            text = c["extension"].asString().c_str_utf8();
            // A leading dot is dropped, so ".txt" and "txt" select the same files.
            if (!text.empty() && text[0] == '.')
                text.erase(0, 1);
        } else if (c.hasMember("min_size") || c.hasMember("max_size")) {
            kind = kSize;
            min = c["min_size"].asUInt64();
            // An absent max_size leaves the range open above.
            max = c.hasMember("max_size") ? c["max_size"].asUInt64() : UINT64_MAX;
        }
    }

    // Whether a live entry (session-relative path) matches by itself.
    bool Matches(const std::string& rel, const EntryRow& e) const {
        switch (kind) {
            case kPrefix:
                // "/" matches everything; any other prefix matches itself and anything below it.
                return text == "/" || rel == text || IsBelow(rel, text);
            case kName:
                // Names and extensions compare without regard to ASCII case.
                return AsciiEqualNoCase(BaseName(rel), text);
            case kExtension:
                return AsciiEqualNoCase(Extension(BaseName(rel)), text);
            case kSize:
                // Directories never match a size condition; the range excludes min and includes
                // max, so min 100 and max 200 take sizes 101 through 200.
                return !e.is_dir && e.size > min && e.size <= max;
            case kNone:
                break;
        }
        return true;
    }
};

// The file block is added only for live files, so directories and removals carry no hash or size.
PObject MakeRecord(const std::string& rel, const EntryRow& e) {
    PObject r;
    r["path"] = rel.c_str();
    r["is_dir"] = e.is_dir;
    r["is_removed"] = e.removed;
    r["sync_id"] = e.sync_id;
    r["max_id"] = e.max_id;
    r["mtime"] = static_cast<uint64_t>(e.mtime);
    r["common_attribute"]["mtime"] = static_cast<uint64_t>(e.mtime);
    if (!e.is_dir && !e.removed) {
        r["file"]["hash"] = e.hash.c_str();
        r["file"]["size"] = e.size;
    }
    return r;
}

}  // namespace

int Connection::CollectPull(uint64_t view, const std::string& dir, const PObject& req,
                            PObject* reply, uint64_t* counter) {
    PullCondition cond(req["condition"]);
    // An absent "recursive" member counts as recursive.
    bool recursive = req["recursive"].asBool() || !req.hasMember("recursive");
    MetaStore& db = m_ctx.storage.db();
    // With a condition, the directories on the way to a matching entry are reported too.
    std::set<std::string> on_the_way;
    // A first pass over the live entries collects the ancestor directories of every match, so the
    // second pass can report them even though they do not match themselves.
    if (cond.kind != PullCondition::kNone) {
        int rc = db.ListLiveBelow(view, dir, [&](const EntryRow& e) {
            std::string rel = RelativeTo(e.path, dir);
            if (!cond.Matches(rel, e))
                return;
            // The search starts at 1 to skip the leading slash: for "/a/b/c.txt" it inserts "/a"
            // and "/a/b".
            for (size_t s = rel.find('/', 1); s != std::string::npos; s = rel.find('/', s + 1))
                on_the_way.insert(rel.substr(0, s));
        });
        if (rc != 0)
            return rc;
    }
    uint64_t since = req["sync_id"].asUInt64();
    uint32_t page = m_ctx.cfg.page_size;
    PObject::array_type& list = (*reply)["event_list"].asArray();
    uint64_t last = 0;
    int rc = db.Pull(view, dir, since, counter, [&](const EntryRow& e) {
        std::string rel = RelativeTo(e.path, dir);
        // A slash after the first one marks an entry deeper than a direct child, which a
        // non-recursive pull skips; returning true keeps Pull going.
        if (!recursive && rel.find('/', 1) != std::string::npos)
            return true;
        // Under a condition, removal records are never reported, and only matches or their
        // ancestors pass.
        if (cond.kind != PullCondition::kNone &&
            (e.removed || (!cond.Matches(rel, e) && !on_the_way.count(rel))))
            return true;
        list.push_back(MakeRecord(rel, e));
        last = e.sync_id;
        // Returning false stops Pull once the page is full.
        return list.size() < page;
    });
    if (rc != 0)
        return rc;
    (*reply)["next_sync_id"] = list.size() >= page ? last : *counter;
    return 0;
}

int Connection::HandlePull(const PObject& req) {
    uint64_t view = 0;
    RequestPath rp;
    if (int rc = CheckAccess(req, &view); rc != 0)
        return rc;
    if (int rc = CheckPath(req, &rp); rc != 0)
        return rc;
    // Only the root is accepted without a lookup; any other path must name a live directory.
    if (rp.path != "/") {
        EntryRow e;
        int rc = m_ctx.storage.db().GetEntry(view, rp.path, &e);
        if (rc < 0)
            return ReplyError(SPROTO_ERR_SYSTEM, "database failure");
        if (rc == 0 || e.removed || !e.is_dir)
            return ReplyError(SPROTO_ERR_VIEW_INVALID_PATH, "no such directory in the view");
    }
    PObject reply;
    reply["event_list"].asArray();
    uint64_t counter = 0;
    const ChangeSignal& changes = m_ctx.storage.changes();
    // The generation is read before the first collection, so a commit landing between that
    // collection and the wait still ends the wait.
    uint64_t generation = changes.Generation();
    if (CollectPull(view, rp.path, req, &reply, &counter) != 0)
        return ReplyError(SPROTO_ERR_SYSTEM, "database failure");
    const uint32_t wait = PullWaitSeconds(req);
    // The reply goes at once when no wait applies or something was found.
    if (wait == 0 || !reply["event_list"].asArray().empty())
        return Reply(reply);
    // Nothing newer: wait for a change of the view (another client's commit), then answer with
    // what it brought, or with nothing once the wait is over. Keep-alives go out meanwhile.
    const auto until = ChangeSignal::Clock::now() + std::chrono::seconds(wait);
    int rc = RunWithKeepAlive([&] {
        // A client gone meanwhile ends the wait: nobody is left to answer.
        while (!m_ctx.stopping() && !m_ch.PeerHungUp() && ChangeSignal::Clock::now() < until) {
            // A second at most between looks: the stop flag, and changes another instance
            // committed to the same metadata, are seen without a wake-up.
            changes.WaitPast(generation,
                             std::min(until, ChangeSignal::Clock::now() + std::chrono::seconds(1)));
            // Re-reading the generation means the next wait only returns for a commit made after
            // this look.
            generation = changes.Generation();
            PObject fresh;
            fresh["event_list"].asArray();
            if (CollectPull(view, rp.path, req, &fresh, &counter) != 0)
                return -1;
            const bool found = !fresh["event_list"].asArray().empty();
            // Each empty result still replaces the reply, so the final answer carries the newest
            // next_sync_id.
            reply = std::move(fresh);
            if (found)
                break;
        }
        return 0;
    });
    if (rc != 0)
        return ReplyError(SPROTO_ERR_SYSTEM, "database failure");
    return Reply(reply);
}

uint32_t Connection::PullWaitSeconds(const PObject& req) const {
    // A conditional pull, a request without "wait", or the kWaitPull feature being off all mean no
    // wait; otherwise the asked wait is capped at kMaxPullWaitSeconds.
    if (!req.hasMember("wait") || req.hasMember("condition") ||
        !features::IsOn(m_ctx.cfg, features::kWaitPull))
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(req["wait"].asUInt64(), kMaxPullWaitSeconds));
}
