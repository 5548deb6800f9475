// Diagnostics of the delta engine go to standard error, each line starting with the
// component "api" and the source line.
#pragma once

#include <cstdio>

#define API_LOG(fmt, ...) \
    std::fprintf(stderr, "api (%d): " fmt, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
