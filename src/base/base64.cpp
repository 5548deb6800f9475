/*
 * Encodes bytes as standard base64 through OpenSSL's EVP_EncodeBlock and decodes them with a local
 * decoder. Every decode first runs DecodedLength, which checks the whole text and computes the
 * exact output size, so DecodeChecked then writes without bounds checks or error paths.
 * EncBase64Dec and Base64Decode differ only in where that output goes. The Sz* encoders cap their
 * input at kBase64EncInputMax and return a zero-terminated heap buffer, while Base64Encode fills a
 * std::string of any length by encoding in chunks.
 */
#include "base/base64.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

// 0..63 for a character of the alphabet, -1 otherwise.
int DecodeChar(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

size_t EncodedLength(size_t len) {
    // Four characters per started group of three bytes: 1 or 3 bytes give 4, 4 bytes give 8.
    return (len + 2) / 3 * 4;
}

std::unique_ptr<char[]> EncodeToBuffer(const void* data, size_t len) {
    if (data == nullptr) {
        return nullptr;
    }
    // Longer input is cut to the cap rather than refused.
    if (len > kBase64EncInputMax) {
        len = kBase64EncInputMax;
    }
    // The extra byte takes the zero EVP_EncodeBlock writes after the text; at the cap, 2304 bytes
    // become 3072 characters plus that zero.
    auto buf = std::make_unique<char[]>(EncodedLength(len) + 1);
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf.get()),
                    static_cast<const unsigned char*>(data), static_cast<int>(len));
    return buf;
}

// Number of bytes `text` decodes to, or -1 when it is malformed.
long DecodedLength(std::string_view text) {
    size_t body = text.size();
    while (body > 0 && text[body - 1] == '=') {
        --body;
    }
    size_t pad = text.size() - body;
    // Padding is accepted only as one or two '=' on a text whose length is a multiple of 4;
    // unpadded text may end in a partial group of 2 or 3 characters, but a lone leftover character
    // carries no whole byte. A '=' elsewhere fails the alphabet check below.
    if (pad > 2 || (pad > 0 && text.size() % 4 != 0) || body % 4 == 1) {
        return -1;
    }
    for (size_t i = 0; i < body; ++i) {
        if (DecodeChar(static_cast<unsigned char>(text[i])) < 0) {
            return -1;
        }
    }
    // A full group gives 3 bytes, a partial group of k characters gives k-1: "QUJD" gives 3, "QUI"
    // gives 2, "QQ==" (body 2) gives 1.
    return static_cast<long>(body / 4 * 3 + (body % 4 == 0 ? 0 : body % 4 - 1));
}

// Decodes a text already checked by DecodedLength.
void DecodeChecked(std::string_view text, unsigned char* out) {
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') {
            break;
        }
        // Each character adds 6 bits and a byte is taken out once 8 are held, leaving fewer than
        // 8, so acc never holds more than 13 bits; bits left over at the end are not written.
        acc = (acc << 6) | static_cast<unsigned>(DecodeChar(static_cast<unsigned char>(c)));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out++ = static_cast<unsigned char>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
}

}  // namespace

std::unique_ptr<char[]> SzBase64EncBuffer(const void* data, size_t len) {
    return EncodeToBuffer(data, len);
}

std::unique_ptr<char[]> SzBase64EncOneLine(const char* text, size_t len) {
    if (text == nullptr) {
        return nullptr;
    }
    // Without a zero byte within `len`, all `len` bytes are encoded.
    const void* zero = std::memchr(text, 0, len);
    if (zero != nullptr) {
        len = static_cast<const char*>(zero) - text;
    }
    return EncodeToBuffer(text, len);
}

bool EncBase64Dec(const char* text, size_t len, unsigned char* out, size_t* cap) {
    // A null text is accepted only with length 0, which decodes to nothing.
    if (cap == nullptr || (text == nullptr && len > 0)) {
        return false;
    }
    std::string_view view(text, len);
    long n = DecodedLength(view);
    // The size is checked before anything is written, so a failed call leaves `out` and `*cap`
    // unchanged; `out` may be null when the text decodes to no bytes.
    if (n < 0 || static_cast<size_t>(n) > *cap || (n > 0 && out == nullptr)) {
        return false;
    }
    if (n > 0) {
        DecodeChecked(view, out);
    }
    *cap = static_cast<size_t>(n);
    return true;
}

std::string Base64Encode(const void* data, size_t len) {
    std::string out;
    if (data == nullptr || len == 0) {
        return out;
    }
    // One spare byte for the terminating zero that EVP_EncodeBlock writes.
    out.resize(EncodedLength(len) + 1);
    // EVP_EncodeBlock takes an int length: encode in pieces of whole 3-byte groups.
    const size_t chunk = 3 * 1024 * 1024;
    const auto* in = static_cast<const unsigned char*>(data);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    // Each piece is 3 MiB, a multiple of 3 bytes, so its output starts at done/3*4 and only the
    // last piece can carry padding; each piece's trailing zero is overwritten by the next piece's
    // text.
    for (size_t done = 0; done < len; done += chunk) {
        size_t n = len - done < chunk ? len - done : chunk;
        EVP_EncodeBlock(dst + done / 3 * 4, in + done, static_cast<int>(n));
    }
    // Drops the spare byte that holds the zero written after the last piece.
    out.pop_back();
    return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
    long n = DecodedLength(text);
    if (n < 0) {
        return false;
    }
    // Sized to the exact decoded length, so nothing of out's earlier content remains; a malformed
    // text returns before out is touched.
    out.assign(static_cast<size_t>(n), '\0');
    if (n > 0) {
        DecodeChecked(text, reinterpret_cast<unsigned char*>(out.data()));
    }
    return true;
}
