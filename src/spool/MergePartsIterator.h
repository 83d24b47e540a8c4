// The parts list of a mail-merge recipient ("1-3,5,7-9"): comma-separated
// ranges of part numbers, walked number by number in the order written.
#pragma once

#include <cstdint>
#include <vector>

#include "lang/String.h"
#include "util/Item.h"

class MergePartsIterator {
public:
    struct Range : public Item {
        Range(uint32_t f, uint32_t l) : first(f), last(l) {}
        uint32_t first;
        uint32_t last;
    };

    // ParseException for a malformed list.
    explicit MergePartsIterator(const StringDsc& text);
    MergePartsIterator(const MergePartsIterator&) = delete;
    MergePartsIterator& operator=(const MergePartsIterator&) = delete;

    // A part number the list names more than once, 0 when it names each
    // once. Sorts a copy of the ranges, whatever numbers they span.
    uint32_t repeatedPart() const;

    // The first number of the list, in its order, that numbers (ascending,
    // each once) lacks; 0 when it has them all. A range costs two binary
    // searches, whatever it spans.
    uint32_t firstMissing(const std::vector<uint32_t>& numbers) const;

    bool hasNext() const { return _current != nullptr; }
    // NoSuchElementException "No such element" past the end.
    uint32_t next();

private:
    List<Range> _ranges;
    Range* _current;
    uint32_t _next;
};
