// Ordered rules that classify a failed or delayed delivery into an
// operator-defined bounce category from its status and diagnostic text.
#pragma once

#include "lang/Object.h"
#include "lang/String.h"
#include "lang/StringObject.h"
#include "util/Item.h"
#include "util/Pattern.h"

class BounceCategoryPatterns : public Object {
public:
    class Rule : public Item {
    public:
        Rule(const Ptr<Pattern>& pattern, const Ptr<StringObject>& category)
            : _pattern(pattern), _category(category) {}
        ~Rule() override;

        Ptr<Pattern> _pattern;  // case-insensitive
        Ptr<StringObject> _category;
    };

    BounceCategoryPatterns();
    ~BounceCategoryPatterns() override;

    BounceCategoryPatterns(const BounceCategoryPatterns&) = delete;
    BounceCategoryPatterns& operator=(const BounceCategoryPatterns&) = delete;

    // A case-insensitive expression; ParseException "Invalid regular
    // expression: ..." when it does not compile.
    static Ptr<Pattern> mkPattern(const StringDsc& text);
    // A checked category name (letters, digits, "-", "_", "."); ParseException
    // otherwise.
    static Ptr<StringObject> mkCategory(const StringDsc& name);

    // Appends a rule; on failure the list stays unchanged.
    void addPattern(const StringDsc& regex, const StringDsc& category);
    // Appends a copy of every rule of other, in order, sharing expression and
    // category.
    void addAll(const BounceCategoryPatterns& other);

    // The category of the first rule found in the key "<first word of
    // status>;<diagnostic>" with its first address generalised; null when no
    // rule matches.
    Ptr<StringObject> getBounceCategory(const StringDsc& status, const StringDsc& diagnostic) const;

    uint32_t size() const { return _rules.Count(); }

private:
    List<Rule> _rules;
};
