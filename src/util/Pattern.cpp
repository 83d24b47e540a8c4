// Runs Perl-compatible regular expressions through the PCRE2 library and turns its status codes
// into results or exceptions. A Pattern owns the compiled code, and its search method does the
// matching for both users: the yes/no test passes match data kept per thread, a Matcher passes its
// own. After a hit the Matcher copies the offsets out, and group, interpolate and replaceAll work
// from those. The contexts, the limit counter and the limit sink are shared by the whole process.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/Pattern.h"

#include <pcre2.h>

#include <atomic>
#include <mutex>
#include <new>
#include <typeinfo>

#include "lang/MemoryHeap.h"
#include "lang/StringParser.h"

namespace {

// The library is C code, so an exception must not pass through it: bad_alloc becomes a null
// pointer here, and the callers below turn the library's failure back into bad_alloc.
void* heapAllocate(PCRE2_SIZE size, void*) {
    try {
        return MemoryHeap::allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;  // the library reports PCRE2_ERROR_NOMEMORY
    }
}

void heapFree(void* block, void*) {
    if (block)
        MemoryHeap::free(block);
}

// The process-wide contexts: memory from MemoryHeap, and the search limits.
struct Contexts {
    pcre2_general_context* general;
    pcre2_compile_context* compile;
    pcre2_match_context* match;

    Contexts() {
        general = pcre2_general_context_create(heapAllocate, heapFree, nullptr);
        if (!general)
            throw std::bad_alloc();
        compile = pcre2_compile_context_create(general);
        match = pcre2_match_context_create(general);
        if (!compile || !match)
            throw std::bad_alloc();
        pcre2_set_match_limit(match, Pattern::MATCH_LIMIT);
        pcre2_set_depth_limit(match, Pattern::DEPTH_LIMIT);
        pcre2_set_heap_limit(match, Pattern::HEAP_LIMIT_KIB);
    }
};

// Built by the first caller while others wait; a constructor that throws is tried again on the
// next call.
const Contexts& contexts() {
    static const Contexts instance;
    return instance;
}

std::atomic<uint64_t> limitHits{0};
std::mutex sinkLock;
Ptr<TraceSink> limitSink;
// Set by limitReached and read by Pattern::matches on the same thread, since search returns false
// both for no match and for a limit.
thread_local bool limitHitOnThisThread = false;

// Match data for Pattern::matches, one per thread, reused between searches.
struct ThreadMatchData {
    pcre2_match_data* data = nullptr;
    ~ThreadMatchData() { pcre2_match_data_free(data); }
};
thread_local ThreadMatchData threadMatchData;

}  // namespace

PatternSyntaxException::PatternSyntaxException(const StringDsc& message, const StringDsc& expression)
    : IllegalArgumentException(message), _expression(expression) {}

// The flags are single bits and may be combined: 5 gives caseless matching with ^ and $ also at
// line ends. The expression is read up to its first zero byte.
Pattern::Pattern(const CString& regex, int flags) : _pattern(regex), _code(nullptr) {
    uint32_t options = 0;
    if (flags & CASE_INSENSITIVE)
        options |= PCRE2_CASELESS;
    if (flags & DOTALL)
        options |= PCRE2_DOTALL;
    if (flags & MULTILINE)
        options |= PCRE2_MULTILINE;
    int error = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(_pattern.c_str()), PCRE2_ZERO_TERMINATED, options,
                                     &error, &errorOffset, contexts().compile);
    if (!code) {
        if (error == PCRE2_ERROR_NOMEMORY)
            throw std::bad_alloc();
        PCRE2_UCHAR message[256];
        if (pcre2_get_error_message(error, message, sizeof message) < 0)
            message[0] = 0;
        throw PatternSyntaxException(StringDsc(reinterpret_cast<const char*>(message)), _pattern);
    }
    _code = code;
}

Pattern::~Pattern() { pcre2_code_free(static_cast<pcre2_code*>(_code)); }

void* Pattern::newMatchData(int pairs) {
    pcre2_match_data* data = pcre2_match_data_create(static_cast<uint32_t>(pairs), contexts().general);
    if (!data)
        throw std::bad_alloc();
    return data;
}

void Pattern::freeMatchData(void* matchData) noexcept { pcre2_match_data_free(static_cast<pcre2_match_data*>(matchData)); }

