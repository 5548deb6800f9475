/*
 * Builds the 256-entry opcode table at compile time and writes command headers that match it.
 * Opcode 0 ends the delta. 0x01 to 0x40 are literals whose length is the opcode itself. 0x41 to
 * 0x44 are literals with a 1-, 2-, 4- or 8-byte length. 0x45 to 0x54 are copies, one opcode for
 * each pair of offset width and length width. Every other opcode is reserved.
 */
#include "delta/rs_constant.h"

#include <array>

namespace {

constexpr int widthCode(int width) {
    // Maps the widths 1, 2, 4 and 8 to the codes 0 to 3. Any other width also gives 3.
    return width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
}

constexpr std::array<RSConstant::CmdInfo, 256> makeTable() {
    std::array<RSConstant::CmdInfo, 256> t{};
    constexpr uint8_t widths[4] = {1, 2, 4, 8};
    t[0] = {RSConstant::CMD_END, 0, 0, 0};
    for (int op = 0x01; op <= 0x40; ++op) {
        t[op] = {RSConstant::CMD_LITERAL, uint8_t(op), 0, 0};
    }
    for (int i = 0; i < 4; ++i) {
        t[0x41 + i] = {RSConstant::CMD_LITERAL, 0, widths[i], 0};
    }
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            t[0x45 + 4 * i + j] = {RSConstant::CMD_COPY, 0, widths[i], widths[j]};
        }
    }
    for (int op = 0x55; op <= 0xFF; ++op) {
        t[op] = {RSConstant::CMD_RESERVED, 0, 0, 0};
    }
    return t;
}

constexpr std::array<RSConstant::CmdInfo, 256> kTable = makeTable();

}  // namespace

const RSConstant::CmdInfo& RSConstant::cmdInfo(uint8_t opcode) {
    return kTable[opcode];
}

size_t RSConstant::encodeLiteral(uint64_t len, uint8_t* out) {
    // Lengths up to 0x40 fit in the opcode alone. Example: len 300 needs width 2 (code 1), so the
    // header is opcode 0x42 followed by 0x01 0x2C, 3 bytes in all.
    if (len <= 0x40) {
        out[0] = uint8_t(len);
        return 1;
    }
    int w = paramWidth(len);
    out[0] = uint8_t(0x41 + widthCode(w));
    putBE(out + 1, len, w);
    return 1 + w;
}

size_t RSConstant::encodeCopy(uint64_t offset, uint64_t len, uint8_t* out) {
    int wo = paramWidth(offset), wl = paramWidth(len);
    // Example: offset 70000 (width 4, code 2) with length 300 (width 2, code 1) gives opcode 0x45
    // + 8 + 1 = 0x4E, followed by 4 + 2 parameter bytes, 7 bytes in all.
    out[0] = uint8_t(0x45 + 4 * widthCode(wo) + widthCode(wl));
    putBE(out + 1, offset, wo);
    putBE(out + 1 + wo, len, wl);
    return 1 + wo + wl;
}
