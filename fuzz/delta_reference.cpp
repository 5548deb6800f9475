/*
 * ParseDelta turns a delta's bytes into RefCommands and keeps each literal as an offset into the
 * delta. ApplyDelta replays those commands against a basis and needs the same delta string to copy
 * literal bytes from. FixedBasis builds a fixed basis, and Md4Hex formats a digest so that results
 * can be compared as text.
 */
#include "delta_reference.h"

#include "delta/md4.h"

namespace fuzz {

namespace {

bool ReadBE(const std::string& s, size_t* pos, int width, uint64_t* v) {
    // Written as a subtraction so the bounds check cannot overflow; *pos never exceeds the size at
    // this point. Reads `width` bytes, most significant first.
    if (s.size() - *pos < static_cast<size_t>(width)) {
        return false;
    }
    *v = 0;
    for (int i = 0; i < width; ++i) {
        *v = *v << 8 | static_cast<uint8_t>(s[*pos + i]);
    }
    *pos += width;
    return true;
}

const int kWidths[4] = {1, 2, 4, 8};

}  // namespace

bool ParseDelta(const std::string& delta, std::vector<RefCommand>* out) {
    out->clear();
    size_t pos = 0;
    uint64_t magic = 0;
    if (!ReadBE(delta, &pos, 4, &magic) || magic != 0x72730236) {
        return false;
    }
    while (pos < delta.size()) {
        uint8_t op = static_cast<uint8_t>(delta[pos++]);
        if (op == 0x00) {
            return true;
        }
        RefCommand c;
        // Opcodes 0x01 to 0x40 are literals whose length is the opcode itself. Opcodes 0x41 to
        // 0x44 are followed by a length of 1, 2, 4 or 8 bytes; for example, 0x42 reads a two-byte
        // length.
        if (op <= 0x44) {
            c.literal = true;
            c.length = op;
            if (op > 0x40 && !ReadBE(delta, &pos, kWidths[op - 0x41], &c.length)) {
                return false;
            }
            if (delta.size() - pos < c.length) {
                return false;
            }
            c.offset = pos;
            pos += c.length;
        } else if (op <= 0x54) {
            // Copy opcodes pack two width indexes. For example, 0x4A gives 5, so i=1 and j=1: a
            // two-byte offset, then a two-byte length.
            int i = (op - 0x45) / 4, j = (op - 0x45) % 4;
            if (!ReadBE(delta, &pos, kWidths[i], &c.offset) ||
                !ReadBE(delta, &pos, kWidths[j], &c.length)) {
                return false;
            }
        } else {
            return false;
        }
        out->push_back(c);
    }
    return false;  // no end command
}

bool ApplyDelta(const std::string& delta, const std::vector<RefCommand>& cmds,
                const std::string& basis, size_t max_size, std::string* result) {
    result->clear();
    for (const RefCommand& c : cmds) {
        // Written as a subtraction so it cannot wrap: the result never grows past max_size, since
        // every append is checked first.
        if (c.length > max_size - result->size()) {
            return false;
        }
        if (c.literal) {
            result->append(delta, c.offset, c.length);
        } else if (c.length > 0) {  // an empty copy reads nothing, wherever it points
            if (c.offset > basis.size() || c.length > basis.size() - c.offset) {
                return false;
            }
            result->append(basis, c.offset, c.length);
        }
    }
    return true;
}

std::string FixedBasis() {
    std::string basis;
    for (size_t i = 0; i < 3 * 2048 + 1000; ++i) {
        // Each byte is its index within its 2048-byte block times 7, XOR the block number times
        // 13, cut to a char.
        basis.push_back(static_cast<char>((i % 2048) * 7 ^ (i >> 11) * 13));
    }
    return basis;
}

std::string Md4Hex(const std::string& data) {
    uint8_t digest[MD4::DIGEST_SIZE];
    MD4::digest(data.data(), data.size(), digest);
    char hex[2 * MD4::DIGEST_SIZE + 1];
    MD4::toHex(digest, hex);
    return hex;
}

}  // namespace fuzz