// The whole text is passed with an offset, not a shortened text, so that ^ and lookbehind still
// see what stands before startOffset. Thus ^a has one match in "aa", not two.
bool Pattern::search(const StringDsc& text, int32_t startOffset, void* matchData) const {
    int rc = pcre2_match(static_cast<const pcre2_code*>(_code), reinterpret_cast<PCRE2_SPTR>(text.pointer),
                         static_cast<PCRE2_SIZE>(text.length), static_cast<PCRE2_SIZE>(startOffset), 0,
                         static_cast<pcre2_match_data*>(matchData), contexts().match);
    // Zero is a match too: it says that the expression set more groups than the match data has
    // pairs, and then each pair is already filled.
    if (rc >= 0) {
        // Pairs above the highest group set are left as they were by the
        // library (beyond the expression's own groups): mark them unset.
        if (rc > 0) {
            pcre2_match_data* data = static_cast<pcre2_match_data*>(matchData);
            uint32_t pairs = pcre2_get_ovector_count(data);
            PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
            // rc is one more than the highest group set. With rc 2 and 26 pairs, groups 2 to 25
            // are cleared, that is entries 4 to 51.
            for (uint32_t i = static_cast<uint32_t>(rc); i < pairs; ++i)
                ovector[2 * i] = ovector[2 * i + 1] = PCRE2_UNSET;
        }
        return true;
    }
    switch (rc) {
    case PCRE2_ERROR_NOMATCH:
        return false;
    case PCRE2_ERROR_NOMEMORY:
        throw std::bad_alloc();
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
        // A hostile text must not stop the caller: an abandoned search
        // counts as no match and leaves a line in the log.
        limitReached(rc);
        return false;
    default: {
        String message(SSTR("Unable to match pattern: pcre_exec returned "));
        message.append(rc);
        throw RuntimeException(message);
    }
    }
}

void Pattern::limitReached(int result) const {
    limitHits.fetch_add(1, std::memory_order_relaxed);
    limitHitOnThisThread = true;
    // The reference is copied under the lock, but the line is written after its release. A slow
    // sink then holds up no other thread, and one that calls setLimitSink does not deadlock.
    Ptr<TraceSink> sink;
    {
        std::lock_guard<std::mutex> guard(sinkLock);
        sink = limitSink;
    }
    if (!sink)
        return;
    String line(SSTR("Regular expression search abandoned ("));
    line.append(result == PCRE2_ERROR_MATCHLIMIT   ? SSTR("match limit")
                : result == PCRE2_ERROR_DEPTHLIMIT ? SSTR("depth limit")
                                                   : SSTR("heap limit"));
    line.append(SSTR(" reached), taken as no match: ")).append(_pattern);
    sink->write(line);
}

void Pattern::setLimitSink(const Ptr<TraceSink>& sink) {
    // Released under the lock, a sink whose destructor came back to this class would deadlock.
    Ptr<TraceSink> old;
    {
        std::lock_guard<std::mutex> guard(sinkLock);
        old = limitSink;
        limitSink = sink;
    }
    // old is released outside the lock
}

uint64_t Pattern::getLimitHits() { return limitHits.load(std::memory_order_relaxed); }

// Only a yes or no is needed, so one pair is enough however many groups the expression has. The
// match data belongs to the thread, so threads testing the same pattern do not share it.
bool Pattern::matches(const StringDsc& text) const {
    ThreadMatchData& cache = threadMatchData;
    if (!cache.data)
        cache.data = static_cast<pcre2_match_data*>(newMatchData(1));
    try {
        // Cleared first, as a Matcher's search on this thread may have left it set.
        limitHitOnThisThread = false;
        bool found = search(text, 0, cache.data);
        if (limitHitOnThisThread) {
            // The work space grew to the limit: let it go.
            pcre2_match_data_free(cache.data);
            cache.data = nullptr;
        }
        return found;
    } catch (...) {
        // The match data keeps the work space a search grew to; after a
        // failed search (a limit reached among others), let it go.
        pcre2_match_data_free(cache.data);
        cache.data = nullptr;
        throw;
    }
}

Ptr<Matcher> Pattern::matcher(const StringDsc& text) const { return Ptr<Matcher>(new Matcher(Ptr<const Object>(this), text)); }

bool Pattern::matches(const CString& regex, const CString& text) { return Pattern(regex, 0).matches(text); }

// ---------------------------------------------------------------------------

Matcher::Matcher(Ptr<const Object> pattern, const StringDsc& text)
    : _pattern(pattern), _input(text), _offsets{}, _matched(false), _compiled(nullptr), _matchData(nullptr) {
    _compiled = dynamic_cast<const Pattern*>(_pattern.get());
    if (!_compiled)
        throw std::bad_cast();
    _matchData = Pattern::newMatchData(GROUPS);
    reset();
    try {
        // The first match is searched for here, so after a hit the next find() gives the second
        // one; replaceAll and matches reset first to begin at the first.
        find();
    } catch (...) {
        // The destructor does not run for a failed construction.
        Pattern::freeMatchData(_matchData);
        throw;
    }
}

