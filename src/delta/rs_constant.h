// Constants and command encoding of the signature and delta file formats (see
// docs/delta-formats.md). Pure functions and tables; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct RSConstant {
    static constexpr uint32_t SIGNATURE_MAGIC = 0x72730136;  // "rs\x01" "6"
    static constexpr uint32_t DELTA_MAGIC = 0x72730236;      // "rs\x02" "6"
    static constexpr uint32_t SIGNATURE_HEADER_SIZE = 12;
    static constexpr uint32_t DEFAULT_BLOCK_SIZE = 2048;
    static constexpr uint32_t DEFAULT_HASH_SIZE = 8;
    static constexpr uint32_t MAX_HASH_SIZE = 16;

    // Largest command header: opcode plus two 8-byte parameters.
    static constexpr size_t MAX_COMMAND_HEADER = 17;

    enum CmdType : uint8_t { CMD_END = 0, CMD_LITERAL = 1, CMD_COPY = 2, CMD_RESERVED = 3 };

    // What an opcode means: its type, the literal length carried in the opcode itself (0 when
    // a parameter carries it), and the byte widths of the big-endian parameters that follow.
    struct CmdInfo {
        uint8_t type;
        uint8_t immediate;
        uint8_t len_1;
        uint8_t len_2;
    };

    static const CmdInfo& cmdInfo(uint8_t opcode);

    // Narrowest parameter width that holds `v`: 1, 2, 4 or 8 bytes.
    [[nodiscard]] static int paramWidth(uint64_t v) {
        return v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x100000000ull ? 4 : 8;
    }

    // Writes the header of a literal command of `len` (> 0) bytes into `out` (at least
    // MAX_COMMAND_HEADER bytes); returns its size. The literal bytes follow it in the file.
    static size_t encodeLiteral(uint64_t len, uint8_t* out);
    // Writes a copy command of `len` bytes at basis offset `offset`; returns its size.
    static size_t encodeCopy(uint64_t offset, uint64_t len, uint8_t* out);

    static void putBE32(uint8_t* p, uint32_t v) {
        p[0] = uint8_t(v >> 24);
        p[1] = uint8_t(v >> 16);
        p[2] = uint8_t(v >> 8);
        p[3] = uint8_t(v);
    }
    static uint32_t getBE32(const uint8_t* p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    // Big-endian integer of `width` (0 to 8) bytes.
    static uint64_t getBE(const uint8_t* p, int width) {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i) {
            v = v << 8 | p[i];
        }
        return v;
    }
    static void putBE(uint8_t* p, uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) {
            p[i] = uint8_t(v);
            v >>= 8;
        }
    }
};
