// Test support: reads the domain blocks, virtual-MTA domain blocks and
// domain-macro lines of configuration files into builders, the way the
// configuration's tag handler hands them on, and records the XML of settings.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/CfgChecker.h"
#include "config/ConfigurationParser.h"
#include "config/DomainMacroTable.h"
#include "config/QueueSettingsBuilder.h"
#include "io/TraceSink.h"
#include "lang/Exception.h"
#include "xml/XmlProcessor.h"

class IgnoringChecker : public CfgChecker {
public:
    void check(const CString&, const StringDsc&) override {}
};

class DomainBlockHandler : public ConfigurationParser::Handler {
public:
    DomainBlockHandler() : macros(new DomainMacroTable()), _checker(new IgnoringChecker()) {}

    void beginTag(const CString& name, const CString& value, const CString&) override
    {
        if (name.equalsIgnoreCase("domain")) {
            _open = (_vmta ? _vmta : current)->getEntry(value);
        } else if (name.equalsIgnoreCase("virtual-mta")) {
            Ptr<QueueSettingsBuilder>& builder = vmtas[lower(value)];
            if (!builder)
                builder = new QueueSettingsBuilder();
            _vmta = builder;
        } else {
            throw ParseException(SSTR("unexpected tag"));
        }
    }
    void directive(const CString& name, const ArgList& args, const CString&) override
    {
        if (_open) {
            _open->set(name, args, _checker, sink);
        } else if (name.equalsIgnoreCase("domain-macro")) {
            ArgList::Arg* first = args.first();
            ArgList::Arg* second = args.next(first);
            macros->define(first ? CString(first->value) : CString(), second ? CString(second->value) : CString());
        }
    }
    void endTag(const CString& name, const CString&) override
    {
        if (name.equalsIgnoreCase("domain"))
            _open = nullptr;
        else
            _vmta = nullptr;
    }

    static std::string lower(const StringDsc& s)
    {
        std::string out(s.pointer, size_t(s.length));
        for (char& c : out)
            c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return out;
    }

    Ptr<DomainMacroTable> macros;
    Ptr<QueueSettingsBuilder> current;
    std::map<std::string, Ptr<QueueSettingsBuilder>> vmtas;
    Ptr<TraceSink> sink;

private:
    Ptr<CfgChecker> _checker;
    Ptr<QueueSettingsObject> _open;
    Ptr<QueueSettingsBuilder> _vmta;
};

// The elements of a flat settings XML as (name, text) pairs.
class ElementRecorder : public XmlProcessor {
public:
    void beginElement(const CString& name, const char** attributes) override
    {
        if (attributes || _depth++ != 0)
            malformed = true;
        elements.emplace_back(std::string(name.pointer, size_t(name.length)), std::string());
    }
    void endElement(const CString& name) override
    {
        if (--_depth != 0 || elements.empty() || elements.back().first != std::string(name.pointer, size_t(name.length)))
            malformed = true;
    }
    void handleData(const StringDsc& text) override
    {
        if (_depth != 1)
            malformed = true;
        else
            elements.back().second.append(text.pointer, size_t(text.length));
    }

    // The text of the element, or "(absent)".
    std::string get(const std::string& name) const
    {
        for (const auto& e : elements) {
            if (e.first == name)
                return e.second;
        }
        return "(absent)";
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& e : elements)
            out.push_back(e.first);
        return out;
    }

    std::vector<std::pair<std::string, std::string>> elements;
    bool malformed = false;

private:
    int _depth = 0;
};
