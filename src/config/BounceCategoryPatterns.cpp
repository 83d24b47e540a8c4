/*
 * Maps the outcome of a delivery to a category name by trying expressions in the order they were
 * added. Rules come from addPattern(), which checks both texts, or from addAll(), which shares the
 * checked objects of another list. getBounceCategory() builds one key from status and diagnostic
 * and returns at the first match, so a narrow rule must stand before a broad one.
 */
#include "config/BounceCategoryPatterns.h"

#include "config/PatternList.h"
#include "config/SmtpReplyGeneralizer.h"
#include "lang/CharSet.h"
#include "lang/Exception.h"

namespace {

constexpr CharSet categoryChars("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.");

}  // namespace

BounceCategoryPatterns::Rule::~Rule() {}

BounceCategoryPatterns::BounceCategoryPatterns() {}

BounceCategoryPatterns::~BounceCategoryPatterns() {}

Ptr<Pattern> BounceCategoryPatterns::mkPattern(const StringDsc& text)
{
    // The leading "::" selects the free function; without it this method would call itself.
    return ::mkPattern(String(text));
}

Ptr<StringObject> BounceCategoryPatterns::mkCategory(const StringDsc& name)
{
    if (name.isEmpty())
        throw ParseException(SSTR("Empty bounce category missing"));
    categoryChars.checkContains(name, SSTR(" in bounce category name"));
    return StringObject::New(name);
}

void BounceCategoryPatterns::addPattern(const StringDsc& regex, const StringDsc& category)
{
    // Both calls can throw, so they come before Append(), and a bad rule adds nothing.
    Ptr<Pattern> pattern = mkPattern(regex);
    Ptr<StringObject> name = mkCategory(category);
    _rules.Append(new Rule(pattern, name));
}

void BounceCategoryPatterns::addAll(const BounceCategoryPatterns& other)
{
    // Counted first, so that adding a list to itself copies each rule once.
    uint32_t count = other._rules.Count();
    const Rule* rule = other._rules.First();
    for (uint32_t i = 0; i < count; ++i, rule = other._rules.Next(rule))
        _rules.Append(new Rule(rule->_pattern, rule->_category));
}

Ptr<StringObject> BounceCategoryPatterns::getBounceCategory(const StringDsc& status,
                                                            const StringDsc& diagnostic) const
{
    // A status without a blank is used whole; "5.1.1 (bad mailbox)" adds "5.1.1" to the key.
    int space = status.indexOf(' ');
    String key(space < 0 ? status : status.substring(0, space));
    key.append(';').append(diagnostic);
    SmtpReplyGeneralizer::replaceEmailAddress(key);

    for (const Rule* rule = _rules.First(); rule; rule = _rules.Next(rule)) {
        if (rule->_pattern->matches(key))
            return rule->_category;
    }
    return nullptr;
}
