/*
 * Resolves a recipient to a virtual MTA name by trying rules in order, and builds the rule lists
 * from parser events. The builder appends a rule to the innermost open list for each accepted
 * directive; a rule left without a target has to be followed by a nested beginTag, which supplies
 * a sublist as that target. Once the outermost block is closed, getPatternList hands out the root.
 * Lookup walks the same structure, descending into a sublist when its rule matches and resuming
 * after that rule if the sublist gives nothing.
 */
#include "config/PatternList.h"

#include "config/DirectiveTable.h"

Ptr<Pattern> mkPattern(const CString& text)
{
    try {
        return Ptr<Pattern>(new Pattern(text, Pattern::CASE_INSENSITIVE));
    } catch (const PatternSyntaxException& e) {
        String message(SSTR("Invalid regular expression: "));
        message.append(e.getMessage());
        // Bad expressions leave here as the same exception type as the other syntax errors of a
        // block, so callers need not know about the pattern library.
        throw ParseException(message);
    }
}

// Rules

Ptr<Object> PatternList::MatchAllRule::match(const StringDsc&, const StringDsc&, const Ptr<StringMap>&) const
{
    return _target;
}

Ptr<Object> PatternList::MailFromRule::match(const StringDsc& mailFrom, const StringDsc&, const Ptr<StringMap>&) const
{
    return _pattern->matches(mailFrom) ? _target : Ptr<Object>();
}

Ptr<Object> PatternList::RcptToRule::match(const StringDsc&, const StringDsc& rcptTo, const Ptr<StringMap>&) const
{
    return _pattern->matches(rcptTo) ? _target : Ptr<Object>();
}

Ptr<Object> PatternList::HeaderRule::match(const StringDsc&, const StringDsc&, const Ptr<StringMap>& headers) const
{
    // Without headers, or without this field among them, the rule doesn't match and the lookup
    // moves on to the next one.
    if (!headers)
        return nullptr;
    Ptr<LinkedList> values(headers->get(_headerName));
    if (!values)
        return nullptr;
    // One matching value is enough, so the walk stops at the first; null entries are skipped.
    for (Ptr<ListIterator> it = values->iterator(); it->hasNext();) {
        Ptr<StringObject> value(it->next());
        if (value && _pattern->matches(value->getString()))
            return _target;
    }
    return nullptr;
}

// The list

PatternList::PatternList() : _rules(true, true) {}

PatternList::~PatternList() = default;

Ptr<StringObject> PatternList::getVirtualMta(const StringDsc& mailFrom, const StringDsc& rcptTo,
                                             const Ptr<StringMap>& headers) const
{
    // Order decides: if rule 1 matches but its sublist gives nothing, and rule 2 is "*" with the
    // name "x", the result is "x".
    for (Rule* rule = _rules.First(); rule; rule = _rules.Next(rule)) {
        Ptr<Object> target = rule->match(mailFrom, rcptTo, headers);
        if (!target)
            continue;
        // The runtime type tells a name from a sublist. The builder stores just these two kinds as
        // targets, so whatever is not a StringObject is handled as a PatternList.
        if (StringObject* name = dynamic_cast<StringObject*>(target.get()))
            return Ptr<StringObject>(name);
        // A sublist without an answer: go on with the next rule here.
        Ptr<StringObject> found = Ptr<PatternList>(target)->getVirtualMta(mailFrom, rcptTo, headers);
        if (found)
            return found;
    }
    return nullptr;
}

bool PatternList::needsHeader(const StringDsc& name) const
{
    // A list that did not come from the builder has no name set and reports that it needs no
    // header. A sublist holds the root's set, so it answers for the whole block and not just for
    // its own rules.
    return _headerNames && _headerNames->contains(name);
}

// The builder

PatternList::Builder::Builder(Ptr<CfgChecker> checker) : _checker(checker), _open(new LinkedList()) {}

bool PatternList::Builder::isDone() const
{
    // Both parts are needed: _open is also empty before the first beginTag, when there is no root
    // yet.
    return _root && _open->size() == 0;
}

Ptr<PatternList> PatternList::Builder::getPatternList() const
{
    if (!isDone())
        throw IllegalStateException(SSTR("getPatternList invoked before list was done"));
    return _root;
}

