#include "delta/file_reader.h"

#include <atomic>
#include <new>

#include "delta/fd.h"

namespace {
// Largest piece digested on the reading thread even when other consumers run.
constexpr size_t kInlineDigest = 64 * 1024;
}  // namespace

FileReader::~FileReader() {
    digest_worker.wait();
    delete copy_handler;
    delete md4_hash_handler;
    delete signature_handler;
    delete delta_handler;
}

void FileReader::setHashString(ustring* result) {
    delete md4_hash_handler;
    md4_hash_handler = new MD4HashHandler(result);
}

void FileReader::setSignature(const ustring& file, uint32_t block_size, uint32_t hash_size) {
    delete signature_handler;
    signature_handler = new SignatureHandler(file, block_size, hash_size);
}

bool FileReader::aborted() const {
    return abort_flag != nullptr &&
           std::atomic_ref<int>(*abort_flag).load(std::memory_order_relaxed) != 0;
}

// Consumers are always called in the order copy, delta, signature, digest.
FileHandler* const* FileReader::handlers(size_t* count) {
    size_t n = 0;
    FileHandler* all[4] = {copy_handler, delta_handler, signature_handler, md4_hash_handler};
    for (FileHandler* h : all) {
        if (h != nullptr) {
            order[n++] = h;
        }
    }
    *count = n;
    return order;
}

int FileReader::beginAll() {
    size_t n;
    FileHandler* const* hs = handlers(&n);
    int rc = 0;
    for (size_t i = 0; i < n; ++i) {
        if (hs[i]->begin() != 0) {
            rc = ERROR_HANDLER_CALL;
        }
    }
    pending = false;
    return rc;
}

int FileReader::endAll() {
    int rc = drain();
    size_t n;
    FileHandler* const* hs = handlers(&n);
    for (size_t i = 0; i < n; ++i) {
        if (hs[i]->end() != 0) {
            rc = ERROR_HANDLER_CALL;
        }
    }
    return rc;
}

int FileReader::drain() {
    if (!pending) {
        return 0;
    }
    pending = false;
    if (digest_running) {
        digest_worker.wait();
        digest_running = false;
    }
    size_t n;
    FileHandler* const* hs = handlers(&n);
    int rc = digest_rc;
    digest_rc = 0;
    for (size_t i = 0; i < n; ++i) {
        if (hs[i]->wait() != 0) {
            rc = ERROR_HANDLER_CALL;
        }
    }
    return rc;
}

int FileReader::feed(const uint8_t* data, size_t n) {
    int rc = drain();
    size_t count;
    FileHandler* const* hs = handlers(&count);
    // The digest is sequential and as costly as the other consumers together: with company
    // it runs on the side thread, over the same unchanged bytes, until the next drain. A
    // small piece is digested here: handing it over costs more than the digest.
    if (md4_hash_handler != nullptr && count > 1 && n > kInlineDigest) {
        MD4HashHandler* digest = md4_hash_handler;
        digest_running = digest_worker.start([this, digest, data, n] {
            digest_rc = digest->update(data, n) != 0 ? ERROR_HANDLER_CALL : 0;
        });
        if (digest_running) {
            --count;  // the digest is always the last consumer
        }
    }
    for (size_t i = 0; i < count; ++i) {
        if (hs[i]->update(data, n) != 0) {
            rc = ERROR_HANDLER_CALL;
        }
    }
    // Even after a failure some consumers may have writes in flight: drain before reuse.
    pending = true;
    return rc;
}

int FileReader::allocateBuffers() {
    for (auto& b : buffers) {
        if (!b) {
            b.reset(new (std::nothrow) uint8_t[READ_SIZE]);
        }
        if (!b) {
            return ERROR_SYSTEM_CALL;
        }
    }
    return 0;
}

void SimpleFileReader::setCopyFile(const ustring& path) {
    delete copy_handler;
    copy_handler = new CopyHandler(path);
}

void SimpleFileReader::setDelta(const ustring& delta_file, const ustring& signature_file) {
    delete delta_handler;
    delta_handler = new DeltaHandler(delta_file, signature_file);
}

int SimpleFileReader::readFile() {
    if (file.empty()) {
        return ERROR_ARGUMENT;
    }
    int rc = beginAll();
    fd_t in;
    if (rc == 0 && fd_open_read(file, &in) != 0) {
        rc = ERROR_SYSTEM_CALL;
    }
    if (rc == 0) {
        rc = allocateBuffers();
    }
    int cur = 0;
    int64_t got = rc == 0 ? fd_read(&in, pieceBuffer(cur), READ_SIZE) : 0;
    while (rc == 0) {
        if (aborted()) {
            rc = ERROR_ABORT;
        } else if (got < 0) {
            rc = ERROR_SYSTEM_CALL;
        } else if (got == 0) {
            break;
        } else {
            rc = feed(pieceBuffer(cur), size_t(got));
            cur ^= 1;
            // Read ahead while the consumers' writes of the piece just fed are under way.
            got = fd_read(&in, pieceBuffer(cur), READ_SIZE);
        }
    }
    int end_rc = endAll();
    if (rc == 0) {
        rc = end_rc;
    }
    fd_close(&in);
    return rc;
}
