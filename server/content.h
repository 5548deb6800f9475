// Content passes over the delta engine: every committed content is read once to check its MD4
// digest and to write its block signature (2048-byte blocks, 8-byte strong sums), the
// signature being what later downloads are deltaed against.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "wire/pstream.h"

class StreamSigner;

// Path under which an open descriptor can be reopened by name (for readers that take a path).
std::string FdPath(int fd);

// Reads `src` and writes, in one pass, an optional copy to `copy_to` (empty: none), the
// signature to `sig`, and its digest to `hash`. 0 or a negative delta-engine code.
[[nodiscard]] int HashAndSign(const std::string& src, const std::string& copy_to,
                              const std::string& sig, std::string* hash);

// Applies the delta `delta` to `basis`, writing the result to `out`, its signature to `sig`
// and its digest to `hash`. 0 or a negative delta-engine code.
[[nodiscard]] int PatchAndSign(const std::string& delta, const std::string& basis,
                               const std::string& out, const std::string& sig, std::string* hash);

// Writes to `delta` the delta from the content whose signature is `base_sig` to `src`.
[[nodiscard]] int MakeDelta(const std::string& src, const std::string& base_sig,
                            const std::string& delta);

// Size of a regular file, or -errno.
[[nodiscard]] int64_t FileSize(const std::string& path);

// True when the file system holding `dir` has no room left.
bool DiskFull(const std::string& dir);

// Appends the file `from` to `to` (created when missing), then removes `from`. 0 or -errno;
// on failure `from` stays.
[[nodiscard]] int AppendFile(const std::string& from, const std::string& to);

// Digests the body of an upload (request["file"]["data"]) while it is received: its MD4
// digest and its signature, written as HashAndSign would write them over the stored file,
// so that the upload need not read the body back. Only a body received from its first byte is
// watched; a continued (resumed) part is left to HashAndSign over the whole. The receiving
// thread of one connection uses it.
class BodySigner : public BodySink {
  public:
    // `new_sig_path` names a fresh file for each watched body's signature.
    explicit BodySigner(std::function<std::string()> new_sig_path);
    ~BodySigner() override;  // removes a signature nobody took

    bool BodyBegin(const ustring& key_path, const ustring& path, uint64_t offset,
                   uint64_t length) override;
    void BodyData(const uint8_t* data, size_t n) override;
    void BodyEnd(bool complete) override;

    // When the last body was watched from its first to its last byte without a failure and
    // was stored at `path`: hands over its signature file (the caller's to remove from now on)
    // and its digest, and returns true. Otherwise false, and nothing is handed over.
    bool Take(const std::string& path, std::string* sig, std::string* hash);
    // Removes the signature of a body no request took.
    void Drop();

  private:
    std::function<std::string()> m_new_sig_path;
    std::unique_ptr<StreamSigner> m_signer;  // while a watched body arrives
    std::string m_path;                      // where the watched body is stored
    std::string m_sig;                       // its signature file ("" = none)
    std::string m_hash;                      // its digest, once complete
    bool m_done = false;                     // watched whole, digest and signature complete
};
