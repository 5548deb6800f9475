/*
 * Runs the stream's bytes through one MD4 context; end finalises it and, given a string, stores
 * the digest's hex form.
 */
#include "delta/md4_hash_handler.h"

int MD4HashHandler::begin() {
    context.init();
    return 0;
}

int MD4HashHandler::update(const uint8_t* data, size_t n) {
    context.update(data, n);
    return 0;
}

int MD4HashHandler::end() {
    context.final(result);
    if (result_string != nullptr) {
        char hex[2 * MD4::DIGEST_SIZE + 1];
        MD4::toHex(result, hex);
        *result_string = hex;
    }
    return 0;
}
