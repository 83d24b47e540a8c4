// Small helpers of the command tests: texts, argument lists and the result
// of one handler call.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "control/CommandThread.h"

namespace cmdtest {

inline std::string str(const StringDsc& s) { return std::string(s.pointer, size_t(s.length)); }

inline std::unique_ptr<ArgList> argsOf(std::initializer_list<std::pair<const char*, const char*>> pairs)
{
    std::unique_ptr<ArgList> list(new ArgList());
    for (const auto& p : pairs)
        list->append(StringDsc(p.first), StringDsc(p.second));
    return list;
}

// The text of the CommandException that f throws; "" when it returns.
template <class F>
std::string failureOf(F f)
{
    try {
        f();
    } catch (const CommandException& e) {
        return str(e.getMessage());
    }
    return "";
}

// The message of the handler ("null" for none), or "fail:" and its failure
// text.
inline std::string runHandler(CommandThread& thread, Ptr<StringObject> (CommandThread::*handler)(const ArgList&),
                              std::initializer_list<std::pair<const char*, const char*>> pairs)
{
    std::unique_ptr<ArgList> args = argsOf(pairs);
    try {
        Ptr<StringObject> text = (thread.*handler)(*args);
        return text ? str(text->getString()) : "null";
    } catch (const CommandException& e) {
        return "fail:" + str(e.getMessage());
    }
}

}  // namespace cmdtest
