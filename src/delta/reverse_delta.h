// Bookkeeping for reverse deltas: the stretches that a forward delta copied from the basis,
// kept ordered by basis offset and free of overlaps, so that a delta from the new file back to
// the basis can be written by walking them once. Not thread-safe; one reader uses it.
#pragma once

#include <cstdint>
#include <map>

// One stretch that the basis and the new file share.
struct Block {
    uint64_t start;  // offset in the basis
    uint64_t length;
    uint64_t new_start;  // offset in the new file
};

class BlockList {
  public:
    // Adds a copied stretch before the first block whose start is not smaller, then resolves
    // overlaps walking forward from it: a neighbour inside (or starting with) the earlier one
    // is dropped, the earlier one taking over a longer one's extent; otherwise the overlap is
    // cut from the shorter of the two. Zero-length stretches are ignored.
    // May throw std::bad_alloc.
    void insertSameBlock(const Block& block);

    // Blocks by basis offset: key = start, value = {start, length, new_start}.
    const std::multimap<uint64_t, Block>& blocks() const { return list; }

  private:
    using Iter = std::multimap<uint64_t, Block>::iterator;
    // Resolves one overlapping pair; returns the block that forms the next pair with its
    // successor, or end() when the walk stops.
    Iter resolve(Iter earlier, Iter later);

    std::multimap<uint64_t, Block> list;
};
