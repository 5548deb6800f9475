// WhiteListCpp: a thread-safe white list (a WhiteList record) of allowed file extensions. An
// empty list allows nothing; an entry "*" allows every name.
//
// Thread rules: every operation takes `lock`, so a test sees either the old or the new list.
#pragma once

#include <mutex>

#include "base/ustring.h"
#include "filter/filter.h"

class WhiteListCpp {
  public:
    WhiteListCpp();
    ~WhiteListCpp();
    WhiteListCpp(const WhiteListCpp&) = delete;
    WhiteListCpp& operator=(const WhiteListCpp&) = delete;

    // Empties the list, then reads the file. 0, or -1 with the list left empty.
    [[nodiscard]] int Load(const ustring& path);
    void Clear();
    // 0 when the base name `name` is allowed, -1 when not.
    [[nodiscard]] int Test(const ustring& name);

  private:
    WhiteList list;
    std::mutex lock;
};
