/*
 * Path helpers for session folders: trailing slashes are stripped so joined paths stay clean, and
 * containment is tested by resolving both paths to absolute form and comparing them element by
 * element from the root.
 */
#include "daemon/session_paths.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

ustring StripTrailingSlashes(const ustring& path) {
    std::string p = path.c_str_utf8();
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return ustring(p);
}

namespace {

fs::path Resolved(const ustring& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path.c_str_utf8(), ec), ec);
    if (ec)
        p = fs::path(path.c_str_utf8()).lexically_normal();
    // "/a/b/" ends in an empty element; drop it so that components compare one to one.
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path())
        p = p.parent_path();
    return p;
}

}  // namespace

bool PathWithin(const ustring& inner, const ustring& outer) {
    if (inner.empty() || outer.empty())
        return false;
    fs::path in = Resolved(inner);
    fs::path out = Resolved(outer);
    auto i = in.begin();
    // Each element of outer must equal inner's at the same place: /a/b is within /a, but /ab is
    // not, since "ab" differs from "a".
    for (auto o = out.begin(); o != out.end(); ++o, ++i) {
        if (i == in.end() || *i != *o)
            return false;
    }
    return true;
}
