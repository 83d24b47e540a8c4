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

// Any sequence of name and value pairs (as C texts) as an argument list.
template <class Pairs>
std::unique_ptr<ArgList> argsOf(const Pairs& pairs)
{
    std::unique_ptr<ArgList> list(new ArgList());
    for (const auto& p : pairs)
        list->append(StringDsc(p.first), StringDsc(p.second));
    return list;
}

inline std::unique_ptr<ArgList> argsOf(std::initializer_list<std::pair<const char*, const char*>> pairs)
{
    return argsOf<std::initializer_list<std::pair<const char*, const char*>>>(pairs);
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
                              const ArgList& args)
{
    try {
        Ptr<StringObject> text = (thread.*handler)(args);
        return text ? str(text->getString()) : "null";
    } catch (const CommandException& e) {
        return "fail:" + str(e.getMessage());
    }
}

inline std::string runHandler(CommandThread& thread, Ptr<StringObject> (CommandThread::*handler)(const ArgList&),
                              std::initializer_list<std::pair<const char*, const char*>> pairs)
{
    return runHandler(thread, handler, *argsOf(pairs));
}

}  // namespace cmdtest
