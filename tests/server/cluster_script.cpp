/*
 * Runs scripts/cluster.sh start as a child process, reads the server ports, proxy port, token file
 * and ceph.conf path from its output, and runs cluster.sh stop from the destructor. Start records
 * the folder before anything can fail, so a partial start is still stopped; an empty folder means
 * Start never ran and the destructor does nothing.
 */
#include "cluster_script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "server_harness.h"

namespace {

std::string Script() {
    return std::string(CORVANE_SOURCE_DIR) + "/scripts/cluster.sh";
}

}  // namespace

ClusterScript::~ClusterScript() {
    if (m_dir.empty())
        return;
    if (std::system((Script() + " stop " + m_dir + " >/dev/null").c_str()) != 0)
        ADD_FAILURE() << "cluster.sh stop failed";
}

bool ClusterScript::Start(const std::string& dir, int n, const std::string& env,
                          std::string* error) {
    const std::string bin = CORVANE_SERVER_BIN;  // BUILD/server/corvane-server
    // Example: "BUILD/server/corvane-server" gives "BUILD", which the script receives as
    // BUILD_DIR.
    const std::string build = bin.substr(0, bin.rfind("/server/"));
    m_dir = dir;  // stopped even when the start fails part way
    const std::string cmd = env + " BUILD_DIR=" + build + " " + Script() + " start " + dir + " " +
                            std::to_string(n) + " 2>" + dir + "/start.err";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *error = "cannot run " + cmd;
        return false;
    }
    std::string token_file;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        std::string s = line;
        while (!s.empty() && s.back() == '\n')
            s.pop_back();
        if (s.rfind("server 127.0.0.1:", 0) == 0)
            m_servers.push_back(atoi(s.c_str() + 17));
        else if (s.rfind("proxy 127.0.0.1:", 0) == 0)
            m_proxy = atoi(s.c_str() + 16);
        else if (s.rfind("token ", 0) == 0)
            token_file = s.substr(6);
        else if (s.rfind("ceph_conf ", 0) == 0)
            m_ceph_conf = s.substr(10);
    }
    const int rc = pclose(p);
    if (rc != 0) {
        *error = "cluster.sh start failed: " + ReadFile(dir + "/start.err");
        return false;
    }
    if (!token_file.empty()) {
        m_token = ReadFile(token_file);
        while (!m_token.empty() && m_token.back() == '\n')
            m_token.pop_back();
    }
    // Newlines are already trimmed, so the token must be exactly 32 characters.
    if (static_cast<int>(m_servers.size()) != n || m_proxy <= 0 || m_token.size() != 32) {
        *error = "cluster.sh start printed too little";
        return false;
    }
    return true;
}
