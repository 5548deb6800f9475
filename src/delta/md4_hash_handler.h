// Consumer that digests the stream with MD4; at `end` the digest, as 32 lower-case hex
// characters, is stored into the caller's string (if one was given; the caller keeps it alive
// until the pass ends).
#pragma once

#include "base/ustring.h"
#include "delta/file_handler.h"
#include "delta/md4.h"

class MD4HashHandler : public FileHandler {
  public:
    explicit MD4HashHandler(ustring* result_string) : result_string(result_string) {}

    [[nodiscard]] int begin() override;
    [[nodiscard]] int update(const uint8_t* data, size_t n) override;
    [[nodiscard]] int wait() override { return 0; }
    [[nodiscard]] int end() override;

    const uint8_t* digest() const { return result; }

  private:
    MD4 context;
    uint8_t result[MD4::DIGEST_SIZE] = {};
    ustring* result_string;
};
