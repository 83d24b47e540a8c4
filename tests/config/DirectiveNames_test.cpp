// The names each block class lists are the names its set dispatches on: each
// one reaches a handler, and a name the block does not know is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/AccountingFileConfig.h"
#include "config/DKIMOptions.h"
#include "config/EmailFilterThreadConfig.h"
#include "config/FileSystem.h"
#include "config/FilterAddressList.h"
#include "config/KvssConfig.h"
#include "config/PatternList.h"
#include "config/QueueSettings.h"
#include "config/ResourceLender.h"
#include "config/RewriteList.h"
#include "config/SmtpPatternList.h"
#include "config/SmtpUser.h"
#include "config/SourceSettings.h"
#include "config/VirtualMta.h"
#include "config/VuRevirirerConfig.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Passes the length along because a `string_view` need not end in a zero.
String text(std::string_view s) { return String(StringDsc(s.data(), static_cast<int32_t>(s.size()))); }

// One line of a block, given to a fresh block: name and the arguments
// "1" (pattern lists: virtual-mta=v, so that no rule waits for a sublist).
using Apply = std::function<void(const String& name, const ArgList& args)>;

// One row of the table: a block's listed names together with a way to give it a single directive.
struct Block {
    const char* scope;
    // The views do not own their characters, so the text behind them must outlive the row.
    std::vector<std::string_view> names;
    Apply set;
    // Chooses the arguments built in `outcome`. Rows that leave it out get the plain "1".
    bool namedTarget = false;
};

// Builds the table of blocks under test. The functions in it run after this one has returned, so
// they capture `files`, `acctFile` and `value` by copy; captured by reference, these would be gone
// by then.
std::vector<Block> blocks()
{
    Ptr<FileSystem> files(new RealFileSystem());
    std::string acctFile = ::testing::TempDir() + "directive-names.csv";
    // For the blocks whose `set` takes a single value instead of the argument list. It reads the
    // first argument, so the list must not be empty.
    auto value = [](const ArgList& args) { return StringDsc(args.first()->value); };
    return {
        {"domain", QueueSettings::directiveNames(),
         [](const String& n, const ArgList& a) { QueueSettings().set(n, a, nullptr, nullptr); }},
        {"source", SourceSettings::directiveNames(),
         [value](const String& n, const ArgList& a) { SourceSettings().set(n, value(a), nullptr, nullptr); }},
        {"virtual-mta", VirtualMta::directiveNames(),
         [files](const String& n, const ArgList& a) {
             List<IpAddrItem> local(true, true);
             // The temporary `Ptr` keeps the object alive until the end of the statement, thus
             // through the whole call of `set`.
             Ptr<VirtualMta>(new VirtualMta(SSTR("v")))->set(n, a, local, nullptr, files);
         }},
        {"gm-imprinter", VuRevirirerConfig::directiveNames(),
         [value](const String& n, const ArgList& a) {
             Ptr<VuRevirirerConfig>(new VuRevirirerConfig())->set(n, value(a), nullptr);
         }},
        {"kvss", KvssConfig::directiveNames(),
         [](const String& n, const ArgList& a) { Ptr<KvssConfig>(new KvssConfig())->set(n, a.first()->value); }},
        {"rewrite-list", RewriteList::directiveNames(),
         [](const String& n, const ArgList& a) { Ptr<RewriteList>(new RewriteList(SSTR("r")))->set(n, a, nullptr); }},
        {"source-group", SourceGroup::directiveNames(),
         [value](const String& n, const ArgList& a) { SourceGroup().set(n, value(a)); }},
        {"smtp-pattern-list", SmtpPatternList::directiveNames(),
         [](const String& n, const ArgList& a) { Ptr<SmtpPatternList>(new SmtpPatternList(SSTR("s")))->set(n, a); }},
        {"pattern-list", PatternList::Builder::directiveNames(),
         [](const String& n, const ArgList& a) {
             PatternList::Builder builder(nullptr);
             // Opens a pattern list first, so that the directive is given inside one.
             builder.beginTag(SSTR("pattern-list"), SSTR("p"), SSTR(""));
             builder.directive(n, a, SSTR(""));
         },
         true},
        {"address-list", FilterAddressList::directiveNames(),
         [](const String& n, const ArgList& a) { Ptr<FilterAddressList>(new FilterAddressList())->set(n, a); }},
        {"bounce-processor", EmailFilterThreadConfig::directiveNames(),
         [](const String& n, const ArgList& a) {
             Ptr<EmailFilterThreadConfig>(new EmailFilterThreadConfig())->set(n, a);
         }},
        {"acct-file", AccountingFileConfig::directiveNames(),
         [files, acctFile](const String& n, const ArgList& a) {
             // The path comes from the lambda's own copy of the string, which stays valid for the
             // call.
             Ptr<AccountingFileConfig>(new AccountingFileConfig(files->newFile(StringDsc(acctFile.c_str()))))
                 ->set(n, a, files);
         }},
        {"dkim options", DKIMOptions::directiveNames(),
         [value](const String& n, const ArgList& a) { DKIMOptions().set(n, value(a)); }},
    };
}

