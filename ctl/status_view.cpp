/*
 * Turns a daemon get_status reply into text lines or into a PObject for scripts, naming each
 * session by its synced folder from StatusContext and adding per-worker transfer rates. Rates come
 * from a RateSampler that keeps the previous progress of each session and path, so the caller must
 * pass the same sampler on every poll for rates other than 0. StatusLines gives sessions, then
 * server connections, then workers. WorkerLines gives only the worker part, and StatusJson copies
 * the daemon's entries and adds folder, paused and rate.
 */
#include "ctl/status_view.h"

#include <cstdio>

namespace {

std::string FolderOf(const StatusContext& ctx, uint64_t id) {
    // Sessions the context does not know are shown by number, e.g. "session 7".
    auto it = ctx.folder_of.find(id);
    return it != ctx.folder_of.end() ? it->second : "session " + std::to_string(id);
}

// The daemon's word when it reports it; an older daemon's reply lacks the key, and then only
// the pauses made through corvanectl are known.
bool IsPaused(const PObject& s, const StatusContext& ctx) {
    if (s.hasMember("paused"))
        return s["paused"].asUInt64() != 0;
    return ctx.paused.count(s["session_id"].asUInt64()) != 0;
}

std::string SessionLine(const PObject& s, const StatusContext& ctx) {
    // A paused session reads "paused" whatever status the daemon sends; "uptodate" is reworded and
    // other states appear as sent, e.g. "/home/u/docs (session 4): up to date, 3 pending".
    const uint64_t id = s["session_id"].asUInt64();
    const uint64_t pending = s["unfinished_files"].asUInt64();
    std::string state = s["status"].asString().c_str_utf8();
    if (IsPaused(s, ctx))
        state = "paused";
    else if (state == "uptodate")
        state = "up to date";
    std::string line = FolderOf(ctx, id) + " (session " + std::to_string(id) + "): " + state;
    if (pending != 0)
        line += ", " + std::to_string(pending) + " pending";
    return line;
}

std::string WorkerLine(const PObject& w, const StatusContext& ctx, RateSampler& rates,
                       RateSampler::Clock::time_point now) {
    const uint64_t sess = w["session_id"].asUInt64();
    const std::string path = w["path"].asString().c_str_utf8();
    const uint64_t done = w["progress"].asUInt64();
    const uint64_t total = w["total_size"].asUInt64();
    const double rate = rates.Rate(sess, path, done, now);
    // An unknown session gives no folder, and a known folder is joined to the path with nothing in
    // between.
    std::string folder = ctx.folder_of.count(sess) != 0 ? ctx.folder_of.at(sess) : "";
    char pct[16] = "";
    // Integer percent: 512 of 2048 gives " 25%", and with a total of 0 no percentage is shown.
    if (total > 0)
        snprintf(pct, sizeof(pct), " %3d%%", static_cast<int>(done * 100 / total));
    return std::string(w["status"].asString().c_str_utf8()) + " " + folder + path + " " +
           ProgressBar(done, total, 20) + pct + "  " + HumanBytes(done) + " of " +
           HumanBytes(total) + "  " + HumanBytes(static_cast<uint64_t>(rate)) + "/s";
}

}  // namespace

double RateSampler::Rate(uint64_t session, const std::string& path, uint64_t progress,
                         Clock::time_point now) {
    const auto key = std::make_pair(session, path);
    auto it = m_last.find(key);
    // A sample is reused only while progress has not gone down; a smaller value is taken as a
    // restarted transfer and handled below.
    if (it != m_last.end() && progress >= it->second.progress) {
        const double secs = std::chrono::duration<double>(now - it->second.at).count();
        // Polls closer than a tenth of a second say little: keep the last rate and sample.
        if (secs < 0.1)
            return it->second.rate;
        // For example, 1,000,000 bytes at the last sample and 3,000,000 two seconds later give
        // 1,000,000 bytes per second.
        it->second = {progress, now, static_cast<double>(progress - it->second.progress) / secs};
        return it->second.rate;
    }
    // First sample of this transfer, or it started anew.
    if (m_last.size() > 1000)
        m_last.clear();
    m_last[key] = {progress, now, 0};
    return 0;
}

std::string HumanBytes(uint64_t bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    // Divides by 1024 up to TiB: 1536 gives "1.5 KiB", and amounts past 1024 TiB stay in TiB with
    // a larger number.
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    if (u == 0)
        snprintf(buf, sizeof(buf), "%llu B", static_cast<unsigned long long>(bytes));
    else
        snprintf(buf, sizeof(buf), "%.1f %s", v, units[u]);
    return buf;
}

std::string ProgressBar(uint64_t done, uint64_t total, int width) {
    int full = 0;
    if (total > 0)
        full =
            static_cast<int>((done > total ? total : done) * static_cast<uint64_t>(width) / total);
    return "[" + std::string(static_cast<size_t>(full), '#') +
           std::string(static_cast<size_t>(width - full), '-') + "]";
}

std::vector<std::string> WorkerLines(const PObject& status, const StatusContext& ctx,
                                     RateSampler& rates, RateSampler::Clock::time_point now) {
    std::vector<std::string> lines;
    for (const PObject& w : status["worker_list"].asArray())
        lines.push_back(WorkerLine(w, ctx, rates, now));
    return lines;
}

std::vector<std::string> StatusLines(const PObject& status, const StatusContext& ctx,
                                     RateSampler& rates, RateSampler::Clock::time_point now) {
    std::vector<std::string> lines;
    for (const PObject& s : status["session_list"].asArray())
        lines.push_back(SessionLine(s, ctx));
    if (lines.empty())
        lines.push_back("no folder is registered with the daemon");
    for (const PObject& c : status["connection_list"].asArray())
        lines.push_back(std::string("server connection: ") + c["status"].asString().c_str_utf8());
    // A missing connection list prints "not set up", while a present but empty one prints no
    // connection line.
    if (!status.hasMember("connection_list"))
        lines.push_back("server connection: not set up");
    for (const std::string& l : WorkerLines(status, ctx, rates, now))
        lines.push_back(l);
    return lines;
}

PObject StatusJson(const PObject& status, const StatusContext& ctx, RateSampler& rates,
                   RateSampler::Clock::time_point now) {
    PObject out;
    // The three lists are created before filling, so a reply without sessions or workers still
    // carries them.
    out["session_list"].asArray();
    out["connection_list"] = status["connection_list"];
    out["connection_list"].asArray();
    out["worker_list"].asArray();
    for (const PObject& s : status["session_list"].asArray()) {
        PObject e = s;
        const uint64_t id = s["session_id"].asUInt64();
        e["folder"] = ctx.folder_of.count(id) != 0 ? ctx.folder_of.at(id).c_str() : "";
        e["paused"] = IsPaused(s, ctx);
        out["session_list"].asArray().push_back(e);
    }
    for (const PObject& w : status["worker_list"].asArray()) {
        PObject e = w;
        const uint64_t id = w["session_id"].asUInt64();
        e["folder"] = ctx.folder_of.count(id) != 0 ? ctx.folder_of.at(id).c_str() : "";
        // Uses the same sampler as the text lines, so building both within a tenth of a second
        // returns the stored rate; the rate is cut to whole bytes per second.
        e["rate"] = static_cast<uint64_t>(
            rates.Rate(id, w["path"].asString().c_str_utf8(), w["progress"].asUInt64(), now));
        out["worker_list"].asArray().push_back(e);
    }
    return out;
}
