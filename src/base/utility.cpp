/*
 * Converts text between a named or locale code set, UTF-8 bytes and ustring, and adds small
 * parsing helpers and a host-name lookup. Every conversion into ustring ends in UTF8ToNativeStr
 * and every conversion out of it starts with NativeStrToUTF8, so validity and length limits are
 * checked in one place per direction. Other code sets pass through IconvAll to or from UTF-8. Each
 * conversion clears its output first, so a failed one leaves it empty.
 */
#include "base/utility.h"

#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/logger.h"

namespace {

const char kComponent[] = "utility_debug";

// UTF-16 units needed for well-formed UTF-8: 2 for a 4-byte sequence, else 1.
size_t Utf16Units(const std::string& utf8) {
    size_t units = 0;
    for (unsigned char c : utf8) {
        // Bytes of the form 10xxxxxx continue a sequence and add nothing; a lead byte of F0 or
        // above starts a 4-byte sequence that needs a surrogate pair. Example: "a", C3 A9, F0 9F
        // 98 80 is 7 bytes and 1 + 1 + 2 = 4 units.
        if ((c & 0xC0) != 0x80) {
            units += c >= 0xF0 ? 2 : 1;
        }
    }
    return units;
}

bool IsUtf8Codeset(const char* codeset) {
    return strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0;
}

// Converts `in` with iconv; false on any conversion error (an invalid or incomplete
// sequence, or a character the target cannot hold).
bool IconvAll(const char* to, const char* from, const std::string& in, std::string& out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    out.clear();
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char buf[4096];
    bool ok = true;
    for (;;) {
        char* dst = buf;
        size_t room = sizeof(buf);
        // The output of each round is appended before the result is checked, so a round that stops
        // on E2BIG keeps what it wrote. Any other error returns false, and the callers then
        // discard the partial text.
        size_t rc = iconv(cd, &src, &src_left, &dst, &room);
        out.append(buf, dst - buf);
        if (rc != static_cast<size_t>(-1)) {
            break;
        }
        if (errno != E2BIG) {  // E2BIG: the buffer is full, go on with the rest
            ok = false;
            break;
        }
    }
    if (ok) {
        // Writes any closing shift sequence of a stateful target.
        char* dst = buf;
        size_t room = sizeof(buf);
        ok = iconv(cd, nullptr, nullptr, &dst, &room) != static_cast<size_t>(-1);
        out.append(buf, dst - buf);
    }
    iconv_close(cd);
    return ok;
}

}  // namespace

int UTF8ToNativeStr(const std::string& utf8, ustring& out) {
    out.clear();
    if (utf8.empty()) {
        return 0;
    }
    ustring text(utf8);
    // Building text stops at the first NUL, so a shorter length means utf8 held a NUL byte. The
    // limit counts UTF-16 units: 8192 four-byte characters give 16384 units and fail.
    if (text.length() != utf8.size() || !ustring::is_valid(text) ||
        Utf16Units(utf8) > kMaxConvertedChars) {
        return -1;
    }
    out = text;
    return 0;
}

int NativeStrToUTF8(const ustring& in, std::string& out) {
    out.clear();
    if (in.empty()) {
        return 0;
    }
    if (!ustring::is_valid(in) || in.length() > kMaxConvertedChars) {
        return -1;
    }
    out.assign(in.c_str_utf8(), in.length());
    return 0;
}

int CodeSetToNativeStr(const char* codeset, const std::string& text, ustring& out) {
    out.clear();
    if (IsUtf8Codeset(codeset)) {
        return UTF8ToNativeStr(text, out);
    }
    std::string utf8;
    if (!IconvAll("UTF-8", codeset, text, utf8)) {
        return -1;
    }
    return UTF8ToNativeStr(utf8, out);
}

int NativeStrToCodeSet(const char* codeset, const ustring& in, std::string& out) {
    out.clear();
    std::string utf8;
    if (NativeStrToUTF8(in, utf8) != 0) {
        return -1;
    }
    if (IsUtf8Codeset(codeset)) {
        out = utf8;
        return 0;
    }
    std::string converted;
    // This checks the size in the target code set. For example, 5000 ASCII bytes pass
    // NativeStrToUTF8 but become 10000 bytes in UTF-16 and fail here.
    if (!IconvAll(codeset, "UTF-8", utf8, converted) || converted.size() > kMaxConvertedChars) {
        return -1;
    }
    out = converted;
    return 0;
}

int CodePageToNativeStr(const std::string& text, ustring& out) {
    return CodeSetToNativeStr(nl_langinfo(CODESET), text, out);
}

int NativeStrToCodePage(const ustring& in, std::string& out) {
    return NativeStrToCodeSet(nl_langinfo(CODESET), in, out);
}

int ParsingByDelimiter(const ustring& text, ustring& first, ustring& second, char delimiter) {
    size_t pos = text.find(delimiter);
    if (pos == ustring::npos) {
        first = text;
        second.clear();
        return -1;
    }
    first = text.substr(0, pos);
    // When the delimiter is the last byte, pos + 1 equals the length, and substr returns ""
    // instead of throwing. For example, "key=" gives "key" and "".
    second = text.substr(pos + 1);
    return 0;
}

void ParseUsrName(ustring& user, ustring& domain) {
    // A slash is looked for first, so "a\b/c" gives domain "a\b" and user "c".
    size_t pos = user.find('/');
    if (pos == ustring::npos) {
        pos = user.find('\\');
    }
    if (pos == ustring::npos) {
        domain.clear();
        return;
    }
    domain = user.substr(0, pos);
    user = user.substr(pos + 1);
}

int GetSysHostName(ustring& host) {
    char name[HOST_NAME_MAX + 1];
    if (gethostname(name, sizeof(name)) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] utility(%d): A system error has occurred: %d\n", __LINE__, errno);
        return -1;
    }
    // gethostname may truncate without a NUL, so the last byte is forced to keep the copy bounded.
    name[HOST_NAME_MAX] = '\0';  // a truncated name need not be terminated
    host = name;
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] utility(%d): Host:   %s\n", __LINE__,
                   host.c_str_utf8());
    return 0;
}
