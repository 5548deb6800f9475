/*
 * MemChannel fills a Channel's callback table with static functions. They read from a fixed byte
 * buffer, optionally record what is written, and mark the buffer closed on close. Scratch makes
 * one temporary directory per process on its first call and removes it when the process exits;
 * ScratchSub, QuietLog and the file helpers build on it. Fail aborts, so any failed setup step
 * ends the run.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/logger.h"

namespace fuzz {

MemChannel::MemChannel(const uint8_t* data, size_t size, bool keep_output) {
    m_src.data = data;
    m_src.size = size;
    m_src.keep_output = keep_output;
    // Every callback gets &m_src as its context, so the callbacks are only valid while this object
    // lives.
    m_ops.context = &m_src;
    m_ops.read = &MemChannel::ReadMem;
    m_ops.write = &MemChannel::WriteMem;
    m_ops.get_fd = &MemChannel::GetFdMem;
    m_ops.close = &MemChannel::CloseMem;
    m_ops.isInvalid = &MemChannel::IsInvalidMem;
}

MemChannel::~MemChannel() {
    // The base destructor would close through m_ops after m_src is gone.
    Close();
}

int MemChannel::ReadMem(Channel*, void* ctx, uint8_t* buf, size_t len) {
    Source* s = static_cast<Source*>(ctx);
    // A read may return less than asked. Once the data is used up or the channel is closed, it
    // returns WIRE_IO, so the code under test sees the end of input as an I/O error.
    if (!s->open || s->pos >= s->size) {
        return WIRE_IO;  // the peer has nothing more to say
    }
    size_t n = std::min(len, s->size - s->pos);
    std::memcpy(buf, s->data + s->pos, n);
    s->pos += n;
    return static_cast<int>(n);
}

int MemChannel::WriteMem(Channel*, void* ctx, const uint8_t* buf, size_t len) {
    Source* s = static_cast<Source*>(ctx);
    if (!s->open) {
        return WIRE_IO;
    }
    // While open, a write always reports its full length. The bytes are kept only when keep_output
    // was asked for.
    if (s->keep_output) {
        s->out.append(reinterpret_cast<const char*>(buf), len);
    }
    return static_cast<int>(len);
}

int MemChannel::GetFdMem(void*) {
    return -1;
}

void MemChannel::CloseMem(void* ctx) {
    static_cast<Source*>(ctx)->open = false;
}

bool MemChannel::IsInvalidMem(void* ctx) {
    return ctx == nullptr || !static_cast<Source*>(ctx)->open;
}

namespace {

std::string MakeScratch() {
    const char* base = getenv("TMPDIR");
    // Uses TMPDIR when it is set and non-empty, else /tmp. mkdtemp fills in the XXXXXX in place
    // within the string.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvane-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        Fail("cannot make the scratch directory");
    }
    return tmpl;
}

void RemoveScratch() {
    std::error_code ec;
    std::filesystem::remove_all(Scratch(), ec);
}

}  // namespace

const std::string& Scratch() {
    // Never destroyed: the exit handler that removes the directory still needs the name.
    static const std::string* dir = [] {
        auto* d = new std::string(MakeScratch());
        // Runs once, inside the static initialiser, so the exit handler is registered only one
        // time.
        atexit(RemoveScratch);
        return d;
    }();
    return *dir;
}

std::string ScratchSub(const char* name) {
    std::string dir = Scratch() + "/" + name;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        Fail("cannot make a scratch subdirectory");
    }
    return dir;
}

void ClearDir(const std::string& dir) {
    std::error_code ec;
    // The error-code form means a missing directory yields nothing to iterate, and failed removals
    // are ignored. The entries go, but the directory itself stays.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::filesystem::remove_all(entry.path(), ec);
    }
}

void WriteFile(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    // Aborts when the file cannot be opened, when not every byte is written, or when it fails to
    // close.
    if (f == nullptr || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
        Fail("cannot write a scratch file");
    }
}

std::string ReadFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        Fail("cannot read a scratch file");
    }
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
    }
    bool bad = ferror(f) != 0;
    fclose(f);
    if (bad) {
        Fail("cannot read a scratch file");
    }
    return out;
}

void Fail(const char* what) {
    fprintf(stderr, "fuzz: %s\n", what);
    abort();
}

void QuietLog() {
    // With CORVANE_FUZZ_LOG set, logs go to stderr; otherwise they go to a file in the scratch
    // directory.
    if (getenv("CORVANE_FUZZ_LOG") != nullptr) {
        (void)Logger::Initialize(Logger::STDERR_LOGGER, ustring(""), ustring(""), 0);
        return;
    }
    std::string path = ScratchSub("log") + "/fuzz.log";
    if (Logger::Initialize(Logger::FILE_LOGGER, ustring(path.c_str()), ustring(""), 1) != 0) {
        Fail("cannot open the scratch log");
    }
}

}  // namespace fuzz
