/*
 * Splits client view paths into checked components and joins them back into the canonical "/a/b"
 * form, which the comparison helpers below expect of their inputs.
 */
#include "server/view_path.h"

int ParseViewPath(std::string_view path, std::vector<std::string>* comps) {
    comps->clear();
    if (path.size() > kMaxViewPath || path.find('\0') != std::string_view::npos)
        return -1;
    if (path.empty() || path == "/")
        return 0;
    size_t pos = path[0] == '/' ? 1 : 0;
    while (true) {
        size_t next = path.find('/', pos);
        std::string_view c =
            path.substr(pos, next == std::string_view::npos ? path.npos : next - pos);
        // A trailing or doubled "/" yields an empty component, so "/a/" and "a//b" are refused.
        if (c.empty() || c == "." || c == ".." || c.size() > kMaxViewName) {
            comps->clear();
            return -1;
        }
        comps->emplace_back(c);
        if (next == std::string_view::npos)
            break;
        pos = next + 1;
    }
    return 0;
}

std::string JoinViewPath(const std::vector<std::string>& comps, size_t count) {
    if (count == 0)
        return "/";
    std::string out;
    // A count beyond comps.size() is capped, so it never reads past the list.
    for (size_t i = 0; i < count && i < comps.size(); ++i) {
        out += '/';
        out += comps[i];
    }
    return out;
}

int NormalizeViewPath(std::string_view path, std::string* out) {
    std::vector<std::string> comps;
    if (ParseViewPath(path, &comps) != 0)
        return -1;
    *out = JoinViewPath(comps);
    return 0;
}

bool IsBelow(std::string_view path, std::string_view dir) {
    if (dir == "/")
        return path.size() > 1 && path[0] == '/';
    // The separator check keeps "/ab" from counting as below "/a".
    return path.size() > dir.size() + 1 && path.substr(0, dir.size()) == dir &&
           path[dir.size()] == '/';
}

std::string RelativeTo(std::string_view path, std::string_view dir) {
    if (dir == "/")
        return std::string(path);
    if (path.size() <= dir.size())
        return "/";
    // The kept suffix starts at the "/" after dir: "/a/b/c" seen from "/a" gives "/b/c".
    return std::string(path.substr(dir.size()));
}

std::string BaseName(std::string_view path) {
    size_t slash = path.rfind('/');
    // A path with no slash is returned whole; "/" gives "".
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}
