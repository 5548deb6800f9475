/*
 * Runs corvane-server as a child process. Start prepares the server folder, identity and token,
 * writes server.conf naming the views, launches the program on the requested port and reads its
 * output until a "listening on" line gives the port actually bound. A failed start is explained
 * from the part of server.err written during this start, found by the file size taken before
 * launching. Stop gives the child a longer grace period than the 5 s used after a failed start.
 */
#include "ctl/embedded_server.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/hex.h"
#include "ctl/daemon_config.h"

namespace {
constexpr int kStartWaitMs = 20000;

// A missing or unreadable file counts as size 0, so the whole file is read back on failure.
long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}
}  // namespace

std::string EmbeddedServer::ViewDir(uint64_t view) const {
    return m_paths.ServerRoot() + "/views/" + std::to_string(view);
}

int EmbeddedServer::EnsureToken(std::string& error) {
    const std::string file = m_paths.ServerToken();
    struct stat st;
    if (stat(file.c_str(), &st) == 0) {
        // The server refuses a sessions file others may read; keep it ours.
        if ((st.st_mode & 077) != 0 && chmod(file.c_str(), 0600) != 0) {
            error = "cannot restrict " + file + " to its owner";
            return -1;
        }
        return 0;
    }
    // 16 random bytes become a 32-character hex token.
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof(raw)) != 1) {
        error = "cannot make a random login token";
        return -1;
    }
    std::string token;
    for (unsigned char b : raw)
        AppendHexByte(token, b);
    return WriteFileAtomic(file, token + "\n", 0600, error);
}

int EmbeddedServer::EnsureIdentity(std::string& error) {
    const std::string file = m_paths.ServerDir() + "/identity";
    std::string text;
    // A root without its database is a new server, whatever identity file is left.
    if (access((m_paths.ServerRoot() + "/meta.sqlite").c_str(), F_OK) == 0 &&
        ReadWholeFile(file, text) && text.size() > 1) {
        // The identity is the file's first line; size > 1 rejects an empty file and one holding
        // only a line break.
        m_identity = text.substr(0, text.find('\n'));
        return 0;
    }
    // 8 random bytes give "embedded-" followed by 16 hex characters.
    unsigned char raw[8];
    if (RAND_bytes(raw, sizeof(raw)) != 1) {
        error = "cannot make a random identity";
        return -1;
    }
    m_identity = "embedded-";
    for (unsigned char b : raw)
        AppendHexByte(m_identity, b);
    return WriteFileAtomic(file, m_identity + "\n", 0600, error);
}

int EmbeddedServer::Start(int port, const std::set<uint64_t>& views, std::string& error) {
    const std::string program = FindProgram("corvane-server");
    if (program.empty()) {
        error = MissingProgramText("corvane-server");
        return -1;
    }
    if (MakeDirs(m_paths.ServerDir(), error) != 0 || EnsureIdentity(error) != 0 ||
        MakeDirs(m_paths.ServerRoot(), error) != 0 || EnsureToken(error) != 0) {
        return -1;
    }
    std::string view_list;
    // The views come from a std::set, so the list is ascending without duplicates, e.g. {3, 1}
    // gives "1,3".
    for (uint64_t v : views)
        view_list += (view_list.empty() ? "" : ",") + std::to_string(v);
    const std::string conf = m_paths.ServerDir() + "/server.conf";
    std::string token_q, log_q;
    if (!QuoteConfigValue(m_paths.ServerToken(), token_q) ||
        !QuoteConfigValue(m_paths.state + "/server.log", log_q)) {
        error = "the data or state folder's path holds both quote kinds; use other folders";
        return -1;
    }
    const std::string text = "# Written by corvanectl at every start.\nsessions_file = " + token_q +
                             "\nviews = " + view_list + "\nlog_file = " + log_q + "\n";
    if (WriteFileAtomic(conf, text, 0600, error) != 0)
        return -1;
    const std::string err_file = m_paths.state + "/server.err";
    // The size before launching marks where this start's error output begins.
    const long offset = FileSize(err_file);
    std::vector<std::string> argv = {program, "--root", m_paths.ServerRoot(), "--config",
                                     conf,    "--port", std::to_string(port)};
    if (m_proc.Start(argv, err_file, true, error) != 0)
        return -1;
    std::string line;
    // Lines before the "listening on" line are skipped; the loop ends when ReadLine returns false
    // and no port was reported.
    while (m_proc.ReadLine(line, kStartWaitMs)) {
        int got = 0;
        if (sscanf(line.c_str(), "listening on %*[0-9.]:%d", &got) == 1 && got > 0) {
            m_port = got;
            return 0;
        }
    }
    error = StartFailure(err_file, offset, port);
    (void)m_proc.Terminate(5000);  // the start failed already; how it ends adds nothing
    return -1;
}

// What the server said on standard error during this start, turned into advice.
std::string EmbeddedServer::StartFailure(const std::string& err_file, long offset, int port) {
    std::ifstream in(err_file, std::ios::binary);
    // Skips the output of earlier starts; only the last non-empty line is kept.
    in.seekg(offset);
    std::string said, line;
    while (std::getline(in, line)) {
        if (!line.empty())
            said = line;
    }
    // A last line containing "in use" is taken as a port conflict and turned into advice about
    // --server-port.
    if (said.find("in use") != std::string::npos) {
        return "port " + std::to_string(port) +
               " on 127.0.0.1 is in use by another program, so the local server cannot start; "
               "choose another with --server-port N (server_port in the configuration), or "
               "leave it out to use a free port";
    }
    return "the local corvane-server did not start" +
           (said.empty() ? std::string(" in time") : ": " + said) + " (see " + err_file + ")";
}

void EmbeddedServer::Stop() {
    (void)m_proc.Terminate(30000);  // stopped either way (killed after the wait)
}
