/*
 * Feeds pattern-list text through the configuration reader and checks which virtual MTA the
 * finished list picks for a sender, a recipient and a set of headers. build() writes the text to a
 * file, lets the reader drive a builder and returns either a list or an error text; choose() turns
 * a lookup into a plain string, with "(null)" for no match. The last test calls the builder by
 * hand, so it can send events in orders and shapes of its own choosing.
 */
#include "config/PatternList.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/ConfigReaderFixture.h"

namespace {

// Copies by length, so the text need not end in a null character.
std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Keeps each reference as "kind=name" in the order of the calls, so a whole sequence can be
// compared at once.
class Refs : public CfgChecker {
public:
    void check(const CString& kind, const StringDsc& name) override { seen.push_back(str(kind) + "=" + str(name)); }
    std::vector<std::string> seen;
};

// Reads a configuration text whose only content is one pattern-list block,
// feeding every event to a builder.
struct Built {
    Ptr<PatternList> list;
    std::string error;  // the reader's message without its place prefix
    Ptr<Refs> refs{new Refs()};
};

// The list is assigned last inside the try block, so a failed read leaves it null and sets the
// error instead. Tests print the error when they expected a list, which shows why the text was
// refused.
Built build(const std::string& text)
{
    ConfigDir dir;
    std::string path = dir.write("config", text);
    Built result;
    Ptr<PatternList::Builder> builder(new PatternList::Builder(result.refs));
    try {
        ConfigurationParser::readConfigFile(CString(path.c_str()), Ptr<FileSystem>(new RealFileSystem()),
                                            builder, nullptr, 0);
        result.list = builder->getPatternList();
    } catch (const Exception& e) {
        std::string message = str(e.getMessage());
        // Cuts everything up to the path and the ": " after it, so the expected messages hold
        // wherever the file was written; the 2 is the length of that separator. A message that
        // does not contain the path is kept whole.
        size_t at = message.find(path + ": ");
        result.error = at == std::string::npos ? message : message.substr(at + path.size() + 2);
    }
    return result;
}

Ptr<StringMap> headers(const std::vector<std::pair<const char*, const char*>>& fields)
{
    Ptr<StringMap> map(new StringMap());
    for (const auto& [name, value] : fields) {
        // A repeated name adds to the list already stored, as with two X-Campaign fields, which
        // become one entry holding "no" and then "promo". A new list goes into the map while still
        // empty, and the value added below reaches it through the shared pointer.
        Ptr<LinkedList> values(map->get(name));
        if (!values) {
            values = new LinkedList();
            map->put(name, Ptr<Object>(values));
        }
        values->addLast(Ptr<Object>(StringObject::New(value)));
    }
    return map;
}

std::string choose(const Ptr<PatternList>& list, const char* from, const char* to,
                   const Ptr<StringMap>& fields = nullptr)
{
    Ptr<StringObject> name = list->getVirtualMta(from, to, fields);
    return name ? str(name->getString()) : "(null)";
}

TEST(PatternListTest, FirstMatchingRuleInLineOrderDecides)
{
    Built b = build(
        "<pattern-list Selection>\n"
        "  mail-from /xyz/ virtual-mta=a\n"
        "  rcpt-to /@VIP\\.example$/ virtual-mta=vip\n"
        "  header X-Campaign /^promo/ virtual-mta=bulk\n"
        "  * virtual-mta=b\n"
        "</pattern-list>\n");
    ASSERT_TRUE(b.list) << b.error;
    EXPECT_EQ("Selection", str(b.list->getName()));
    const struct {
        const char* from;
        const char* to;
        std::vector<std::pair<const char*, const char*>> fields;
        const char* expected;
    } cases[] = {
        {"joe@xyz.org", "ann@vip.example", {}, "a"},
        {"JOE@XYZ.ORG", "ann@b.example", {}, "a"},  // case-insensitive
        {"joe@y.org", "ann@vip.example", {}, "vip"},
        {"joe@y.org", "ann@vip.example.org", {}, "b"},  // $ keeps its meaning
        {"joe@y.org", "ann@b.example", {{"x-campaign", "Promo spring"}}, "bulk"},
        {"joe@y.org", "ann@b.example", {{"X-Campaign", "no"}, {"X-Campaign", "promo"}}, "bulk"},
        {"joe@y.org", "ann@b.example", {{"X-Campaign", "spring promo"}}, "b"},
        {"joe@y.org", "ann@b.example", {{"Subject", "promo"}}, "b"},
        {"", "ann@b.example", {}, "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.to);
        EXPECT_EQ(c.expected, choose(b.list, c.from, c.to, headers(c.fields)));
    }
    EXPECT_EQ("b", choose(b.list, "joe@y.org", "ann@b.example"));  // no header map at all
    // One call per rule, in line order, made while the text was read: the lookups above added
    // none.
    EXPECT_EQ((std::vector<std::string>{"vmtaOrPool=a", "vmtaOrPool=vip", "vmtaOrPool=bulk", "vmtaOrPool=b"}),
              b.refs->seen);
    EXPECT_TRUE(b.list->needsHeader("x-CAMPAIGN"));
    EXPECT_FALSE(b.list->needsHeader("Subject"));
}

TEST(PatternListTest, EmptyExpressionMatchesEverythingAndEmptyBlockNothing)
{
    Built b = build("<pattern-list p>\nmail-from // virtual-mta=any\n</pattern-list>\n");
    ASSERT_TRUE(b.list) << b.error;
    EXPECT_EQ("any", choose(b.list, "", "x@y.z"));
    Built empty = build("<pattern-list p>\n</pattern-list>\n");
    // An empty block is accepted and gives a list, only one that picks nothing.
    ASSERT_TRUE(empty.list) << empty.error;
    EXPECT_EQ("(null)", choose(empty.list, "a@b.c", "x@y.z"));
}

TEST(PatternListTest, SublistsNestAndFallBackOneLevelAtATime)
{
    Built b = build(
        "<pattern-list outer>\n"
        "  rcpt-to /example\\.com/\n"
        "  <pattern-list ignored-name>\n"
        "    mail-from /news/\n"
        "    <pattern-list>\n"
        "      header Precedence /bulk/ virtual-mta=deep\n"
        "    </pattern-list>\n"
        "    mail-from /alerts/ VIRTUAL-MTA=alerts\n"
        "  </pattern-list>\n"
        "  mail-from /news/ virtual-mta=news-fallback\n"
        "  * virtual-mta=default\n"
        "</pattern-list>\n");
    ASSERT_TRUE(b.list) << b.error;
    EXPECT_EQ("outer", str(b.list->getName()));
    Ptr<StringMap> bulk = headers({{"Precedence", "bulk"}});
    // example.com leads into the sublist, "news" into the innermost list, and the header matches
    // there.
    EXPECT_EQ("deep", choose(b.list, "news@a.b", "x@example.com", bulk));
    // The innermost list fails: back to the sublist, then to the outer list.
    EXPECT_EQ("news-fallback", choose(b.list, "news@a.b", "x@example.com"));
    EXPECT_EQ("alerts", choose(b.list, "alerts@a.b", "x@example.com"));
    EXPECT_EQ("default", choose(b.list, "other@a.b", "x@example.com"));
    // The recipient fails the rule that owns the sublist, so its inner rules are not tried even
    // though sender and header would fit.
    EXPECT_EQ("news-fallback", choose(b.list, "news@a.b", "x@example.org", bulk));
    // A header tested only deep inside is still collected.
    EXPECT_TRUE(b.list->needsHeader("precedence"));
}

TEST(PatternListTest, BlockErrors)
{
    const std::pair<const char*, const char*> cases[] = {
        {"<pattern-list>\n</pattern-list>\n", "Pattern list name missing"},
        {"<pattern-list p>\n<pattern-list>\n</pattern-list>\n</pattern-list>\n",
         "Sublist can't be defined without previous rule"},
        {"<pattern-list p>\n* virtual-mta=a\n<pattern-list>\n</pattern-list>\n</pattern-list>\n",
         "Sublist can't be defined if previous rule specifies virtual-mta"},
        {"<pattern-list p>\n<source 1.2.3.4>\n</source>\n</pattern-list>\n", "Invalid tag within pattern list"},
        {"<pattern-list p>\nrcpt-to /a/\n</pattern-list>\n", "Previous rule expects a sublist"},
        {"<pattern-list p>\nfrom /a/ virtual-mta=b\n</pattern-list>\n",
         "Unknown pattern list directive \"from\""},
        {"<pattern-list p>\nmail-from /a/ vmta=b\n</pattern-list>\n",
         "Unknown directive \"vmta\", expected 'virtual-mta'"},
        {"<pattern-list p>\nmail-from /a(/ virtual-mta=b\n</pattern-list>\n",
         "Invalid regular expression: missing closing parenthesis"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        Built b = build(text);
        EXPECT_FALSE(b.list);
        EXPECT_EQ(message, b.error);
    }
}

TEST(PatternListTest, BuilderEventsOutOfOrder)
{
    // Keeps the two exception types apart by the "Parse: " prefix; the bare text means
    // IllegalStateException and an empty string means nothing was thrown.
    auto message = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const IllegalStateException& e) {
            return str(e.getMessage());
        } catch (const ParseException& e) {
            return "Parse: " + str(e.getMessage());
        }
        return "";
    };
    Ptr<PatternList::Builder> builder(new PatternList::Builder(nullptr));
    ArgList none;
    EXPECT_FALSE(builder->isDone());
    EXPECT_EQ("directive invoked for PatternList before beginTag", message([&] { builder->directive("*", none, ""); }));
    EXPECT_EQ("getPatternList invoked before list was done", message([&] { builder->getPatternList(); }));
    builder->beginTag("Pattern-List", "p", "");
    ArgList noHeader;
    // A refused header rule leaves nothing behind: the next directive gets as far as its own
    // action instead of failing over a missing sublist.
    EXPECT_EQ("Parse: Header name missing", message([&] { builder->directive("header", noHeader, ""); }));
    // The action position holds a value without a name.
    ArgList positional;
    positional.append(StringDsc(), "a");
    EXPECT_EQ("Parse: Unknown directive \"\", expected 'virtual-mta'",
              message([&] { builder->directive("*", positional, ""); }));
    // That rule waits for a sublist: any further directive is refused.
    EXPECT_EQ("Parse: Previous rule expects a sublist", message([&] { builder->directive("*", none, ""); }));
    ArgList action;
    action.append("virtual-mta", "a");
    action.append("extra", "ignored");
    // A second builder is needed, as the first one is stuck with a rule that has no action.
    PatternList::Builder fresh(nullptr);
    fresh.beginTag("pattern-list", "q", "");
    fresh.directive("*", action, "");
    fresh.endTag("pattern-list", "");
    EXPECT_TRUE(fresh.isDone());
    EXPECT_EQ("a", choose(fresh.getPatternList(), "", ""));
    EXPECT_EQ("beginTag invoked for done PatternList", message([&] { fresh.beginTag("pattern-list", "x", ""); }));
    EXPECT_EQ("directive invoked for done PatternList", message([&] { fresh.directive("*", action, ""); }));
    EXPECT_EQ("endTag invoked for done PatternList", message([&] { fresh.endTag("pattern-list", ""); }));
    EXPECT_EQ("Parse: Invalid regular expression: missing closing parenthesis",
              message([] { mkPattern("(x"); }));
}

}  // namespace
