/*
 * Checks how OvConfig reads the passwd, mailboxes and aliases files, by writing small ones to a
 * temporary directory and comparing the result with exact texts. The fixture hands one file
 * system, one warning sink and one reference checker to the read calls through a shared context,
 * so a test can look at settings, warnings and recorded references afterwards. thrownText turns an
 * exception into a string, with CE or PE in front for configuration and parse errors, and gives an
 * empty string when nothing was thrown. Address lookups need the alias table finished first. The
 * last test drives AliasTable directly, without files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "config/OvConfig.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"
#include "support/ThrownText.h"
#include "util/LinkedList.h"

namespace {

// Copies by the stored length, so the text need not end with a zero byte.
std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// A reader that gives its lines and then fails, or fails to open at all.
class FailingFileSystem : public RealFileSystem {
public:
    // Serves the given lines in order and throws on the call after the last one. It never returns
    // false, so a caller can't reach a normal end of file. The close counter is static because the
    // config code owns the readers and a test never holds one.
    class Reader : public LineReader {
    public:
        explicit Reader(std::vector<std::string> lines) : _lines(std::move(lines)) {}
        bool readLine(String& line) override
        {
            // Tested before the index is used: with one line the first call delivers it and the
            // second throws, with no lines the first call already throws.
            if (_next == _lines.size())
                throw IOException(SSTR("disk on fire"));
            line = _lines[_next++].c_str();
            return true;
        }
        // Counts calls, not readers, so closing one reader twice would also upset an exact
        // comparison.
        void close() override { ++closed; }
        static int closed;

    private:
        std::vector<std::string> _lines;
        size_t _next = 0;
    };

    using RealFileSystem::newFile;
    // Every successful open copies the lines into a new reader, which therefore starts again at
    // the first line. When the open fails no reader exists, and the close counter stays as it was.
    Ptr<LineReader> newLineReader(const CString&) override
    {
        if (failOpen)
            throw IOException(SSTR("permission denied"));
        return Ptr<LineReader>(new Reader(lines));
    }

    bool failOpen = false;
    std::vector<std::string> lines;
};
int FailingFileSystem::Reader::closed = 0;

class SideFilesTest : public ::testing::Test {
protected:
    SideFilesTest()
        : files(new RealFileSystem()),
          config(new OvConfig(StringDsc(dir.root.c_str()), files)),
          sink(new CollectingSink()),
          checker(new ReferenceChecker()),
          sources(new StringMap())
    {
        // readUserFile takes its file system, sink and checker from this context, not from the
        // config object. A test that swaps the file system has to change it here.
        context.fileSystem = files;
        context.traceSink = sink;
        context.checker = checker;
        // Ties the kind "source" to the sources map. Names recorded while reading are compared
        // with the map when check() runs, so a test can add a source after the file was read.
        checker->registerKind("source", new StringKeyChecker(sources, "source"));
    }

    // Writes the file into the directory that the config has as its root, where readUserFile looks
    // for it.
    std::string passwd(const std::string& content) { return dir.write("passwd", content); }
    // Lookups need a finished table; example.com is the local domain.
    void finishAliases()
    {
        config->addLocalDomain(SSTR("example.com"));
        // The local domains are handed over here, so the domain has to be added before this call.
        config->aliasTable().finishTable(SSTR("example.com"), Ptr<StringSet const>(config->localDomains()));
    }
    // The warnings other than the one on the file's permissions.
    std::vector<std::string> warnings() const
    {
        // Whether the permission warning appears depends on who runs the test and on the file's
        // mode and owner. Dropping it lets the tests compare the remaining warnings exactly.
        std::vector<std::string> lines;
        for (const std::string& line : sink->lines) {
            if (line.find(" is readable by others") == std::string::npos)
                lines.push_back(line);
        }
        return lines;
    }
    std::string readUsers()
    {
        return thrownText([&] { config->readUserFile(context); });
    }
    std::string verify()
    {
        // Checks the references recorded up to now and can be called again: the same record that
        // failed before passes once its source exists.
        return thrownText([&] { checker->check(); });
    }
    std::vector<std::string> mailboxes() const
    {
        std::vector<std::string> names;
        for (Ptr<Iterator<String>> it = config->getMailboxes()->iterator(); it->hasNext();)
            names.push_back(str(it->next()));
        // Sorted so that the comparison doesn't depend on the order in which the iterator yields
        // the names.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Has to stay ahead of config: members are built in the order of declaration, and config's
    // initializer reads dir.root. The same goes for files, which config also receives.
    ConfigDir dir;
    Ptr<FileSystem> files;
    Ptr<OvConfig> config;
    Ptr<CollectingSink> sink;
    Ptr<ReferenceChecker> checker;
    Ptr<StringMap> sources;
    OvConfig::ReadContext context;
};

}  // namespace

TEST(DeleteCommentsTest, CutsAtFirstNumberSignOutsideQuotes)
{
    // The cut keeps the blank before the number sign, as in "a: b ". Quotes count only up to the
    // cut: in the line ending in # "open the quote belongs to the comment, so nothing is
    // unbalanced.
    struct Case {
        const char* line;
        const char* result;  // null: "unbalanced quotes"
    } const cases[] = {
        {"a: b # c", "a: b "},
        {"no comment", "no comment"},
        {"", ""},
        {"# whole line", ""},
        {"\"x#y\" b # c", "\"x#y\" b "},
        {"a: \"b#c\"#d", "a: \"b#c\""},
        {"a: \"open", nullptr},
        {"a: b\"", nullptr},
        {"a: b # \"open", "a: b "},
        {"\"\"#", "\"\""},
    };
    for (const Case& c : cases) {
        String line(c.line);
        // The string is shortened in place, so the result is read from line itself. After an
        // exception its content is not looked at.
        std::string thrown = thrownText([&] { OvConfig::deleteComments(line); });
        if (c.result) {
            EXPECT_EQ("", thrown) << c.line;
            EXPECT_EQ(c.result, str(line)) << c.line;
        } else {
            EXPECT_EQ("PE unbalanced quotes", thrown) << c.line;
        }
    }
}

// A missing passwd is a normal state, unlike a missing mailboxes or aliases file, which has to
// fail with the open error.
TEST_F(SideFilesTest, NoUsersFileIsNoUsersAndNoWarning)
{
    EXPECT_EQ("", readUsers());
    EXPECT_TRUE(sink->lines.empty());
    EXPECT_EQ(0, config->getSmtpUsers()->size());
}

TEST_F(SideFilesTest, UsersFileFillsUserMapAndRecordsSources)
{
    // Alice's fourth field is accepted and dropped. Bob's line ends right after the second colon,
    // which gives him an empty source.
    std::string path = passwd("alice:s3cret:relay:ignored\nBob:pw2:\n");
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ("", readUsers());
    // The warning on the deprecated file comes once for the file, not once per user.
    EXPECT_EQ(std::vector<std::string>{"WARNING: " + path + " file deprecated; use <smtp-user> entries instead."},
              warnings());

    // The user is found although the case differs: the file has "alice" and "Bob", the lookups use
    // "ALICE" and "bob".
    Ptr<SmtpUser> alice = config->getSmtpUser("ALICE");
    ASSERT_TRUE(alice);
    EXPECT_EQ("s3cret", str(alice->getPassword()));
    EXPECT_EQ("relay", str(alice->getSource()));
    Ptr<SmtpUser> bob = config->getSmtpUser("bob");
    ASSERT_TRUE(bob);
    EXPECT_EQ("", str(bob->getSource()));

    // Only alice's source was recorded, with her line as the place.
    EXPECT_EQ("CE Error in line 1 of " + path + ": no such source \"relay\" defined", verify());
    sources->put("relay", StringObject::New("relay"));
    EXPECT_EQ("", verify());
}

TEST_F(SideFilesTest, UsersFileErrorsNameTheLine)
{
    struct Case {
        const char* content;
        const char* tail;  // after "<kind> ... of <path>"
        // Null selects the duplicate message, which has its own wording; the tail is then not
        // used.
        const char* head;
    } const cases[] = {
        {"alice:pw", ": missing ':' after password", "Syntax error in line 1 of "},
        {":pw:src", "", "Invalid username in line 1 of "},
        {"alice:pw:\n\nbob:x:", ": missing ':' after username", "Syntax error in line 2 of "},
        {"nocolon", ": missing ':' after username", "Syntax error in line 1 of "},
        {"alice:pw:\nALICE:pw:", " of ", nullptr},
    };
    for (const Case& c : cases) {
        // A new directory and config for each case, because alice appears in several of them and
        // would otherwise be refused as a duplicate.
        ConfigDir d;
        std::string path = d.write("passwd", c.content);
        Ptr<OvConfig> fresh(new OvConfig(StringDsc(d.root.c_str()), files));
        std::string thrown = thrownText([&] { fresh->readUserFile(context); });
        if (c.head)
            EXPECT_EQ(std::string("CE ") + c.head + path + c.tail, thrown) << c.content;
        else
            EXPECT_EQ("CE Duplicate entry for username \"ALICE\" in line 2 of " + path, thrown);
    }
}

// The names from both origins share one map that ignores case, so "Admin" from the file collides
// with "admin". The message has the spelling of the file.
TEST_F(SideFilesTest, UsersFileRefusesUserOfSmtpUserBlock)
{
    std::string path = passwd("first:a:\nAdmin:b:\n");
    config->addSmtpUser("admin", Ptr<SmtpUser>(new SmtpUser("c", "")));
    EXPECT_EQ("CE Duplicate entry for username \"Admin\" in line 2 of " + path, readUsers());
}

TEST_F(SideFilesTest, EmptyPasswordWarnsWithoutShowingPasswords)
{
    std::string path = passwd("nopass::\nalice:TopSecret9:\n");
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ("", readUsers());
    // The first of the two is the warning on the deprecated file, hence the index 1 below.
    ASSERT_EQ(2u, warnings().size());
    EXPECT_EQ("WARNING: user \"nopass\" in line 1 of " + path + " has an empty password and can never log in",
              warnings()[1]);
    // Goes through the unfiltered lines, so the permission warning is searched for the password
    // too.
    for (const std::string& line : sink->lines)
        EXPECT_EQ(std::string::npos, line.find("TopSecret9")) << line;
}

TEST_F(SideFilesTest, UsersFileReadableByOthersWarns)
{
    // Only root may give a file to root or to a foreign group, which the cases below do with
    // chown.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own the file";
    std::string path = passwd("alice:pw:\n");
    const std::string warning = "WARNING: " + path + " is readable by others than root and the group orvn";
    // A read bit for others always warns. A group read bit warns only when the group is a foreign
    // one: 0640 passes with gid 0 and warns with gid 54321, while 0600 passes with gid 54321
    // because the group has no access.
    struct Case {
        mode_t mode;
        gid_t group;
        bool warns;
    } const cases[] = {
        {0600, 0, false}, {0640, 0, false}, {0644, 0, true}, {0604, 0, true}, {0640, 54321, true}, {0600, 54321, false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, ::chown(path.c_str(), 0, c.group));
        ASSERT_EQ(0, ::chmod(path.c_str(), c.mode));
        // Reading alice twice into one config would be a duplicate, so each mode gets a new one.
        // The sink is shared by all cases and must be emptied as well.
        Ptr<OvConfig> fresh(new OvConfig(StringDsc(dir.root.c_str()), files));
        sink->lines.clear();
        EXPECT_EQ("", thrownText([&] { fresh->readUserFile(context); }));
        // Searches for the exact line, since the warning on the deprecated file is in the sink
        // too.
        bool warned = std::find(sink->lines.begin(), sink->lines.end(), warning) != sink->lines.end();
        EXPECT_EQ(c.warns, warned) << std::oct << c.mode << " gid " << std::dec << c.group;
    }
    // Owned by someone else than root.
    ASSERT_EQ(0, ::chown(path.c_str(), 54321, 0));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
    // Mode 0600 is not enough when the owner isn't root. The check is called directly, with a null
    // sink and only its return value used, because RealFileSystem refuses to open a file that
    // belongs to another user.
    EXPECT_TRUE(OvConfig::warnIfReadableByOthers(files->newFile(StringDsc(path.c_str())), Ptr<TraceSink>()));
}

TEST_F(SideFilesTest, ReadErrorsBecomeConfigurationErrorsAndCloseTheReader)
{
    Ptr<FailingFileSystem> failing(new FailingFileSystem());
    const std::string path = dir.root + "/passwd";
    // Only readUserFile goes through the context; the two other read methods get the failing file
    // system as an argument.
    context.fileSystem = failing;

    failing->failOpen = true;
    // No passwd was written in this test, so this error can come only from an open that is tried
    // without a file on disk. An open error is passed on with its own text and no path added.
    EXPECT_EQ("CE permission denied", readUsers());
    EXPECT_EQ("CE permission denied", thrownText([&] { config->readMailboxesFile(failing, "/x/mailboxes"); }));
    EXPECT_EQ("CE permission denied", thrownText([&] { config->readAliasesFile(failing, "/x/aliases"); }));

    failing->failOpen = false;
    failing->lines = {"alice:pw:"};
    // The counter is static and would keep a count from earlier, so it starts at zero right before
    // the reads that are counted.
    FailingFileSystem::Reader::closed = 0;
    // The first line parses and the second read throws. Unlike an open error, a read error gets
    // the path in front.
    EXPECT_EQ("CE Error reading file " + path + ": disk on fire", readUsers());
    EXPECT_EQ("CE Error reading file /x/mailboxes: disk on fire",
              thrownText([&] { config->readMailboxesFile(failing, "/x/mailboxes"); }));
    // A well-formed alias entry, so that the read failure is what gets reported.
    failing->lines = {"a: b@example.com"};
    EXPECT_EQ("CE Error reading file /x/aliases: disk on fire",
              thrownText([&] { config->readAliasesFile(failing, "/x/aliases"); }));
    // A syntax error closes the reader too.
    failing->lines = {"broken"};
    // A new config, because the failed read above had already taken in alice's line.
    Ptr<OvConfig> fresh(new OvConfig(StringDsc(dir.root.c_str()), files));
    // The text doesn't matter here, only that reading stopped with an exception while the reader
    // was open.
    EXPECT_NE("", thrownText([&] { fresh->readUserFile(context); }));
    // One close for each of the passwd, mailboxes and aliases reads that failed midway, and one
    // for the syntax error.
    EXPECT_EQ(4, FailingFileSystem::Reader::closed);
}

// The name must start in the first column: "  indented" yields nothing. It ends at a blank or
// number sign, so "carol#x" gives carol, and the second alice adds no entry.
TEST_F(SideFilesTest, MailboxesFileTakesFirstWordOfEachLine)
{
    std::string path = dir.write("mailboxes", "alice\n# comment\n  indented\nbob more words\ncarol#x\nalice\n\n");
    EXPECT_FALSE(config->hasMailboxList());
    config->readMailboxesFile(files, CString(path.c_str()));
    EXPECT_TRUE(config->hasMailboxList());
    EXPECT_EQ((std::vector<std::string>{"alice", "bob", "carol"}), mailboxes());
    // Needed before isValidLocal, which looks at the aliases as well as the mailboxes.
    finishAliases();
    EXPECT_TRUE(config->isValidLocal(EmailAddress("Bob@example.com")));
    EXPECT_FALSE(config->isValidLocal(EmailAddress("indented@example.com")));
}

// An empty list differs from no list. Once the file was read, hasMailboxList is true even with no
// names, and a local address is then valid only through an alias.
TEST_F(SideFilesTest, EmptyMailboxesFileLeavesOnlyAliasesValid)
{
    std::string path = dir.write("mailboxes", "");
    std::string aliases = dir.write("aliases", "info: alice@example.com\n");
    config->readMailboxesFile(files, CString(path.c_str()));
    config->readAliasesFile(files, CString(aliases.c_str()));
    finishAliases();
    EXPECT_TRUE(config->hasMailboxList());
    EXPECT_TRUE(mailboxes().empty());
    EXPECT_TRUE(config->isValidLocal(EmailAddress("info@example.com")));
    // Being the target of the info alias doesn't make alice a valid local address.
    EXPECT_FALSE(config->isValidLocal(EmailAddress("alice@example.com")));
}

TEST_F(SideFilesTest, MissingSideFileFailsWithTheOpenError)
{
    const std::string path = dir.root + "/absent";
    std::string expected;
    // The text of the open error is taken from a direct open of the same path, so the test need
    // not spell out what the system reports.
    try {
        RealFileSystem().newLineReader(CString(path.c_str()));
    } catch (const IOException& e) {
        expected = "CE " + str(e.toString());
    }
    // Without this check an open that succeeded would leave expected empty, and the comparisons
    // below would then accept a read that throws nothing.
    ASSERT_NE("", expected);
    EXPECT_EQ(expected, thrownText([&] { config->readMailboxesFile(files, CString(path.c_str())); }));
    EXPECT_EQ(expected, thrownText([&] { config->readAliasesFile(files, CString(path.c_str())); }));
    // A read that fails at the open must not switch on the mailbox list, or every mailbox would
    // turn invalid.
    EXPECT_FALSE(config->hasMailboxList());
}

TEST_F(SideFilesTest, AliasesFileJoinsContinuationLines)
{
    std::string path = dir.write("aliases",
                                 "# team aliases\n"
                                 "team: a@example.com,\n"
                                 "  b@example.com,   # second\n"
                                 "\n"
                                 "\tc@example.com\n"
                                 "owner: \"x#y\"@example.com # quoted\n");
    config->readAliasesFile(files, CString(path.c_str()));
    EXPECT_TRUE(config->getAliasTable().hasAlias("TEAM"));
    EXPECT_EQ("team = a@example.com, b@example.com, c@example.com\n"
              "owner = \"x#y\"@example.com\n",
              str(config->getAliasTable().dbgToString()));
}

TEST_F(SideFilesTest, AliasesFileErrorsNameEntryFirstLineAndFile)
{
    std::string first = dir.write("a1", "postmaster: root\nlist: a@example.com,\n  b@example.com,\n  c/d\n");
    EXPECT_EQ("CE file delivery not supported (around line 2 of file " + first + ")",
              thrownText([&] { config->readAliasesFile(files, CString(first.c_str())); }));

    Ptr<OvConfig> fresh(new OvConfig(StringDsc(dir.root.c_str()), files));
    std::string one = dir.write("b1", "sales: a@example.com\n");
    std::string two = dir.write("b2", "# x\n\nSales: b@example.com\n");
    fresh->readAliasesFile(files, CString(one.c_str()));
    EXPECT_EQ("CE alias for \"Sales\" already defined (around line 3 of file " + two + ")",
              thrownText([&] { fresh->readAliasesFile(files, CString(two.c_str())); }));

}

// Every line that is no alias entry is refused with the aliases file's name
// and the entry's line, the address checks of mail from outside included.
TEST_F(SideFilesTest, AliasesFileRefusesBadLinesWithFileAndLine)
{
    // One character more than the 63 that a domain element may have.
    const std::string longLabel(64, 'l');
    struct Case {
        // The literal with \x01 is split in two because a hex escape takes as many hex digits as
        // follow, and the b after it would be read as one.
        std::string content;
        std::string error;  // before " (around line N of file F)"
        int line;
    } const cases[] = {
        {"ok: a@example.com\nbad: \"open\n", "PE unbalanced quotes", 2},
        {"ok: a@example.com\n\n  , b@example.com, \"x\n", "PE unbalanced quotes", 3},
        {"x: a@bad..domain\n", "CE Error in \"bad..domain\": two dots with no domain element in between", 1},
        {"# x\nx: \"| id\"\n", "CE unable to parse \"\"|\": unbalanced quotes", 2},
        {"x: a\x01" "b@dst.test\n", "CE invalid character (0x01) in alias entry", 1},
        {"ok: b\nx: a@dst.test,\n  c\rd@dst.test\n", "CE invalid character (0x0D) in alias entry", 2},
        {"x\x7f: a@dst.test\n", "CE invalid character (0x7F) in alias entry", 1},
        {"x: a@" + longLabel + ".test\n",
         "CE Error in \"" + longLabel + ".test\": domain element longer than 63 characters", 1},
        {"x: |/bin/id\n", "CE file delivery not supported", 1},
        {"x y\n", "CE syntax error", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Several cases define "ok" or "x" again, so each starts with an empty alias table.
        Ptr<OvConfig> fresh(new OvConfig(StringDsc(dir.root.c_str()), files));
        const std::string path = dir.write("bad" + std::to_string(n++), c.content);
        EXPECT_EQ(c.error + " (around line " + std::to_string(c.line) + " of file " + path + ")",
                  thrownText([&] { fresh->readAliasesFile(files, CString(path.c_str())); }))
            << c.content;
        // A refused entry must leave no alias behind, not even with the targets that were good.
        EXPECT_FALSE(fresh->getAliasTable().hasAlias("x"));
    }
}

// Root reads a side file only when no other user could have put it there:
// not through a link, not another user's file, not one that others may
// write, not in another user's folder. Each refusal names the file.
TEST_F(SideFilesTest, SideFilesThatAnotherUserCouldReplaceAreRefused)
{
    const std::string secret = dir.write("private/secret", "root:$6$HASH:19000:0:99999:7:::\n");
    const std::string link = dir.root + "/aliases";
    ASSERT_EQ(0, ::symlink(secret.c_str(), link.c_str()));
    const std::string open = dir.write("open", "a: b@example.com\n");
    // Set explicitly, since the umask may have removed the write bits when the file was created.
    ASSERT_EQ(0, ::chmod(open.c_str(), 0666));
    struct Case {
        std::string path;
        std::string problem;
    };
    std::vector<Case> cases = {
        {link, "is a symbolic link, status = ELOOP"},
        {open, "is writable by others, status = EPERM"},
    };
    // Giving files to another uid takes root. Other users run just the two cases above.
    if (::geteuid() == 0) {
        const std::string foreign = dir.write("foreign", "a: b@example.com\n");
        // The mode is made harmless so that the owner is the only ground for the refusal.
        ASSERT_EQ(0, ::chmod(foreign.c_str(), 0600));
        ASSERT_EQ(0, ::chown(foreign.c_str(), 4242, 4242));
        const std::string inForeign = dir.write("theirs/aliases", "a: b@example.com\n");
        // Only the folder changes hands; the file in it keeps its owner. This shows that the
        // directory is checked as well as the file.
        ASSERT_EQ(0, ::chown((dir.root + "/theirs").c_str(), 4242, 4242));
        cases.push_back({foreign, "belongs to uid 4242, status = EPERM"});
        cases.push_back({inForeign, "its directory " + dir.root + "/theirs belongs to uid 4242, status = EPERM"});
    }
    for (const Case& c : cases) {
        const std::string expected = "CE Error opening " + c.path + ": " + c.problem;
        Ptr<OvConfig> fresh(new OvConfig(StringDsc(dir.root.c_str()), files));
        EXPECT_EQ(expected, thrownText([&] { fresh->readAliasesFile(files, CString(c.path.c_str())); }));
        EXPECT_EQ(expected, thrownText([&] { fresh->readMailboxesFile(files, CString(c.path.c_str())); }));
        EXPECT_FALSE(fresh->getAliasTable().hasAliases());
        EXPECT_FALSE(fresh->hasMailboxList());
        // The configuration and its include files are read the same way.
        Ptr<LineReader> reader;
        // The plain open throws an IOException, whose text lacks the "CE " of the configuration
        // error, so these three characters are cut from the expected text.
        EXPECT_EQ(expected.substr(3), [&]() -> std::string {
            try {
                reader = files->newLineReader(CString(c.path.c_str()));
            } catch (const IOException& e) {
                return str(e.toString());
            }
            return "";
        }());
    }
    // The users file beside the configuration, as a link.
    ASSERT_EQ(0, ::symlink(secret.c_str(), (dir.root + "/passwd").c_str()));
    // A link in place of passwd must not pass as a missing file, which would be silently accepted.
    EXPECT_EQ("CE Error opening " + dir.root + "/passwd: is a symbolic link, status = ELOOP", readUsers());
}

TEST(AliasTableTest, AddAliasSyntaxAndRefusals)
{
    struct Case {
        const char* entry;
        // A slash in a target wins over the other forms: ":include:/etc/list" is refused as file
        // delivery, ":include:list" as an include. Targets are also checked before the name, so
        // "POSTMASTER: /file" reports the file and not the duplicate.
        const char* error;  // "" when accepted
    } const cases[] = {
        {"a:", "CE address missing"},
        {"a: x@example.com,", "CE address missing"},
        {"a: x@example.com, ", "CE address missing"},
        {"a: x,,y", "CE address missing"},
        {": x", "CE address missing"},
        {"", "CE address missing"},
        {"a x", "CE syntax error"},
        {"a: /tmp/file", "CE file delivery not supported"},
        {"a: :include:/etc/list", "CE file delivery not supported"},
        {"a: :include:list", "CE file include not supported"},
        {"a: |prog", "CE program delivery not supported"},
        {"  b  :  x@example.com ,y", ""},
        {"c: x@example.com y@example.com", ""},
        {"postmaster: root", ""},
        {"Postmaster: other", "CE alias for \"Postmaster\" already defined"},
        {"POSTMASTER: /file", "CE file delivery not supported"},
    };
    // One table for all cases, so their order matters: "Postmaster" is a duplicate only because
    // "postmaster" was accepted just before it.
    AliasTable table;
    for (const Case& c : cases)
        EXPECT_EQ(c.error, thrownText([&] { table.addAlias(CString(c.entry)); })) << c.entry;
    // Refused entries left nothing behind. Of the two addresses of c without a comma between them
    // only the first was kept.
    EXPECT_EQ("b = x@example.com, y\n"
              "c = x@example.com\n"
              "postmaster = root\n",
              [&] {
                  // Iteration order of the map is not fixed: sort the lines.
                  std::string text = str(table.dbgToString());
                  std::vector<std::string> lines;
                  // Each piece keeps its newline, so the sorted pieces can be joined again without
                  // adding any.
                  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
                      lines.push_back(text.substr(at, nl - at + 1));
                  std::sort(lines.begin(), lines.end());
                  std::string sorted;
                  for (const auto& l : lines)
                      sorted += l;
                  return sorted;
              }());
}

