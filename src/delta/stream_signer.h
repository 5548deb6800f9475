// The MD4 digest and the block signature of bytes that arrive piece by piece (a body being
// received), written exactly as a FileReader pass over the finished file would write them, so
// that the bytes need not be read back once they are stored.
//
// Use: begin, then update with the pieces in order, then end once (also after a failure; a
// destroyed signer waits for its work and closes its file). The digest of a piece runs on a
// second thread while the caller receives the next one; the signature's block sums are made on
// the caller's thread. One thread calls the signer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/ustring.h"
#include "delta/md4_hash_handler.h"
#include "delta/side_worker.h"
#include "delta/signature_handler.h"

class StreamSigner {
  public:
    // The signature goes to `sig_file` (0 or out-of-range sizes keep 2048 / 8).
    explicit StreamSigner(const ustring& sig_file, uint32_t block_size = 2048,
                          uint32_t hash_size = 8);
    ~StreamSigner();
    StreamSigner(const StreamSigner&) = delete;
    StreamSigner& operator=(const StreamSigner&) = delete;

    // Creates the signature file. 0, or -1 when it cannot be written.
    [[nodiscard]] int begin();
    // The next `n` bytes; they must stay unchanged until the next update or end. 0, or -1 once
    // any step has failed (later calls keep failing).
    [[nodiscard]] int update(const uint8_t* data, size_t n);
    // Completes the signature file and stores the digest (32 lower-case hex characters) into
    // *hash. 0, or -1 when any step failed; the signature file is then incomplete.
    [[nodiscard]] int end(ustring* hash);

  private:
    // Waits for the piece in work; false when it failed.
    bool settle();

    MD4HashHandler digest;
    SignatureHandler signature;
    SideWorker digest_worker;
    bool digest_running = false;
    bool begun = false;
    bool ended = false;
    bool failed = false;
};
