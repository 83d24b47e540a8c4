// Pattern lists: ordered rules that choose the virtual MTA (or pool) of a
// recipient from the envelope sender, the recipient and header values; a rule
// may lead to a nested list instead of a name.
#pragma once

#include <string_view>
#include <vector>

#include "config/CfgChecker.h"
#include "config/ConfigurationParser.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "lang/StringObject.h"
#include "util/Item.h"
#include "util/LinkedList.h"
#include "util/Pattern.h"
#include "util/StringMap.h"

// text compiled case-insensitive; ParseException "Invalid regular
// expression: <compiler message>".
Ptr<Pattern> mkPattern(const CString& text);

class PatternList : public Object {
public:
    // One rule; its target is the name (StringObject) or the sublist
    // (PatternList) it yields when it matches.
    class Rule : public Item {
    public:
        Rule() = default;
        ~Rule() override = default;

        // The target when the rule matches, else null.
        virtual Ptr<Object> match(const StringDsc& mailFrom, const StringDsc& rcptTo,
                                  const Ptr<StringMap>& headers) const = 0;

        Ptr<Object> getTarget() const { return _target; }
        void setTarget(const Ptr<Object>& target) { _target = target; }

    protected:
        Ptr<Object> _target;  // null only while the rule waits for its sublist
    };

    class MatchAllRule : public Rule {
    public:
        Ptr<Object> match(const StringDsc& mailFrom, const StringDsc& rcptTo,
                          const Ptr<StringMap>& headers) const override;
    };

    class MailFromRule : public Rule {
    public:
        explicit MailFromRule(const Ptr<Pattern>& pattern) : _pattern(pattern) {}
        Ptr<Object> match(const StringDsc& mailFrom, const StringDsc& rcptTo,
                          const Ptr<StringMap>& headers) const override;

    private:
        Ptr<Pattern> _pattern;
    };

    class RcptToRule : public Rule {
    public:
        explicit RcptToRule(const Ptr<Pattern>& pattern) : _pattern(pattern) {}
        Ptr<Object> match(const StringDsc& mailFrom, const StringDsc& rcptTo,
                          const Ptr<StringMap>& headers) const override;

    private:
        Ptr<Pattern> _pattern;
    };

    // Matches when any value of the header (in message order) matches.
    class HeaderRule : public Rule {
    public:
        HeaderRule(const StringDsc& headerName, const Ptr<Pattern>& pattern)
            : _headerName(headerName), _pattern(pattern) {}
        Ptr<Object> match(const StringDsc& mailFrom, const StringDsc& rcptTo,
                          const Ptr<StringMap>& headers) const override;

    private:
        String _headerName;
        Ptr<Pattern> _pattern;
    };

    // Receives the events of one pattern-list block, the outermost opening
    // tag included, and builds the list.
    class Builder : public ConfigurationParser::Handler {
    public:
        explicit Builder(Ptr<CfgChecker> checker);

        void beginTag(const CString& name, const CString& value, const CString& context) override;
        void directive(const CString& name, const ArgList& args, const CString& context) override;
        // The rule names directive accepts, in its table's order.
        static std::vector<std::string_view> directiveNames();
        void endTag(const CString& name, const CString& context) override;

        // The outermost block has been closed.
        bool isDone() const;
        // IllegalStateException "getPatternList invoked before list was done".
        Ptr<PatternList> getPatternList() const;

    private:
        struct Directives;

        Ptr<CfgChecker> _checker;
        Ptr<PatternList> _root;
        Ptr<LinkedList> _open;  // lists whose blocks are open, innermost last
    };

    PatternList();
    ~PatternList() override;

    String getName() const { return _name; }
    // Null when the list has no rule.
    Rule* getLastRule() const { return _rules.Last(); }

    // The virtual-MTA or pool name for a recipient, or null when no rule
    // leads to a name. headers maps field names to LinkedLists of
    // StringObject values (may be null).
    Ptr<StringObject> getVirtualMta(const StringDsc& mailFrom, const StringDsc& rcptTo,
                                    const Ptr<StringMap>& headers) const;
    // True for the fields some header rule of the block tests.
    bool needsHeader(const StringDsc& name) const;

private:
    String _name;
    List<Rule> _rules;
    Ptr<StringSet> _headerNames;  // shared by the outermost list and its sublists
};
