/*
 * Keeps copied basis stretches in a multimap keyed by start and, after each insert, walks forward
 * trimming or dropping blocks until one pair no longer overlaps.
 */
#include "delta/reverse_delta.h"

#include <iterator>

namespace {

// With earlier ordered first by start, true when earlier's end passes later's start: {start 0,
// length 10} overlaps a block starting at 8.
bool overlaps(const Block& earlier, const Block& later) {
    return earlier.start + earlier.length > later.start;
}

}  // namespace

BlockList::Iter BlockList::resolve(Iter earlier, Iter later) {
    Block& e = earlier->second;
    Block& l = later->second;
    // Later starts with earlier or ends inside it: earlier 0..10 drops later 4..8; with equal
    // starts, a longer later lends earlier its length and new_start.
    if (l.start == e.start || l.start + l.length <= e.start + e.length) {
        if (l.length > e.length) {
            e.length = l.length;
            e.new_start = l.new_start;
        }
        list.erase(later);
        return earlier;  // the earlier block now meets the dropped one's successor
    }
    uint64_t overlap = e.start + e.length - l.start;
    if (e.length < l.length) {
        e.length -= overlap;
    } else {
        // Moving the later block's start forward keeps the order: its successors start at or
        // after its old end.
        auto node = list.extract(later);
        node.key() += overlap;
        node.mapped().start += overlap;
        node.mapped().new_start += overlap;
        node.mapped().length -= overlap;
        later = list.insert(std::next(earlier), std::move(node));
    }
    return later;
}

void BlockList::insertSameBlock(const Block& block) {
    if (block.length == 0) {
        return;
    }
    Iter it = list.emplace_hint(list.lower_bound(block.start), block.start, block);
    Iter first = it;
    if (it != list.begin() && overlaps(std::prev(it)->second, it->second)) {
        first = std::prev(it);
    }
    for (Iter cur = first;;) {
        Iter next = std::next(cur);
        if (next == list.end() || !overlaps(cur->second, next->second)) {
            return;
        }
        cur = resolve(cur, next);
    }
}
