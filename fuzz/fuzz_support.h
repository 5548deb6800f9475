// Shared pieces of the fuzz targets: an in-memory channel that feeds a target's bytes to the
// wire decoders, a per-process scratch directory, and a log that stays off the terminal.
//
// Every fuzz target runs in one process for many inputs: nothing here may grow from input to
// input (files written for one input are removed before the next).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/channel.h"

namespace fuzz {

// A Channel whose reads deliver a fixed byte string and then fail as a closed peer does
// (WIRE_IO), and whose writes are kept (keep_output) or dropped. Nothing waits: a read past
// the end fails at once, so a decoder that wants more bytes than the input has ends quickly.
// `data` is not copied and must outlive the channel.
class MemChannel : public Channel {
  public:
    MemChannel(const uint8_t* data, size_t size, bool keep_output = false);
    ~MemChannel() override;

    // Bytes written and flushed so far (when keep_output).
    const std::string& written() const { return m_src.out; }
    // Input bytes not consumed yet (the read ring aside).
    size_t remaining() const { return m_src.size - m_src.pos; }

  private:
    struct Source {
        const uint8_t* data = nullptr;
        size_t size = 0;
        size_t pos = 0;
        bool keep_output = false;
        bool open = true;
        std::string out;
    };
    static int ReadMem(Channel* ch, void* ctx, uint8_t* buf, size_t len);
    static int WriteMem(Channel* ch, void* ctx, const uint8_t* buf, size_t len);
    static int GetFdMem(void* ctx);
    static void CloseMem(void* ctx);
    static bool IsInvalidMem(void* ctx);

    Source m_src;
};

// The process's scratch directory (made on first use under $TMPDIR or /tmp, removed at exit).
const std::string& Scratch();
// A subdirectory of the scratch directory, created when missing; its path.
std::string ScratchSub(const char* name);
// Removes everything inside `dir` (not `dir` itself).
void ClearDir(const std::string& dir);
// Writes `size` bytes to `path` (created or truncated). Aborts the process on failure: a
// fuzz target that cannot set up its input must not report that as a clean run.
void WriteFile(const std::string& path, const void* data, size_t size);
// The whole content of `path`; aborts when it cannot be read.
std::string ReadFile(const std::string& path);
// Stops the process with a message: an invariant of the code under test does not hold.
[[noreturn]] void Fail(const char* what);

// Sends the log to a file in the scratch directory (rotated, so it stays small), or to
// standard error when CORVANE_FUZZ_LOG is set in the environment (to follow one input).
void QuietLog();

}  // namespace fuzz
