// Path helpers of the session set-up.
#pragma once

#include "base/ustring.h"

// `path` without trailing "/" ("/" itself stays), so that joined paths have no "//".
ustring StripTrailingSlashes(const ustring& path);
// Whether `inner` is `outer` or lies below it, after both were made absolute with symbolic
// links, "." and ".." resolved as far as they exist. Empty paths are never within anything.
[[nodiscard]] bool PathWithin(const ustring& inner, const ustring& outer);
