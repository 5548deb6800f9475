// Content passes over the delta engine: every committed content is read once to check its MD4
// digest and to write its block signature (2048-byte blocks, 8-byte strong sums), the
// signature being what later downloads are deltaed against.
#pragma once

#include <cstdint>
#include <string>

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
