// A plain reading of the delta format (docs/delta-formats.md), written from the document and
// kept apart from the engine, so that the fuzz targets can check the engine against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

struct RefCommand {
    bool literal = false;
    uint64_t offset = 0;  // copy: basis offset; literal: offset of its bytes in the delta
    uint64_t length = 0;
};

// Parses a whole delta: the magic, commands up to and including the end command. False for
// a wrong magic, a reserved opcode, a command cut short or a missing end command. Bytes after
// the end command are not looked at.
bool ParseDelta(const std::string& delta, std::vector<RefCommand>* out);

// Applies parsed commands to `basis`. False when a copy of at least one byte reaches past the
// basis or the result would exceed `max_size` bytes.
bool ApplyDelta(const std::string& delta, const std::vector<RefCommand>& cmds,
                const std::string& basis, size_t max_size, std::string* result);

// The basis of the delta targets and their seeds: three blocks of 2048 bytes that differ from
// each other, and a short tail of 1000 bytes.
std::string FixedBasis();

// Lower-case hex MD4 of `data`, as the engine reports whole-file digests.
std::string Md4Hex(const std::string& data);

}  // namespace fuzz
