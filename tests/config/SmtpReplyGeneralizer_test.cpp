#include "config/SmtpReplyGeneralizer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string generalized(const char* text)
{
    String s(text);
    SmtpReplyGeneralizer::replaceEmailAddress(s);
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

TEST(SmtpReplyGeneralizerTest, ReplacesTheWordOfTheFirstAddress)
{
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"550 5.1.1 <john.doe@example.com>... User unknown", "550 5.1.1 ...@...... User unknown"},
        {"550 5.1.1 <john@example.com>: Recipient address rejected",
         "550 5.1.1 ...@... Recipient address rejected"},
        {"550 No such user here", "550 No such user here"},
        {"", ""},
        {"550 unknown user john@example.com", "550 unknown user ...@..."},
        {"550 a@b.com and c@d.com unknown", "550 ...@... and c@d.com unknown"},
        // Two dots end the word even right after the "@".
        {"550 x@..y z", "550 ...@.....y z"},
        {"550 x@a.b..", "550 ...@....."},
        // A single dot at the end belongs to the word.
        {"550 user x@a.b.", "550 user ...@..."},
        // A tab is no word boundary; only a blank is.
        {"550\tx@a.b\tfoo bar", "...@... bar"},
        // No blank before the "@": the word starts at the beginning.
        {"5.1.1;x@y.z rest", "...@... rest"},
        {"@host rest", "...@... rest"},
        {" @", " ...@..."},
        {"550 @", "550 ...@..."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(generalized(c.text), c.expected) << c.text;
}

}  // namespace
