// A named, ordered list of rules that map remote SMTP replies to reactions
// of the delivery side (backoff or normal mode, bounce the queue, skip to the
// next mail exchanger).
#pragma once

#include <string_view>
#include <vector>

#include "lang/Object.h"
#include "lang/String.h"
#include "util/ArgList.h"
#include "util/Item.h"
#include "util/Pattern.h"

class SmtpPatternList : public Object {
public:
    // Mode values: two groups of bits, {1, 2} for the backoff mode and
    // {4, 8} for the connection handling.
    static constexpr int MODE_BACKOFF = 1;
    static constexpr int MODE_NORMAL = 2;
    static constexpr int MODE_BOUNCE_QUEUE = 4;
    static constexpr int MODE_SKIP_MX = 8;
    static constexpr int BACKOFF_GROUP = MODE_BACKOFF | MODE_NORMAL;
    static constexpr int CONNECTION_GROUP = MODE_BOUNCE_QUEUE | MODE_SKIP_MX;

    class MatchRule : public Item {
    public:
        MatchRule(const Ptr<Pattern>& pattern, int mode) : _pattern(pattern), _mode(mode) {}
        ~MatchRule() override;

        Ptr<Pattern> _pattern;  // case-insensitive
        int _mode;              // exactly one mode value
    };

    // An empty list. The name is checked and not kept: ConfigurationException
    // when empty, ParseException when it holds white space.
    explicit SmtpPatternList(const StringDsc& name);
    ~SmtpPatternList() override;

    SmtpPatternList(const SmtpPatternList&) = delete;
    SmtpPatternList& operator=(const SmtpPatternList&) = delete;

    // Adds one rule from a "reply" directive: argument 1 is the expression,
    // argument 2 the mode. Throws ParseException.
    void set(const StringDsc& name, const ArgList& args);
    // The names set accepts, in its table's order.
    static std::vector<std::string_view> directiveNames();

    // The mode value of a rule's mode argument (null: none given).
    static int mkResult(const ArgList::Arg* arg);

    // The combined mode of the matching rules: per group, the first matching
    // rule of that group decides. 0 when no rule matches.
    int match(const StringDsc& reply) const;

    // The expression of the first matching backoff or normal rule, or
    // "(no matching rule)".
    String getModeRuleMatching(const StringDsc& reply) const;

private:
    struct Directives;

    List<MatchRule> _rules;
};
