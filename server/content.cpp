/*
 * Wraps the delta engine's readers and stream signer to produce digests, block signatures, patched
 * files and deltas, with small file-system helpers beside them. HashAndSign and PatchAndSign each
 * read their input once and fill `hash` only when the reader returns 0. BodySigner follows the
 * BodySink callbacks in order: BodyBegin starts a StreamSigner on a fresh signature file, BodyData
 * feeds it, and BodyEnd finishes it. Take then hands the result to the caller, or Drop deletes it.
 * AppendFile copies in 64 KiB chunks and removes the source only after the output has closed
 * cleanly.
 */
#include "server/content.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/posix_io.h"
#include "delta/delta_file_reader.h"
#include "delta/file_reader.h"
#include "delta/rs_constant.h"
#include "delta/stream_signer.h"

namespace {
constexpr uint32_t kBlockSize = RSConstant::DEFAULT_BLOCK_SIZE;
constexpr uint32_t kStrongSize = RSConstant::DEFAULT_HASH_SIZE;
}  // namespace

// Relies on Linux procfs: descriptor 7 gives "/proc/self/fd/7".
std::string FdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

int HashAndSign(const std::string& src, const std::string& copy_to, const std::string& sig,
                std::string* hash) {
    SimpleFileReader r;
    ustring digest;
    r.setFile(ustring(src));
    if (!copy_to.empty())
        r.setCopyFile(ustring(copy_to));
    r.setHashString(&digest);
    r.setSignature(ustring(sig), kBlockSize, kStrongSize);
    int rc = r.readFile();
    // On failure `hash` keeps whatever it held before.
    if (rc == 0)
        *hash = digest.c_str_utf8();
    return rc;
}

BodySigner::BodySigner(std::function<std::string()> new_sig_path)
    : m_new_sig_path(std::move(new_sig_path)) {}

BodySigner::~BodySigner() {
    Drop();
}

bool BodySigner::BodyBegin(const ustring& key_path, const ustring& path, uint64_t offset,
                           uint64_t) {
    // A previous body's signature that nobody took is unlinked here, so at most one body's result
    // is ever held.
    Drop();
    // Resumed parts and other keys get no signer, so BodyData and BodyEnd do nothing for them.
    if (offset != 0 || key_path != "file.file.data")
        return false;
    m_sig = m_new_sig_path();
    m_signer = std::make_unique<StreamSigner>(ustring(m_sig), kBlockSize, kStrongSize);
    // Drop unlinks the signature file that was just named.
    if (m_signer->begin() != 0) {
        Drop();
        return false;
    }
    m_path = path.c_str_utf8();
    return true;
}

void BodySigner::BodyData(const uint8_t* data, size_t n) {
    // A failure sticks in the signer and shows at BodyEnd.
    if (m_signer)
        (void)m_signer->update(data, n);
}

void BodySigner::BodyEnd(bool complete) {
    if (!m_signer)
        return;
    ustring digest;
    // The signer is ended even when the body arrived incomplete, but then its output is discarded.
    bool ok = m_signer->end(&digest) == 0 && complete;
    m_signer.reset();
    if (!ok) {
        Drop();
        return;
    }
    m_hash = digest.c_str_utf8();
    m_done = true;
}

bool BodySigner::Take(const std::string& path, std::string* sig, std::string* hash) {
    if (!m_done || path != m_path)
        return false;
    *sig = m_sig;
    *hash = m_hash;
    // Cleared before Drop so the file, now the caller's, is not unlinked.
    m_sig.clear();
    Drop();
    return true;
}

void BodySigner::Drop() {
    m_signer.reset();
    if (!m_sig.empty())
        unlink(m_sig.c_str());
    m_sig.clear();
    m_path.clear();
    m_hash.clear();
    m_done = false;
}

int PatchAndSign(const std::string& delta, const std::string& basis, const std::string& out,
                 const std::string& sig, std::string* hash) {
    DeltaFileReader r;
    ustring digest;
    r.setFile(ustring(delta), ustring(basis));
    r.setNewFile(ustring(out));
    r.setHashString(&digest);
    r.setSignature(ustring(sig), kBlockSize, kStrongSize);
    int rc = r.readFile();
    if (rc == 0)
        *hash = digest.c_str_utf8();
    return rc;
}

int MakeDelta(const std::string& src, const std::string& base_sig, const std::string& delta) {
    SimpleFileReader r;
    r.setFile(ustring(src));
    r.setDelta(ustring(delta), ustring(base_sig));
    return r.readFile();
}

int64_t FileSize(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -errno;
    return static_cast<int64_t>(st.st_size);
}

bool DiskFull(const std::string& dir) {
    struct statvfs vs;
    // A failed statvfs counts as not full; only blocks available to unprivileged users are
    // checked.
    return statvfs(dir.c_str(), &vs) == 0 && vs.f_bavail == 0;
}

int AppendFile(const std::string& from, const std::string& to) {
    using posix_io::RetryEintr;
    posix_io::UniqueFd in(RetryEintr([&] { return open(from.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!in)
        return -errno;
    posix_io::UniqueFd out(RetryEintr(
        [&] { return open(to.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); }));
    if (!out)
        return -errno;
    char buf[65536];
    for (;;) {
        ssize_t n = posix_io::ReadFull(in.get(), buf, sizeof buf);
        if (n < 0)
            return -(errno ? errno : EIO);
        if (n > 0 && posix_io::WriteAll(out.get(), buf, static_cast<size_t>(n)) != posix_io::IO_OK)
            return -(errno ? errno : EIO);
        // A short read is taken as end of file: a 70000-byte file reads 65536 and then 4464 bytes
        // and stops.
        if (static_cast<size_t>(n) < sizeof buf)
            break;
    }
    // A failed close can be the first sign of a failed write (NFS, quota).
    if (out.close() != posix_io::IO_OK)
        return -(errno ? errno : EIO);
    // Reached only after every write and the close succeeded; an unlink failure is ignored.
    unlink(from.c_str());
    return 0;
}
