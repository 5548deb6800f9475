// Small helpers of the delta tests: whole-file reads and writes,
// reproducible pseudo-random content and the engine passes the tests run most.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "delta/delta_file_reader.h"
#include "delta/file_reader.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using Bytes = std::vector<uint8_t>;

inline void writeBytes(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The MD4 of `n` bytes as 32 lower-case hex digits, by OpenSSL: an implementation written
// apart from ours (reference_md4.cpp, a file of its own: OpenSSL's function is named like our
// class).
std::string referenceMD4Hex(const uint8_t* data, size_t n);

inline Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) {
        b = uint8_t(gen());
    }
    return out;
}

// A copy of `base` with a few overwritten stretches, an insertion and a removal.
inline Bytes editedCopy(const Bytes& base, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out = base;
    for (int i = 0; i < 8 && out.size() > 200; ++i) {
        size_t at = gen() % (out.size() - 100);
        for (size_t k = 0; k < 1 + gen() % 90; ++k) {
            out[at + k] = uint8_t(gen());
        }
    }
    if (out.size() > 10000) {
        Bytes ins = randomBytes(777, seed + 1);
        out.insert(out.begin() + long(out.size() / 3), ins.begin(), ins.end());
        out.erase(out.begin() + long(out.size() * 2 / 3),
                  out.begin() + long(out.size() * 2 / 3 + 1234));
    }
    return out;
}

inline int makeSignature(const std::string& in, const std::string& sig, uint32_t block = 2048,
                         uint32_t hash = 8) {
    SimpleFileReader r;
    r.setFile(in.c_str());
    r.setSignature(sig.c_str(), block, hash);
    return r.readFile();
}

inline int makeDelta(const std::string& sig, const std::string& in, const std::string& delta) {
    SimpleFileReader r;
    r.setFile(in.c_str());
    r.setDelta(delta.c_str(), sig.c_str());
    return r.readFile();
}

inline int applyDelta(const std::string& basis, const std::string& delta, const std::string& out,
                      const std::string& reverse = "") {
    DeltaFileReader r;
    r.setFile(delta.c_str(), basis.c_str());
    r.setNewFile(out.c_str());
    if (!reverse.empty()) {
        r.setReverseDeltaFile(reverse.c_str());
    }
    return r.readFile();
}

// Runs a program (looked up in PATH) with its standard output and error going to `output`
// (or /dev/null). Returns its exit status, or -1 when it cannot run, died of a signal or did
// not finish within `timeout_s` seconds (it is killed then).
inline int runProgram(const std::vector<std::string>& args, const std::string& output = "",
                      int timeout_s = 120) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const char* out = output.empty() ? "/dev/null" : output.c_str();
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    pid_t done = 0;
    bool ended = WaitUntil(
        [&] {
            done = waitpid(pid, &status, WNOHANG);
            return done != 0;
        },
        std::chrono::seconds(timeout_s), std::chrono::milliseconds(5));
    if (ended && done == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// Whether `name` is an executable in PATH.
inline bool programInPath(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Delta file builders for hand-made inputs.
inline Bytes deltaMagic() {
    return {0x72, 0x73, 0x02, 0x36};
}

inline void append(Bytes* to, std::initializer_list<uint8_t> bytes) {
    to->insert(to->end(), bytes.begin(), bytes.end());
}

inline void appendLiteral(Bytes* to, const Bytes& data) {
    // Writers use the opcode itself for up to 64 bytes, else a one- or two-byte length.
    if (data.size() <= 64) {
        to->push_back(uint8_t(data.size()));
    } else if (data.size() < 256) {
        append(to, {0x41, uint8_t(data.size())});
    } else {
        append(to, {0x42, uint8_t(data.size() >> 8), uint8_t(data.size())});
    }
    to->insert(to->end(), data.begin(), data.end());
}

// A copy command with 4-byte offset and length, whatever the values.
inline void appendCopy(Bytes* to, uint32_t offset, uint32_t length) {
    append(to, {0x45 + 4 * 2 + 2, uint8_t(offset >> 24), uint8_t(offset >> 16),
                uint8_t(offset >> 8), uint8_t(offset), uint8_t(length >> 24), uint8_t(length >> 16),
                uint8_t(length >> 8), uint8_t(length)});
}