void PatternList::Builder::beginTag(const CString& name, const CString& value, const CString&)
{
    if (isDone())
        throw IllegalStateException(SSTR("beginTag invoked for done PatternList"));
    if (!name.equalsIgnoreCase("pattern-list"))
        throw ParseException(SSTR("Invalid tag within pattern list"));
    Ptr<PatternList> list(new PatternList());
    if (!_root) {
        if (value.isEmpty())
            throw ParseException(SSTR("Pattern list name missing"));
        list->_name = value;
        // Header rules at any depth add their field to this one set, which is why it is created
        // with the root and handed down to sublists.
        list->_headerNames = new StringSet();
        _root = list;
    } else {
        // A sublist: the target of the current list's last rule; its name is
        // ignored.
        list->_headerNames = _root->_headerNames;
        // There is a root and it is not done, so at least one list is open here.
        Ptr<PatternList> current(_open->getLast());
        Rule* rule = current->getLastRule();
        if (!rule)
            throw ParseException(SSTR("Sublist can't be defined without previous rule"));
        // The target may also be an earlier sublist, so a second block directly after the first is
        // refused here as well: one rule takes one sublist.
        if (rule->getTarget())
            throw ParseException(SSTR("Sublist can't be defined if previous rule specifies virtual-mta"));
        rule->setTarget(Ptr<Object>(list));
    }
    // Directives and nested tags go to this list until its endTag removes it again.
    _open->addLast(Ptr<Object>(list));
}

// Each handler makes the rule of its line and points action at the
// argument that may name the rule's target.
struct PatternList::Builder::Directives {
    using Entry = NamedDirective<Rule* (*)(Builder& builder, const ArgList& args, ArgList::Arg*& action)>;
    static const Entry table[];
};

// The target argument comes last: after the pattern for mail-from and rcpt-to, after field name
// and pattern for header, and first for "*", which has no pattern.
const PatternList::Builder::Directives::Entry PatternList::Builder::Directives::table[] = {
    {"mail-from",
     [](Builder&, const ArgList& args, ArgList::Arg*& action) -> Rule* {
         ArgList::Arg* arg1 = args.first();
         action = args.next(arg1);
         return new MailFromRule(mkPattern(arg1 ? CString(arg1->value) : CString()));
     }},
    {"rcpt-to",
     [](Builder&, const ArgList& args, ArgList::Arg*& action) -> Rule* {
         ArgList::Arg* arg1 = args.first();
         action = args.next(arg1);
         return new RcptToRule(mkPattern(arg1 ? CString(arg1->value) : CString()));
     }},
    {"header",
     [](Builder& builder, const ArgList& args, ArgList::Arg*& action) -> Rule* {
         ArgList::Arg* arg1 = args.first();
         ArgList::Arg* arg2 = args.next(arg1);
         if (!arg1 || arg1->value.isEmpty())
             throw ParseException(SSTR("Header name missing"));
         Rule* rule = new HeaderRule(arg1->value, mkPattern(arg2 ? CString(arg2->value) : CString()));
         // Recorded after the rule is built, so a pattern that fails to compile leaves no field
         // name behind in the shared set.
         builder._root->_headerNames->add(arg1->value);
         action = args.next(arg2);
         return rule;
     }},
    {"*",
     [](Builder&, const ArgList& args, ArgList::Arg*& action) -> Rule* {
         action = args.first();
         return new MatchAllRule();
     }},
};

std::vector<std::string_view> PatternList::Builder::directiveNames()
{
    return directiveNamesOf(Directives::table);
}

void PatternList::Builder::directive(const CString& name, const ArgList& args, const CString&)
{
    if (!_root)
        throw IllegalStateException(SSTR("directive invoked for PatternList before beginTag"));
    if (isDone())
        throw IllegalStateException(SSTR("directive invoked for done PatternList"));
    Ptr<PatternList> current(_open->getLast());
    // A rule without a target is waiting for its sublist, so the only event accepted after it is
    // beginTag; endTag makes the same check.
    Rule* last = current->getLastRule();
    if (last && !last->getTarget())
        throw ParseException(SSTR("Previous rule expects a sublist"));

    const Directives::Entry* entry = findDirective(Directives::table, name);
    if (!entry) {
        String message(SSTR("Unknown pattern list directive \""));
        message.append(name).append('"');
        throw ParseException(message);
    }
    ArgList::Arg* action = nullptr;
    Rule* rule = entry->apply(*this, args, action);
    current->_rules.Append(rule);

    // With no further argument the target stays null, which is the mark that a sublist must
    // follow.
    if (action) {
        if (!action->name.equalsIgnoreCase("virtual-mta")) {
            String message(SSTR("Unknown directive \""));
            message.append(action->name).append(SSTR("\", expected 'virtual-mta'"));
            throw ParseException(message);
        }
        Ptr<StringObject> target = StringObject::New(action->value);
        if (_checker)
            _checker->check(SSTR("vmtaOrPool"), action->value);
        rule->setTarget(Ptr<Object>(target));
    }
}

void PatternList::Builder::endTag(const CString&, const CString&)
{
    if (isDone())
        throw IllegalStateException(SSTR("endTag invoked for done PatternList"));
    Ptr<PatternList> current(_open->getLast());
    // An empty list may be closed; it gives no name, so a lookup that reaches it goes on behind
    // the rule that leads to it.
    Rule* last = current->getLastRule();
    if (last && !last->getTarget())
        throw ParseException(SSTR("Previous rule expects a sublist"));
    // Removing the outermost list empties _open, and that is what makes isDone true.
    _open->removeLast();
}
