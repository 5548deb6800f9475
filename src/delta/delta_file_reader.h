// A FileReader whose bytes are the result of applying a delta to a basis file. The result can
// be written (setNewFile), digested and signed in the same pass, and a reverse delta that turns
// the result back into the basis can be written as well.
#pragma once

#include <memory>

#include "delta/file_reader.h"

class DeltaFileReaderImpl;

// One command of a delta: a copy of `length` basis bytes at `start`, or a literal of `length`
// bytes found at offset `start` of the delta file.
struct PatchCommand {
    uint64_t start;
    uint64_t length;
    bool is_literal;
};

class DeltaFileReader : public FileReader {
  public:
    DeltaFileReader();
    ~DeltaFileReader() override;

    // The delta to apply and the basis it refers to.
    void setFile(const ustring& patch_file, const ustring& basis_file);
    // Where the patched result is written.
    void setNewFile(const ustring& path);
    // Optional: a delta from the patched result back to the basis is written here.
    void setReverseDeltaFile(const ustring& path);

    // 0, or: -1 delta or basis not set; -2 open/read/seek/write failure, a delta cut short or
    // a copy past the end of the basis; -3 a consumer failed; -4 aborted; -5 not a delta file
    // or a reserved opcode.
    [[nodiscard]] int readFile() override;

  private:
    [[nodiscard]] int applyCommand(const PatchCommand& cmd);
    [[nodiscard]] int kernelCopy(const PatchCommand& cmd, uint64_t* done);
    [[nodiscard]] int writeReverseDelta();
    [[nodiscard]] int writeBasisLiteral(uint64_t from, uint64_t to);

    int cur_buffer = 0;
    bool kernel_copy = true;  // until the system refuses in-kernel copies
    std::unique_ptr<DeltaFileReaderImpl> impl;
};