// What the line throws, "" when it is taken.
std::string outcome(const Block& block, std::string_view name)
{
    ArgList args;
    if (block.namedTarget)
        args.append(SSTR("virtual-mta"), SSTR("v"));
    else
        args.append(StringDsc(), SSTR("1"));
    try {
        block.set(text(name), args);
    } catch (const Exception& e) {
        // Copies the message out, since the exception ends with this handler.
        return str(e.getMessage());
    }
    return "";
}

// Each block's own refusal of a name: "unknown directive", "Unknown kvss
// directive \"x\"", "Unknown pattern list directive \"x\"" and so on.
bool refusedAsUnknown(const std::string& message)
{
    std::string lower(message);
    // Taking the character as `unsigned char` matters: `std::tolower` is undefined for negative
    // values other than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    return lower.rfind("unknown", 0) == 0 && lower.find("directive") != std::string::npos;
}

TEST(DirectiveNamesTest, EveryListedNameReachesItsHandlerAndNoOther)
{
    // Faults are gathered and reported together at the end, so one run shows the problems of all
    // blocks instead of stopping at the first.
    std::vector<std::string> faults;
    for (const Block& block : blocks()) {
        std::string scope = std::string(block.scope) + ": ";
        // Without this, an empty list would pass unnoticed, as the loop over the names would have
        // nothing to check.
        if (block.names.empty())
            faults.push_back(scope + "no names");
        // The second stranger carries the dkim- prefix because the domain block hands such names
        // to its signing options; a wrong one must be refused on that path too.
        for (const char* stranger : {"no-such-directive", "dkim-no-such-option"}) {
            if (!refusedAsUnknown(outcome(block, stranger)))
                faults.push_back(scope + stranger + " not refused as unknown: \"" + outcome(block, stranger) + "\"");
        }
        std::set<std::string_view> seen;
        for (std::string_view name : block.names) {
            std::string shown = scope + std::string(name);
            // `insert` reports false when the name is already in the set, that is, on its second
            // appearance.
            if (!seen.insert(name).second)
                faults.push_back(shown + " listed twice");
            if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return std::isupper(c); }))
                faults.push_back(shown + " not lower case");
            std::string thrown = outcome(block, name);
            if (refusedAsUnknown(thrown))
                faults.push_back(shown + " refused as unknown: \"" + thrown + "\"");
        }
    }
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

TEST(DirectiveNamesTest, DomainNamesIncludeThoseHandedToTheSigningOptions)
{
    std::vector<std::string_view> listed = QueueSettings::directiveNames();
    std::set<std::string_view> domain(listed.begin(), listed.end());
    for (std::string_view name : DKIMOptions::directiveNames())
        EXPECT_TRUE(domain.count(name)) << name << " not listed for the domain block";

    // Reached through the domain block, not only listed.
    QueueSettings settings;
    // The table above discards its block after each call. Here `settings` is kept, so the stored
    // value can be read back, which shows that the mixed-case name got through to `dkimOptions`.
    ArgList args;
    args.append(StringDsc(), SSTR("rsa-sha256"));
    settings.set(SSTR("DKIM-Algorithm"), args, nullptr, nullptr);
    EXPECT_EQ(DKIMOptions::RSA_SHA256, settings.dkimOptions.algorithm.value);
}

// An smtp-user block ignores names it does not know; each of its names
// stores its value.
TEST(DirectiveNamesTest, EverySmtpUserNameStoresItsValue)
{
    std::vector<std::string_view> names = SmtpUser::directiveNames();
    // Keeps the loop below from passing without having checked anything.
    ASSERT_FALSE(names.empty());
    for (std::string_view name : names) {
        // A new user for each name, with "old" in both places, so a "new" left by an earlier name
        // cannot satisfy the check.
        SmtpUser user(SSTR("old"), SSTR("old"));
        user.set(text(name), SSTR("new"), nullptr);
        // Accepts the value in either field; it does not tie a given name to one of them.
        EXPECT_TRUE(str(user.getPassword()) == "new" || str(user.getSource()) == "new") << name;
    }
    // As an unknown name raises no error here, the proof that it was ignored is that both fields
    // still read "old".
    SmtpUser user(SSTR("old"), SSTR("old"));
    user.set(SSTR("no-such-directive"), SSTR("new"), nullptr);
    EXPECT_EQ("old", str(user.getPassword()));
    EXPECT_EQ("old", str(user.getSource()));
}

}  // namespace
