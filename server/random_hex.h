// Random names and tokens as lower-case hex text.
#pragma once

#include <cstddef>
#include <string>

// `n` bytes from the cryptographic generator as 2 * n lower-case hex digits; "" when the
// generator fails.
std::string RandomHex(size_t n);
