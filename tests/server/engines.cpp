#include "engines.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#ifndef CORVANE_SOURCE_DIR
#define CORVANE_SOURCE_DIR "."
#endif

namespace {

// Runs `cmd` and returns what it printed after `prefix` on its first line that starts so.
std::string RunFor(const std::string& cmd, const std::string& prefix) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    std::string found;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        std::string s = line;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        if (found.empty() && s.compare(0, prefix.size(), prefix) == 0)
            found = s.substr(prefix.size());
    }
    return pclose(p) == 0 ? found : "";
}

std::string Engines() {
    return std::string(CORVANE_SOURCE_DIR) + "/scripts/engines.sh";
}

class PgEngine {
  public:
    ~PgEngine() {
        // Only the process that started it stops it (a forked child may exit through here).
        if (!m_own || getpid() != m_owner)
            return;
        std::string cmd = Engines() + " stop " + m_dir + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0)
            fprintf(stderr, "engines: stopping PostgreSQL under %s failed\n", m_dir.c_str());
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    std::string NewDatabase() {
        std::lock_guard<std::mutex> g(m_mutex);
        if (!m_started) {
            m_started = true;
            m_ok = Begin();
        }
        if (!m_ok)
            return "";
        std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(++m_count);
        return RunFor(Engines() + " pg newdb " + m_dir + " " + name, "postgresql ");
    }

  private:
    // Under ctest one PostgreSQL serves every case (a fixture starts it and names its folder);
    // otherwise the program starts its own. True when one runs.
    bool Begin() {
        if (const char* shared = getenv("CORVANE_TEST_PG_DIR"); shared && *shared) {
            m_dir = shared;
            return true;
        }
        char tmpl[] = "/tmp/corvane-engines-XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        m_dir = tmpl;
        m_own = true;
        m_owner = getpid();
        if (RunFor(Engines() + " pg start " + m_dir, "postgresql ").empty()) {
            fprintf(stderr, "engines: PostgreSQL did not start (scripts/engines.sh)\n");
            return false;
        }
        return true;
    }

    std::mutex m_mutex;
    bool m_started = false;
    bool m_ok = false;
    std::string m_dir;   // where the PostgreSQL runs
    bool m_own = false;  // started by this program, which stops it
    pid_t m_owner = 0;
    int m_count = 0;
};

}  // namespace

std::string NewPgDatabase() {
    static PgEngine engine;
    return engine.NewDatabase();
}
