/*
 * Manages a temporary file that several TempFile values share: create() makes the file with
 * FSMktemp and a Shared record counting its owners, and copies join that record. release() lowers
 * the count, and the last owner removes the file unless it was marked permanent. remove() deletes
 * the file at once and zeroes the count, so the other sharers forget it. The process default
 * directory is kept behind g_default_lock.
 */
#include "base/temp_file.h"

#include <cstdlib>
#include <mutex>

#include "base/file_ops.h"
#include "base/logger.h"

namespace {

std::mutex g_default_lock;

ustring& DefaultPrefix() {
    // Set once, on first use: $TMPDIR is used only when it begins with '/', so TMPDIR=tmp yields
    // "/tmp".
    static ustring prefix = [] {
        const char* tmp = getenv("TMPDIR");
        return ustring(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp");
    }();
    return prefix;
}

ustring GetDefaultPrefix() {
    std::lock_guard<std::mutex> lock(g_default_lock);
    return DefaultPrefix();
}

}  // namespace

void TempFile::initialize(const ustring& dir) {
    std::lock_guard<std::mutex> lock(g_default_lock);
    DefaultPrefix() = dir;
}

TempFile::TempFile(const ustring& prefix)
    : tmp_prefix(prefix.empty() ? GetDefaultPrefix() : prefix) {}

TempFile::TempFile(const TempFile& other)
    : tmp_prefix(other.tmp_prefix), permanent(other.permanent) {
    // A count of 0 means a sharer already removed the file, so the copy gets no file.
    if (other.ref && other.ref->count > 0) {
        path = other.path;
        ref = other.ref;
        ++ref->count;
    }
}

TempFile& TempFile::operator=(const TempFile& other) {
    // Already sharing one record: only the settings change, with no decrement and re-increment of
    // the count.
    if (this == &other || (ref && ref == other.ref)) {
        tmp_prefix = other.tmp_prefix;
        permanent = other.permanent;
        return *this;
    }
    release();
    tmp_prefix = other.tmp_prefix;
    permanent = other.permanent;
    if (other.ref && other.ref->count > 0) {
        path = other.path;
        ref = other.ref;
        ++ref->count;
    }
    return *this;
}

TempFile::~TempFile() {
    release();
}

void TempFile::convert_permanent() {
    permanent = true;
    if (ref)
        ref->permanent = true;
}

void TempFile::release() {
    if (ref && ref->count > 0) {
        // Other owners remain. The last owner removes the file or, when it is permanent, zeroes
        // the count and leaves the file.
        if (ref->count >= 2) {
            --ref->count;
        } else if (!ref->permanent) {
            remove();
        } else {
            ref->count = 0;
        }
    }
    ref.reset();
    path.clear();
}

int TempFile::create() {
    // A second create() would drop the path of the first file.
    if (!path.empty())
        return -1;
    ustring made;
    if (FSMktemp(tmp_prefix, made) != 0) {
        Logger::LogMsg(Logger::L_ERR, "utility_debug",
                       "[ERROR] utility(%d): failed to create TempFile ...\n", __LINE__);
        return -1;
    }
    path = made;
    ref = std::make_shared<Shared>();
    ref->count = 1;
    ref->permanent = permanent;
    Logger::LogMsg(Logger::L_DEBUG, "utility_debug",
                   "[DEBUG] utility(%d): creating TempFile '%s'\n", __LINE__, path.c_str_utf8());
    return 0;
}

void TempFile::remove() {
    Logger::LogMsg(Logger::L_DEBUG, "utility_debug",
                   "[DEBUG] utility(%d): removing TempFile '%s'\n", __LINE__, path.c_str_utf8());
    if (!path.empty())
        (void)FSRemove(path, false);  // logged there; the value forgets the file either way
    // Zero tells the other sharers the file is gone, so their release() does nothing.
    if (ref)
        ref->count = 0;
    ref.reset();
    path.clear();
}
