/*
 * Checks how directives fill the email filter thread's configuration: the defaults, repeated
 * lines, and lines that must be refused without leaving a trace. Directives go in through apply,
 * and refusals come back from thrownText as a short prefix plus the message. For bad addresses the
 * expected text is obtained by running the address check itself, so these tests prove that its
 * message is passed on, not what it says.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ArgListFixture.h"
#include "config/EmailAddress.h"
#include "config/EmailFilterThreadConfig.h"
#include "lang/StringObject.h"
#include "support/ThrownText.h"

namespace {

using argfix::appendValues;
using argfix::str;

// Builds a fresh argument list for each line, so nothing carries over from an earlier directive.
void apply(EmailFilterThreadConfig& config, const char* name, std::initializer_list<const char*> values)
{
    ArgList args;
    appendValues(args, values);
    config.set(StringDsc(name), args);
}

// Copies the entries out in list order; each one is expected to be a StringObject.
std::vector<std::string> texts(const Ptr<LinkedList>& list)
{
    std::vector<std::string> result;
    for (int i = 0; i < list->size(); ++i)
        result.push_back(str(Ptr<StringObject>(list->get(i))->getString()));
    return result;
}

// What the address check itself says of text, as a configuration error.
std::string addressRefusal(const char* text)
{
    // Follows the same two steps as a directive: parsing first, then the domain check. The return
    // value "accepted" marks a text that neither step refused.
    try {
        EmailAddress address{StringDsc(text)};
        EmailAddress::checkValidDomain(address.getDomain());
    } catch (const EmailAddressException& e) {
        return "CE " + str(e.getMessage());
    }
    return "accepted";
}

TEST(EmailFilterThreadConfigTest, DefaultsAreEmptyAndNeverNull)
{
    Ptr<EmailFilterThreadConfig> config(new EmailFilterThreadConfig());
    EXPECT_FALSE(config->getDeliverEmail());
    EXPECT_EQ(config->getErrorAddresses()->size(), 0);
    EXPECT_EQ(config->getUnmatchedAddresses()->size(), 0);
    ASSERT_TRUE(config->getHeaderNames());
    ASSERT_TRUE(config->getReportFieldNames());
    // This one member starts as null, unlike the lists and name sets above, so code using it has
    // to test it first.
    EXPECT_FALSE(config->addressList);
}

TEST(EmailFilterThreadConfigTest, DirectivesInAnyCaseInOrderWithDuplicates)
{
    Ptr<EmailFilterThreadConfig> config(new EmailFilterThreadConfig());
    // Only the first argument is read; the second is ignored without an error.
    apply(*config, "deliver-email", {"yes", "ignored"});
    EXPECT_TRUE(config->getDeliverEmail());
    apply(*config, "DELIVER-EMAIL", {"no"});
    EXPECT_FALSE(config->getDeliverEmail());
    apply(*config, "forward-errors-to", {"a@example.com"});
    apply(*config, "Forward-Errors-To", {"b@example.com"});
    apply(*config, "forward-errors-to", {"a@example.com"});
    apply(*config, "FORWARD-UNMATCHED-TO", {"Postmaster@Example.COM"});
    // Addresses are appended per line. The repeated one is kept, and neither order nor spelling is
    // changed.
    EXPECT_EQ(texts(config->getErrorAddresses()),
              (std::vector<std::string>{"a@example.com", "b@example.com", "a@example.com"}));
    EXPECT_EQ(texts(config->getUnmatchedAddresses()), (std::vector<std::string>{"Postmaster@Example.COM"}));
}

TEST(EmailFilterThreadConfigTest, RefusedLinesChangeNothing)
{
    Ptr<EmailFilterThreadConfig> config(new EmailFilterThreadConfig());
    // Even with no arguments at all, the unknown name is what gets reported.
    ArgList none;
    EXPECT_EQ(thrownText([&] { config->set(SSTR("forward-to"), none); }), "PE unknown directive \"forward-to\"");
    EXPECT_EQ(thrownText([&] { apply(*config, "deliver-email", {"maybe"}); }), "PE boolean value missing");
    // An address error becomes a configuration error with its own message.
    std::string bad = thrownText([&] { apply(*config, "forward-errors-to", {"user@localhost"}); });
    EXPECT_EQ(addressRefusal("user@localhost"), bad);
    // Guards the comparison above: had the helper accepted the address, equal texts would prove
    // nothing about a refusal.
    EXPECT_NE("accepted", bad);
    // An empty text parses as an address, so it is the domain check that turns it down.
    EXPECT_EQ(addressRefusal(""), thrownText([&] { apply(*config, "forward-unmatched-to", {""}); }));
    EXPECT_FALSE(config->getDeliverEmail());
    EXPECT_EQ(config->getErrorAddresses()->size(), 0);
    EXPECT_EQ(config->getUnmatchedAddresses()->size(), 0);
}

}  // namespace

namespace {

TEST(EmailFilterThreadConfigTest, JmrpSenderDefaultsAndIsChecked)
{
    Ptr<EmailFilterThreadConfig> config(new EmailFilterThreadConfig());
    // The default holds until a jmrp-sender line replaces it.
    EXPECT_EQ(str(config->getJmrpSender()), "staff@hotmail.com");
    apply(*config, "JMRP-Sender", {"complaints@fbl.example.net"});
    EXPECT_EQ(str(config->getJmrpSender()), "complaints@fbl.example.net");
    EXPECT_EQ(thrownText([&] { apply(*config, "jmrp-sender", {"nobody@localhost"}); }),
              addressRefusal("nobody@localhost"));
    // The refused line keeps the last good value and does not fall back to the default.
    EXPECT_EQ(str(config->getJmrpSender()), "complaints@fbl.example.net");
}

}  // namespace
