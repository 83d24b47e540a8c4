// What a call throws, as kind and message: "CE <message>" for a
// ConfigurationException, "PE <message>" for a ParseException; "" when the
// call returns normally. Other exceptions pass through.
#pragma once

#include <string>

#include "lang/Exception.h"

template <class F>
std::string thrownText(F&& call)
{
    auto text = [](const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); };
    try {
        call();
    } catch (const ConfigurationException& e) {
        return "CE " + text(e.getMessage());
    } catch (const ParseException& e) {
        return "PE " + text(e.getMessage());
    }
    return "";
}
