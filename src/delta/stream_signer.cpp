/*
 * Feeds every piece to both the MD4 handler and the signature handler. A piece over 16 KiB is
 * digested on digest_worker while the caller's thread makes the signature entries. settle runs at
 * the start of each update and in end; it waits for the worker and for the signature's pending
 * write. failed is sticky: after any failure, every later update returns -1.
 */
#include "delta/stream_signer.h"

namespace {
// A piece this small is digested on the caller's thread: handing it over costs more.
constexpr size_t kInlineDigest = 16 * 1024;
}  // namespace

StreamSigner::StreamSigner(const ustring& sig_file, uint32_t block_size, uint32_t hash_size)
    : digest(nullptr), signature(sig_file, block_size, hash_size) {}

StreamSigner::~StreamSigner() {
    // The job captures this and uses digest, so it must finish before the members are destroyed. A
    // signature that was begun but not ended is closed here.
    digest_worker.wait();
    if (begun && !ended)
        (void)signature.end();
}

int StreamSigner::begin() {
    // begun is set even when begin fails, so the destructor still ends the signature and its file
    // is closed.
    begun = true;
    if (digest.begin() != 0 || signature.begin() != 0)
        failed = true;
    return failed ? -1 : 0;
}

bool StreamSigner::settle() {
    if (digest_running) {
        digest_worker.wait();
        digest_running = false;
    }
    if (signature.wait() != 0)
        failed = true;
    return !failed;
}

int StreamSigner::update(const uint8_t* data, size_t n) {
    if (!begun || ended || !settle())
        return -1;
    if (n == 0)
        return 0;
    // The digest cannot fail; it only has to finish before the bytes change.
    if (n > kInlineDigest)
        digest_running = digest_worker.start([this, data, n] { (void)digest.update(data, n); });
    // start returns false when no thread can be started. The piece is then digested here, before
    // its signature entries.
    if (!digest_running)
        (void)digest.update(data, n);
    if (signature.update(data, n) != 0)
        failed = true;
    return failed ? -1 : 0;
}

int StreamSigner::end(ustring* hash) {
    if (!begun || ended)
        return -1;
    bool ok = settle();
    // ended is set even when settle failed, so the signature is ended once and later calls return
    // -1.
    ended = true;
    if (signature.end() != 0 || digest.end() != 0)
        ok = false;
    if (!ok)
        return -1;
    // Two hex characters per digest byte, plus the terminating NUL.
    char hex[2 * MD4::DIGEST_SIZE + 1];
    MD4::toHex(digest.digest(), hex);
    *hash = hex;
    return 0;
}
