// JSON text of PObject values, for `corvanectl send` and the --json outputs.
//
// PObject has no booleans and no signed integers: JSON true/false become 1/0, and a negative
// JSON number is stored sign-extended, as the daemon stores its negative result codes. So that
// those codes read back as the negative numbers they are, an integer of 2^63 or more is written
// as a negative number. Binaries (file slices) have no JSON form and are written as
// {"binary": {"path", "offset", "length"}}. Map keys come out in byte order.
#pragma once

#include <string>

#include "base/pobject.h"

// The JSON text of `value`; `indent` > 0 pretty-prints with that many spaces per level.
std::string PObjectToJson(const PObject& value, int indent = 0);

// Parses `text` into `out`. 0, or -1 with a one-line reason in `error` (the position and what
// was wrong). Fractions and integers beyond 64 bits are refused, as PObject cannot hold them.
[[nodiscard]] int JsonToPObject(const std::string& text, PObject& out, std::string& error);
