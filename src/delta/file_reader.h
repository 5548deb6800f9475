// One pass over a stream of file bytes that feeds any combination of consumers: a copy into a
// file, a whole-file MD4 digest, a block signature and a delta against another file's
// signature. SimpleFileReader reads a plain file; DeltaFileReader produces the bytes by
// applying a delta to a basis file (see delta_file_reader.h).
//
// Set up a reader, call readFile once, destroy it. The reader owns its consumers. It runs on
// the calling thread; the only cross-thread input is the abort flag, which another thread may
// set (atomically) while the pass runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/ustring.h"
#include "delta/copy_handler.h"
#include "delta/delta_handler.h"
#include "delta/md4_hash_handler.h"
#include "delta/side_worker.h"
#include "delta/signature_handler.h"

class FileReader {
  public:
    // Results of readFile.
    enum {
        ERROR_ARGUMENT = -1,      // required files not set
        ERROR_SYSTEM_CALL = -2,   // open, read, seek or write failed; input cut short
        ERROR_HANDLER_CALL = -3,  // a consumer failed (including a malformed signature)
        ERROR_ABORT = -4,         // the abort flag was set
        ERROR_FILE_FORMAT = -5,   // malformed delta (magic, opcode)
    };
    static constexpr size_t READ_SIZE = 1048576;

    FileReader() = default;
    virtual ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // The pass stops with ERROR_ABORT when *flag is non-zero before a 1 MiB piece.
    void setAbortFlag(int* flag) { abort_flag = flag; }
    // At the end of a pass, the MD4 digest of the bytes (32 lower-case hex characters) is
    // stored into *result, which must outlive the pass.
    void setHashString(ustring* result);
    // Writes the signature of the bytes to `file` (0 or out-of-range sizes keep 2048 / 8).
    void setSignature(const ustring& file, uint32_t block_size = 2048, uint32_t hash_size = 8);

    // Runs the whole pass; 0 or one of the codes above. A consumer's output file is
    // incomplete after a failure and is for the caller to discard.
    [[nodiscard]] virtual int readFile() = 0;

  protected:
    bool aborted() const;
    [[nodiscard]] int beginAll();
    [[nodiscard]] int endAll();
    // Hands `n` bytes of `data` to every consumer, after waiting for the consumers' previous
    // piece; `data` must stay unchanged until the next feed or drain. 0 or -3.
    [[nodiscard]] int feed(const uint8_t* data, size_t n);
    // Waits for the consumers' last piece; 0 or -3.
    [[nodiscard]] int drain();
    // Two 1 MiB buffers, so one piece is read while the consumers still write the other.
    uint8_t* pieceBuffer(int which) { return buffers[which].get(); }
    [[nodiscard]] int allocateBuffers();

    int* abort_flag = nullptr;
    CopyHandler* copy_handler = nullptr;
    MD4HashHandler* md4_hash_handler = nullptr;
    SignatureHandler* signature_handler = nullptr;
    DeltaHandler* delta_handler = nullptr;

  private:
    FileHandler* const* handlers(size_t* count);

    FileHandler* order[4] = {};
    bool pending = false;
    SideWorker digest_worker;
    bool digest_running = false;
    int digest_rc = 0;  // written by the digest job, read after digest_worker.wait()
    // Left uninitialised: zeroing 2 MiB (and faulting its pages in) cost more than a small
    // file's whole pass; only the pages a piece reaches are touched.
    std::unique_ptr<uint8_t[]> buffers[2];
};

// Reads one plain file.
class SimpleFileReader : public FileReader {
  public:
    void setFile(const ustring& path) { file = path; }
    // A copy of the input is written to `path`.
    void setCopyFile(const ustring& path);
    // A delta from the basis whose signature is `signature_file` to the input is written to
    // `delta_file`.
    void setDelta(const ustring& delta_file, const ustring& signature_file);

    // -1 when no input is set, -2 when it cannot be opened or read, -3, -4 as above.
    [[nodiscard]] int readFile() override;

  private:
    ustring file;
};
