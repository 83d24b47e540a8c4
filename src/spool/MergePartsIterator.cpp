/*
 * Parses a parts list into ranges once, then hands out the numbers one by one. The constructor
 * refuses an empty list, a zero and a decreasing range, so a finished object starts with _current
 * on a real range. next moves _current and _next; repeatedPart and firstMissing read just the
 * ranges and do not disturb the walk.
 */
#include "spool/MergePartsIterator.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "lang/Exception.h"
#include "lang/StringParser.h"

MergePartsIterator::MergePartsIterator(const StringDsc& text) : _current(nullptr), _next(0)
{
    StringParser p(text);
    while (!p.atEnd()) {
        if (p.current() == '-')
            throw ParseException(SSTR("missing range start"));
        uint32_t first = p.scanUnsigned();
        uint32_t last = first;
        if (p.skipChar('-'))
            last = p.scanUnsigned();
        // Text that follows a range without a comma is read as a new range, so the second dash of
        // "1-3-5" is refused as a missing start.
        if (p.skipChar(',') && p.atEnd())
            throw ParseException(SSTR("missing parts range at the end"));
        if (first == 0 || last == 0)
            throw ParseException(SSTR("invalid part number"));
        if (last < first)
            throw ParseException(SSTR("decreasing range invalid"));
        _ranges.Append(new Range(first, last));
    }
    if (_ranges.IsEmpty())
        throw ParseException(SSTR("empty parts list"));
    _current = _ranges.First();
    _next = _current->first;
}

uint32_t MergePartsIterator::next()
{
    if (!_current)
        throw NoSuchElementException(SSTR("No such element"));
    uint32_t n = _next;
    // Testing for the end before stepping keeps a range that ends at the largest uint32_t from
    // wrapping to 0.
    if (n == _current->last) {
        _current = _ranges.Next(_current);
        if (_current)
            _next = _current->first;
    } else {
        ++_next;
    }
    return n;
}

uint32_t MergePartsIterator::repeatedPart() const
{
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    ranges.reserve(_ranges.Count());
    for (Range* r = _ranges.First(); r; r = _ranges.Next(r))
        ranges.emplace_back(r->first, r->last);
    // Comparing neighbours is enough because the loop stops at the first overlap. "5-9,1-6" sorts
    // to 1-6 and 5-9, and 5 is returned.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
        // Sorted by their first numbers, two ranges share one only when the
        // later starts within the earlier.
        if (ranges[i].first <= ranges[i - 1].second)
            return ranges[i].first;
    }
    return 0;
}

uint32_t MergePartsIterator::firstMissing(const std::vector<uint32_t>& numbers) const
{
    for (Range* r = _ranges.First(); r; r = _ranges.Next(r)) {
        auto from = std::lower_bound(numbers.begin(), numbers.end(), r->first);
        if (from == numbers.end() || *from != r->first)
            return r->first;
        // Ascending and each once: numbers[i + k] == first + k holds for k
        // up to the first gap and for none after it.
        uint64_t span = uint64_t(r->last) - r->first;
        // Keeps the search inside numbers. For the range 1-4 and numbers 1, 2, 4, span is 3 and
        // room is 2; the search settles on low = 1, and 1 + 1 + 1 = 3 is reported missing.
        uint64_t room = static_cast<uint64_t>(numbers.end() - from) - 1;
        uint64_t low = 0, high = std::min(span, room);
        while (low < high) {
            // Rounding up keeps mid above low, so low = mid makes progress and the loop ends.
            uint64_t mid = low + (high - low + 1) / 2;
            if (from[static_cast<std::ptrdiff_t>(mid)] == r->first + mid)
                low = mid;
            else
                high = mid - 1;
        }
        if (low < span)
            return static_cast<uint32_t>(r->first + low + 1);
    }
    return 0;
}
