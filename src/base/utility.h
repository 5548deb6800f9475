// Small shared services: text conversions between the locale's code set, UTF-8 and ustring,
// a few parsing helpers and the host name. Base64, the password obfuscation and the critical
// section have headers of their own (base64.h, sync_pass.h, critical_section.h).
//
// All functions are thread-safe (no shared state) unless noted.
#pragma once

#include <string>

#include "base/ustring.h"

// Longest converted text accepted by the conversions below: UTF-16 units for the results that
// are ustring, bytes for the byte results. A longer result is a failure, never a cut.
constexpr size_t kMaxConvertedChars = 8192;

// UTF-8 bytes to ustring. Returns 0, or -1 for malformed UTF-8 or a result that is too long
// (`out` is then empty). An empty input gives an empty output.
[[nodiscard]] int UTF8ToNativeStr(const std::string& utf8, ustring& out);

// Bytes in the code set of the current locale (LC_CTYPE, as set by setlocale) to ustring.
// Returns 0, or -1 when the bytes are not valid in that code set or the result is too long.
[[nodiscard]] int CodePageToNativeStr(const std::string& text, ustring& out);

// The two conversions above with the code set named explicitly (an iconv name such as
// "ISO-8859-1"), independent of the locale. -1 also for an unknown code set.
[[nodiscard]] int CodeSetToNativeStr(const char* codeset, const std::string& text, ustring& out);
[[nodiscard]] int NativeStrToCodeSet(const char* codeset, const ustring& in, std::string& out);

// ustring to UTF-8 bytes. Returns 0, or -1 when the text is not well-formed UTF-8 or too long.
[[nodiscard]] int NativeStrToUTF8(const ustring& in, std::string& out);

// ustring to the code set of the current locale. Returns 0, or -1 when a character has no
// form in that code set or the result is too long.
[[nodiscard]] int NativeStrToCodePage(const ustring& in, std::string& out);

// Splits `text` at the first `delimiter`: `first` = the text before it, `second` = the text
// after it (empty when the delimiter is the last byte). Returns 0; when the delimiter does not
// occur, returns -1 with `first` = the whole text and `second` empty.
[[nodiscard]] int ParsingByDelimiter(const ustring& text, ustring& first, ustring& second,
                                     char delimiter);

// "domain/user" or "domain\user": splits at the first "/" (or, when there is none, the first
// "\") into `domain` and `user`. Without either, `domain` is empty and `user` stays.
void ParseUsrName(ustring& user, ustring& domain);

// The machine's host name (gethostname) as UTF-8. Returns 0, or -1 (logged) on failure.
[[nodiscard]] int GetSysHostName(ustring& host);
