// Compiled regular expressions (Perl-compatible syntax) and the state of
// matching one against a text.
//
// Every match runs under match, depth and heap limits, so that no expression
// can tie up a thread on hostile input. A search that reaches a limit counts
// as no match; it is also counted (Pattern::getLimitHits) and reported as one
// line to the limit sink installed with Pattern::setLimitSink, if any.
#pragma once

#include <cstdint>

#include "io/TraceSink.h"
#include "lang/Exception.h"
#include "lang/Object.h"
#include "lang/String.h"

class Matcher;

// The expression could not be compiled; the text is the compiler's message.
class PatternSyntaxException : public IllegalArgumentException {
public:
    PatternSyntaxException(const StringDsc& message, const StringDsc& expression);

    const String& getPattern() const { return _expression; }

private:
    String _expression;
};

class Pattern : public Object {
public:
    static constexpr int CASE_INSENSITIVE = 1;
    static constexpr int DOTALL = 2;     // a dot also matches line ends
    static constexpr int MULTILINE = 4;  // ^ and $ also match at line ends

    // Limits of every search.
    static constexpr uint32_t MATCH_LIMIT = 1000000;
    static constexpr uint32_t DEPTH_LIMIT = 100000;
    static constexpr uint32_t HEAP_LIMIT_KIB = 32768;

    // Throws PatternSyntaxException.
    Pattern(const CString& regex, int flags);
    ~Pattern() override;

    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // True when the expression matches anywhere in text.
    bool matches(const StringDsc& text) const;
    // The matcher holds a counted reference to this pattern, which must
    // therefore live on the heap (held through a Ptr).
    Ptr<Matcher> matcher(const StringDsc& text) const;
    String pattern() const { return _pattern; }

    // Compiles regex with no flags and searches text.
    static bool matches(const CString& regex, const CString& text);

    // The sink that receives one line for each search ended by a limit;
    // null (the default) drops the line. The counter counts regardless.
    static void setLimitSink(const Ptr<TraceSink>& sink);
    static uint64_t getLimitHits();

    // One search from startOffset into matchData (created by
    // newMatchData); used by Matcher. False on no match (also when a limit
    // is reached); throws std::bad_alloc or RuntimeException.
    bool search(const StringDsc& text, int32_t startOffset, void* matchData) const;
    static void* newMatchData(int pairs);
    static void freeMatchData(void* matchData) noexcept;

private:
    void limitReached(int result) const;

    String _pattern;
    void* _code;  // the compiled expression
};

class Matcher : public Object {
public:
    static constexpr int GROUPS = 26;  // group 0 (the whole match) and 1 to 25

    // Copies text and searches for the first match at once.
    Matcher(Ptr<const Object> pattern, const StringDsc& text);
    ~Matcher() override;

    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // The next search starts at the beginning.
    void reset();
    // The next match after the previous one (after an empty match the
    // search starts one character further on); after a failed search the
    // next one starts at the beginning again.
    bool find();
    bool matches();

    // "" when i is outside 0 to 25 or the group did not take part.
    String group(int i) const;
    // Start and end offsets of group i, -1 when it did not take part.
    int start(int i = 0) const;
    int end(int i = 0) const;

    // Fills in $n, ${n} and \n from the last match; a backslash escapes the
    // next character. Throws ParseException or IllegalStateException.
    String interpolate(const StringDsc& replacement) const;
    // The input with every match replaced by the interpolated replacement.
    String replaceAll(const StringDsc& replacement);

private:
    Ptr<const Object> _pattern;
    String _input;
    int32_t _offsets[2 * GROUPS];
    bool _matched;  // the last search found a match
    const Pattern* _compiled;
    void* _matchData;
};
