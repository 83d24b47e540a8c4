/*
 * Maps replies of remote mail servers to mode bits through an ordered list of rules. set looks its
 * directive up in a table, whose handler builds a pattern and a mode and appends them as one rule,
 * so rule order is the order of the set calls. match and getModeRuleMatching walk the list from
 * the front, which makes earlier rules win over later ones.
 */
#include "config/SmtpPatternList.h"

#include "config/ConfigValues.h"
#include "config/DirectiveTable.h"
#include "config/PatternList.h"
#include "lang/CharSet.h"
#include "lang/Exception.h"

SmtpPatternList::MatchRule::~MatchRule() {}

SmtpPatternList::SmtpPatternList(const StringDsc& name)
{
    if (name.isEmpty())
        throw ConfigurationException(SSTR("SMTP pattern list name missing"));
    whiteSpace.checkDoesntContain(name, SSTR(" in SMTP pattern list name"));
}

SmtpPatternList::~SmtpPatternList() {}

struct SmtpPatternList::Directives {
    using Entry = NamedDirective<void (*)(SmtpPatternList& list, const ArgList& args)>;
    static const Entry table[];
};

const SmtpPatternList::Directives::Entry SmtpPatternList::Directives::table[] = {
    {"reply",
     [](SmtpPatternList& list, const ArgList& args) {
         const ArgList::Arg* regexArg = args.first();
         Ptr<Pattern> pattern = mkPattern(regexArg ? CString(regexArg->value) : CString());
         // The mode is resolved before the rule is created, so a bad mode throws with the list
         // unchanged.
         int mode = mkResult(args.next(regexArg));
         list._rules.Append(new MatchRule(pattern, mode));
     }},
};

void SmtpPatternList::set(const StringDsc& name, const ArgList& args)
{
    Monitor::Synchronizer sync(this);

    const Directives::Entry* directive = findDirective(Directives::table, name);
    if (!directive)
        throw ParseException(SSTR("unknown directive"));
    directive->apply(*this, args);
}

std::vector<std::string_view> SmtpPatternList::directiveNames()
{
    return directiveNamesOf(Directives::table);
}

int SmtpPatternList::mkResult(const ArgList::Arg* arg)
{
    if (!arg)
        throw ParseException(SSTR("mode missing"));

    if (arg->key.equalsIgnoreCase("mode")) {
        if (arg->value.equalsIgnoreCase("backoff"))
            return MODE_BACKOFF;
        if (arg->value.equalsIgnoreCase("normal"))
            return MODE_NORMAL;
        String message(SSTR("invalid mode \""));
        message.append(arg->value).append('"');
        throw ParseException(message);
    }
    // These two are recognised by key alone; a value given with them is not looked at.
    if (arg->key.equalsIgnoreCase("bounce-queue"))
        return MODE_BOUNCE_QUEUE;
    if (arg->key.equalsIgnoreCase("skip-mx"))
        return MODE_SKIP_MX;

    cfgvalue::unknownDirective(arg->name);
}

int SmtpPatternList::match(const StringDsc& reply) const
{
    int result = 0;
    for (const MatchRule* rule = _rules.First(); rule; rule = _rules.Next(rule)) {
        if (!rule->_pattern->matches(reply))
            continue;
        // A group takes bits only while it is empty, and the walk goes on because a later rule may
        // still fill the other group. Matching rules with modes 4, 2, 1 and 8, in that order, give
        // 4, then 6, and stay at 6.
        if ((result & BACKOFF_GROUP) == 0)
            result |= rule->_mode & BACKOFF_GROUP;
        if ((result & CONNECTION_GROUP) == 0)
            result |= rule->_mode & CONNECTION_GROUP;
    }
    return result;
}

String SmtpPatternList::getModeRuleMatching(const StringDsc& reply) const
{
    for (const MatchRule* rule = _rules.First(); rule; rule = _rules.Next(rule)) {
        // Testing the group first passes over pure connection rules, so the rule found is the one
        // that decides the backoff bits in match.
        if ((rule->_mode & BACKOFF_GROUP) != 0 && rule->_pattern->matches(reply))
            return rule->_pattern->pattern();
    }
    return String(SSTR("(no matching rule)"));
}
