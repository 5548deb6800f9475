// Generator of temporary names: prefix + "/" + 8 characters of
// "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_".
//
// The names carry 48 pseudo-random bits and are unique only by chance, and they are
// predictable: whoever makes a file under such a name must create it exclusively and draw
// again when the name is taken (FSMktemp does).
//
// Thread rules: one instance per process (getInstance, made once in a thread-safe way);
// getTmpName may be called from any thread, names are drawn under one mutex.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/ustring.h"

class TmpNameGen {
  public:
    static TmpNameGen& getInstance();

    // prefix + "/" + 8 characters of the alphabet above. An empty result means failure.
    ustring getTmpName(const ustring& prefix);

    // A generator in the same state as `other`: it draws the names `other` draws next.
    // Lets a caller (a test) know a coming name without taking it.
    TmpNameGen(const TmpNameGen& other);
    TmpNameGen& operator=(const TmpNameGen&) = delete;

  private:
    TmpNameGen();

    uint8_t m_s_box[256];
    uint8_t m_key[256];
    uint8_t m_buffer[6];
    mutable std::mutex m_lock;
};
