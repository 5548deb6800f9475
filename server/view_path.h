// View paths: "/" followed by components separated by "/". The root is "/" (an empty path
// means the root too). Every path a client sends is checked here before it reaches the
// database or the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Longest view path accepted, in bytes.
constexpr size_t kMaxViewPath = 4096;
// Longest component accepted, in bytes (the longest name a Linux file system stores).
constexpr size_t kMaxViewName = 255;

// Splits `path` into its components. A missing leading "/" is taken as relative to the root.
// Refuses (returns -1, `comps` cleared) empty, "." and ".." components, components longer than
// kMaxViewName bytes, NUL bytes and paths longer than kMaxViewPath bytes; returns 0 otherwise (""
// and "/" give no components).
[[nodiscard]] int ParseViewPath(std::string_view path, std::vector<std::string>* comps);

// The canonical text of a component list: "/" for none, else "/a/b".
std::string JoinViewPath(const std::vector<std::string>& comps, size_t count);
inline std::string JoinViewPath(const std::vector<std::string>& comps) {
    return JoinViewPath(comps, comps.size());
}

// Parses and re-joins; 0 and the canonical form in `out`, or -1.
[[nodiscard]] int NormalizeViewPath(std::string_view path, std::string* out);

// True when canonical `path` lies strictly below canonical directory `dir`.
bool IsBelow(std::string_view path, std::string_view dir);

// `path` seen from `dir` (both canonical, `path` at or below `dir`): always begins with "/",
// "/" for `dir` itself.
std::string RelativeTo(std::string_view path, std::string_view dir);

// Last component ("" for the root).
std::string BaseName(std::string_view path);