Matcher::~Matcher() { Pattern::freeMatchData(_matchData); }

void Matcher::reset() {
    for (int32_t& o : _offsets)
        o = 0;
    _matched = false;
}

bool Matcher::find() {
    // The end of the last match must be read before reset() clears it. For x* on "ab" the matches
    // are 0-0, 1-1 and 2-2; the next start, 3, exceeds the length and ends the walk. A start equal
    // to the length is still searched, since an empty match can stand there.
    int32_t start = _offsets[1];
    // An empty match would be found again at the same place: move on.
    if (_matched && _offsets[0] == _offsets[1])
        ++start;
    reset();
    if (start > _input.length)
        return false;
    if (!_compiled->search(_input, start, _matchData))
        return false;
    pcre2_match_data* data = static_cast<pcre2_match_data*>(_matchData);
    uint32_t pairs = pcre2_get_ovector_count(data);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    for (uint32_t i = 0; i < static_cast<uint32_t>(GROUPS); ++i) {
        bool set = i < pairs && ovector[2 * i] != PCRE2_UNSET;
        _offsets[2 * i] = set ? static_cast<int32_t>(ovector[2 * i]) : -1;
        _offsets[2 * i + 1] = set ? static_cast<int32_t>(ovector[2 * i + 1]) : -1;
    }
    _matched = true;
    return true;
}

// Like Pattern::matches, this accepts a match anywhere in the text, not just one covering all of
// it.
bool Matcher::matches() {
    reset();
    return find();
}

int Matcher::start(int i) const { return i < 0 || i >= GROUPS ? -1 : _offsets[2 * i]; }

int Matcher::end(int i) const { return i < 0 || i >= GROUPS ? -1 : _offsets[2 * i + 1]; }

String Matcher::group(int i) const {
    if (i < 0 || i >= GROUPS)
        return String();
    int32_t b = _offsets[2 * i], e = _offsets[2 * i + 1];
    if (b < 0 || e < b)
        return String();
    return String(StringDsc(_input.pointer + b, e - b));
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Each pass copies the plain run up to the next $ or backslash, then handles what follows it.
// Digits are taken greedily: $10 means group 10, while ${1}0 means group 1 followed by a zero. A
// group number above 25 inserts nothing.
String Matcher::interpolate(const StringDsc& replacement) const {
    String result;
    int32_t i = 0;
    const int32_t n = replacement.length;
    const char* p = replacement.pointer;
    while (i < n) {
        int32_t run = i;
        while (run < n && p[run] != '$' && p[run] != '\\')
            ++run;
        result.append(StringDsc(p + i, run - i));
        if (run >= n)
            break;
        char special = p[run];
        i = run + 1;
        if (special == '$' && i < n && p[i] == '{') {
            int32_t close = i + 1;
            while (close < n && p[close] != '}')
                ++close;
            StringParser parser(StringDsc(p + i + 1, close - i - 1));
            int32_t number = parser.scanInt();
            parser.expectEnd();
            result.append(group(number));
            i = close < n ? close + 1 : n;
        } else if (special == '$' || (i < n && isDigit(p[i]))) {
            if (i >= n || !isDigit(p[i]))
                throw ParseException(SSTR("number missing"));
            int32_t digits = i;
            while (digits < n && isDigit(p[digits]))
                ++digits;
            StringParser parser(StringDsc(p + i, digits - i));
            result.append(group(parser.scanInt()));
            i = digits;
        } else {
            // Only a backslash gets here, either last in the text or before a character other than
            // a digit, which is copied as it is: \$ gives a plain $.
            if (i >= n)
                throw IllegalStateException(SSTR("string too short"));
            result.append(p[i]);
            ++i;
        }
    }
    return result;
}

String Matcher::replaceAll(const StringDsc& replacement) {
    // Same result as replacing each match in a copy of the input, shifted by
    // the growth so far; built by appending so empty matches insert too.
    reset();
    String result;
    int32_t copied = 0;
    // Replacing b with [$0] in "abc" appends "a" and "[b]", moves copied to 2 and leaves the tail
    // "c". The offsets refer to the unchanged input throughout.
    while (find()) {
        String text = interpolate(replacement);
        result.append(StringDsc(_input.pointer + copied, _offsets[0] - copied));
        result.append(text);
        copied = _offsets[1];
    }
    result.append(StringDsc(_input.pointer + copied, _input.length - copied));
    return result;
}
