#include "base/ustring.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string U16(const ustring& s) {
    return std::u16string(s.c_str());
}

TEST(UstringCache, Utf16MadeOnDemandAndDroppedOnChange) {
    ustring s("ab");
    EXPECT_EQ(U16(s), u"ab");
    s += "c\xC3\xA9";
    EXPECT_EQ(U16(s), u"abc\u00e9");
}

}  // namespace
