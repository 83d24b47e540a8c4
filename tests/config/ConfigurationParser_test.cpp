/*
 * Feeds configuration texts to the parser and compares what comes out: the events sent to the
 * handler, the warnings, the missing includes the handler was asked about, and the error text.
 * Most tests go through readConfig, which runs one read with a recording handler and collects
 * these in an Outcome; readText first writes the text into a fresh folder. Paths in an Outcome
 * have the folder's name replaced by "$", so expected texts can be constants. Tests that need
 * exceptions of other types call the parser directly or let them pass through readConfig. Later
 * tests cover includes, links, nesting depth and the file system interface, and the last two check
 * the parser's helpers on their own.
 */
#include "config/ConfigurationParser.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "io/StringLineReader.h"
#include "lang/Exception.h"

namespace {

// Works on its own copy and returns it. The search goes on behind each replacement, so inserted
// text is not searched again. from must not be empty, or the loop would not end. It is used both
// ways: folder to "$" in results, and "$" to folder in the texts of IncludeErrors.
std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// What one read produced, with the fixture folder written as "$".
struct Outcome {
    std::vector<std::string> events;
    std::vector<std::string> warnings;
    // The paths of missing includes for which the handler was asked, whether or not it then let
    // them be skipped.
    std::vector<std::string> ignored;
    std::string error;  // the ConfigurationException's message, empty when none
};

// Four directive names make the handler throw, to show what the parser does with each type. perr
// comes out as "Parse error in line ..." and cerr as "Error in line ...", while iae and fnf leave
// the parser unchanged. Other names are recorded as usual.
class ThrowingHandler : public RecordingHandler {
public:
    void directive(const CString& name, const ArgList& args, const CString& context) override
    {
        if (name.equals(SSTR("perr")))
            throw ParseException(SSTR("bad value"));
        if (name.equals(SSTR("cerr")))
            throw ConfigurationException(SSTR("bad combination"));
        if (name.equals(SSTR("iae")))
            throw IllegalArgumentException(SSTR("boom"));
        if (name.equals(SSTR("fnf")))
            throw FileNotFoundException(SSTR("Error opening /nowhere"), ENOENT);
        RecordingHandler::directive(name, args, context);
    }
};

// Catches ConfigurationException alone; an exception of another type passes to the test, which
// some tests depend on. files can be replaced to read from something other than the disk.
Outcome readConfig(const ConfigDir& dir, const std::string& path, bool ignoreMissing = false,
                   Ptr<FileSystem> files = Ptr<FileSystem>(new RealFileSystem()))
{
    Ptr<ThrowingHandler> handler(new ThrowingHandler());
    handler->ignoreMissing = ignoreMissing;
    Ptr<CollectingSink> sink(new CollectingSink());
    Outcome outcome;
    try {
        // The last argument is the include depth, 0 for a file that is not itself included.
        ConfigurationParser::readConfigFile(CString(path.c_str()), files, handler, sink, 0);
    } catch (const ConfigurationException& e) {
        outcome.error = replaceAll(RecordingHandler::str(e.getMessage()), dir.root, "$");
    }
    // Collected after the catch, so the events that came before an error are part of the Outcome
    // too.
    for (const std::string& e : handler->events)
        outcome.events.push_back(replaceAll(e, dir.root, "$"));
    for (const std::string& w : sink->lines)
        outcome.warnings.push_back(replaceAll(w, dir.root, "$"));
    for (const std::string& i : handler->ignored)
        outcome.ignored.push_back(replaceAll(i, dir.root, "$"));
    return outcome;
}

// The folder is gone when this returns. The Outcome holds copies of the texts, so nothing in it
// refers to the deleted files.
Outcome readText(const std::string& text)
{
    ConfigDir dir;
    return readConfig(dir, dir.write("config", text));
}

using Events = std::vector<std::string>;

struct EventCase {
    // Names the case in failure messages, as the text itself may be long or empty.
    const char* what;
    const char* text;
    Events events;
};

// An event reads "dir name (<value>|key=<value>) @line n of path", with the values in order and
// the name before "=" only for named arguments; "begin" and "end" mark the tags. The rows go
// through the syntaxes that depend on the enclosing block. For example, /x y/ is one pattern value
// inside bounce-category-patterns, but splits into the name /x and the value y/ when the tag is
// written in another case. A doubled quote inside quotes stands for one quote.
TEST(ConfigurationParser, EventsOfLineForms)
{
    const EventCase cases[] = {
        {"example file",
         "# global settings\ntotal-max-smtp-out 20\n<domain example.com>\nretry-after 10m # comment\n</domain>\n",
         {"dir total-max-smtp-out (<20>) @line 2 of $/config", "begin domain [example.com] @line 3 of $/config",
          "dir retry-after (<10m>) @line 4 of $/config", "end domain @line 5 of $/config"}},
        {"leading empty line and CR LF", "\r\nfoo bar\r\nbaz\r\n",
         {"dir foo (<bar>) @line 2 of $/config", "dir baz () @line 3 of $/config"}},
        {"comments and quotes", "x a#b\ny \"a#b\" \"say \"\"hi\"\"\" \"\"\n   # only a comment\n\t\n",
         {"dir x (<a>) @line 1 of $/config", "dir y (<a#b>|<say \"hi\">|<>) @line 2 of $/config"}},
        {"domain block: one value, then the words left for the handler to warn of; tag names in any case",
         "<DOMAIN a.com>\nmax-smtp-out 20 30\ninclude /etc/x\n</domain>\n",
         {"begin DOMAIN [a.com] @line 1 of $/config", "dir max-smtp-out (<20>|<30>) @line 2 of $/config",
          "dir include (</etc/x>) @line 3 of $/config", "end domain @line 4 of $/config"}},
        {"tag values", "<source \"a b\">\n</source>\n<virtual-mta   v1  >\n</ virtual-mta >\n<x>\n</x>\n",
         {"begin source [a b] @line 1 of $/config", "end source @line 2 of $/config",
          "begin virtual-mta [v1] @line 3 of $/config", "end virtual-mta @line 4 of $/config",
          "begin x [] @line 5 of $/config", "end x @line 6 of $/config"}},
        {"comment before the tag end continues on the next line", "<domain a.com #x>\n>\n</domain>\n",
         {"begin domain [a.com] @line 2 of $/config", "end domain @line 3 of $/config"}},
        {"bounce-category-patterns in lower case",
         "<bounce-category-patterns>\n/x y/ spam-related # c\n/a\\/b/ \"b c\"\n</bounce-category-patterns>\n",
         {"begin bounce-category-patterns [] @line 1 of $/config",
          "dir pattern (<x y>|<spam-related>) @line 2 of $/config", "dir pattern (<a\\/b>|<b c>) @line 3 of $/config",
          "end bounce-category-patterns @line 4 of $/config"}},
        {"bounce-category-patterns in another case is ordinary",
         "<Bounce-Category-Patterns>\n/x y/ spam\n</Bounce-Category-Patterns>\n",
         {"begin Bounce-Category-Patterns [] @line 1 of $/config", "dir /x (<y/>|<spam>) @line 2 of $/config",
          "end Bounce-Category-Patterns @line 3 of $/config"}},
        {"smtp-listener", "smtp-listener 0/0:25 source = internal extra\nSMTP-LISTENER 1.2.3.4:2525\n",
         {"dir smtp-listener (<0/0:25>|source=<internal>|<extra>) @line 1 of $/config",
          "dir SMTP-LISTENER (<1.2.3.4:2525>) @line 2 of $/config"}},
        {"domain-key at top level and in a virtual MTA",
         "domain-key sel, example.com ,/etc/key.pem more\n"
         "<virtual-mta v1>\ndomain-key \"s1,d.com, /etc/my key.pem\"\n</virtual-mta>\n",
         {"dir domain-key (<sel>|<example.com>|</etc/key.pem>|<more>) @line 1 of $/config",
          "begin virtual-mta [v1] @line 2 of $/config",
          "dir domain-key (<s1>|<d.com>|</etc/my key.pem>) @line 3 of $/config",
          "end virtual-mta @line 4 of $/config"}},
        {"acct-file lists", "<acct-file /var/log/acct.csv>\nrecords d, b ,t\nrecord-fields d timeLogged, rcpt\n</acct-file>\n",
         {"begin acct-file [/var/log/acct.csv] @line 1 of $/config", "dir records (<d,b,t>) @line 2 of $/config",
          "dir record-fields (<d>|<timeLogged,rcpt>) @line 3 of $/config", "end acct-file @line 4 of $/config"}},
        {"smtp-pattern-list", "<smtp-pattern-list sp>\nreply /quota/ mode=backoff\nreply /x/ skip-mx\nreply /y/\n</smtp-pattern-list>\n",
         {"begin smtp-pattern-list [sp] @line 1 of $/config", "dir reply (<quota>|mode=<backoff>) @line 2 of $/config",
          "dir reply (<x>|skip-mx=<>) @line 3 of $/config", "dir reply (<y>|<>) @line 4 of $/config",
          "end smtp-pattern-list @line 5 of $/config"}},
        {"address lists", "<bounce-processor>\n<address-list>\naddress /^bounce@/ extra\ndomain bounces.example.com more\n"
                          "</address-list>\n</bounce-processor>\n<bounce-address-list>\naddress /x/\n</bounce-address-list>\n",
         {"begin bounce-processor [] @line 1 of $/config", "begin address-list [] @line 2 of $/config",
          "dir address (<^bounce@>|<extra>) @line 3 of $/config",
          "dir domain (<bounces.example.com>|<more>) @line 4 of $/config",
          "end address-list @line 5 of $/config", "end bounce-processor @line 6 of $/config",
          "begin bounce-address-list [] @line 7 of $/config", "dir address (<x>) @line 8 of $/config",
          "end bounce-address-list @line 9 of $/config"}},
        // Rules read from the whole text take their context where the cursor
        // stopped, after the white space that follows them.
        {"domain-macro continues over lines", "domain-macro big a.com,\n  b.com, # c\n  c.com\nnext x\n<x>\ndomain-macro m a, b\n</x>\n",
         {"dir domain-macro (<big>|<a.com,b.com,c.com>) @line 4 of $/config", "dir next (<x>) @line 4 of $/config",
          "begin x [] @line 5 of $/config", "dir domain-macro (<m>|<a,>|<b>) @line 6 of $/config",
          "end x @line 7 of $/config"}},
        {"pattern-list rules span lines",
         "<pattern-list pl>\nmail-from /a@b/\n   virtual-mta=v1\nHEADER Subject /x y/ virtual-mta = \"v 2\"\n"
         "* # any\n virtual-mta=v3\nrcpt-to /z/\n<sub>\n</sub>\n</pattern-list>\n",
         {"begin pattern-list [pl] @line 1 of $/config", "dir mail-from (<a@b>|virtual-mta=<v1>) @line 3 of $/config",
          "dir HEADER (<Subject>|<x y>|virtual-mta=<v 2>) @line 4 of $/config",
          "dir * (virtual-mta=<v3>) @line 6 of $/config", "dir rcpt-to (<z>) @line 8 of $/config",
          "begin sub [] @line 8 of $/config", "end sub @line 9 of $/config", "end pattern-list @line 10 of $/config"}},
        {"source block values", "<source 1.2.3.4>\nx \"say \"\"hi\"\"\" ignored\ny\n</source>\n",
         {"begin source [1.2.3.4] @line 1 of $/config", "dir x (<say \"hi\">|<ignored>) @line 2 of $/config",
          "dir y (<>) @line 3 of $/config", "end source @line 4 of $/config"}},
        {"empty file", "", {}},
    };
    // These rows are valid input, so besides the events each must give neither an error nor a
    // warning. Words left over after a value are handed on as further arguments and not warned of
    // at this level.
    for (const EventCase& c : cases) {
        Outcome outcome = readText(c.text);
        EXPECT_EQ(outcome.error, "") << c.what;
        EXPECT_EQ(outcome.events, c.events) << c.what;
        EXPECT_TRUE(outcome.warnings.empty()) << c.what;
    }
}

// A line longer than the line reader's storage is one line: a comment ends
// only at its real line end, and line numbers stay right.
TEST(ConfigurationParser, LongLinesStayWhole)
{
    // With "# " in front, the comment is 8192 characters long before the words that follow it. A
    // reader that cut the line there would take "relay-domain other.test" for a directive of its
    // own.
    const std::string x8k(8190, 'x');
    const std::string value(20000, 'v');
    // The second case puts a value of 20000 characters before such a comment, so both the value
    // and the comment must survive whole.
    const std::pair<std::string, Events> cases[] = {
        {"# " + x8k + " relay-domain other.test\nrelay-domain ok.test\n",
         {"dir relay-domain (<ok.test>) @line 2 of $/config"}},
        {"a " + value + " # " + x8k + " b c\n", {"dir a (<" + value + ">) @line 1 of $/config"}},
    };
    for (const auto& [text, events] : cases) {
        Outcome outcome = readText(text);
        // The first 20 characters are enough to tell the cases apart without filling the log.
        EXPECT_EQ(outcome.error, "") << text.substr(0, 20);
        EXPECT_EQ(outcome.events, events) << text.substr(0, 20);
    }

    // Reading is linear in the file's size: a comment of 32 MiB is quick.
    auto start = std::chrono::steady_clock::now();
    // 32 << 20 is 33554432 characters. The measured time includes creating and writing the file,
    // so the five seconds are a wide limit meant to catch growth with the square of the length,
    // not small delays.
    Outcome big = readText("# " + std::string(32 << 20, 'c') + "\na 1\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(big.error, "");
    EXPECT_EQ(big.events, (Events{"dir a (<1>) @line 2 of $/config"}));
}

// The file holds "say \"hi\"" with backslashes. The value is read as meant, and the two escaped
// quotes together give one warning, not two.
TEST(ConfigurationParser, DeprecatedQuotingWarns)
{
    Outcome outcome = readText("<source 1.2.3.4>\nsmtp-service \"say \\\"hi\\\"\" ignored\n</source>\n");
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.events, (Events{"begin source [1.2.3.4] @line 1 of $/config",
                                      "dir smtp-service (<say \"hi\">|<ignored>) @line 2 of $/config",
                                      "end source @line 3 of $/config"}));
    EXPECT_EQ(outcome.warnings,
              (Events{"WARNING (line 2 of $/config): Deprecated quoting syntax: use \"\" rather than \\\""}));
}

// text is a whole configuration and error the complete message. In IncludeErrors a "$" in text
// stands for the folder as well, and is expanded before the file is written.
struct ErrorCase {
    const char* text;
    const char* error;
};

TEST(ConfigurationParser, ErrorTexts)
{
    const ErrorCase cases[] = {
        {"<domain a.com #x>\nfoo\n", "Parse error in line 1 of $/config: Unfinished tag \"<domain a.com\""},
        {"<domain a", "Parse error in line 1 of $/config: Unfinished tag \"<domain a\""},
        {"<domain a>\n</domain x>\n", "Parse error in line 2 of $/config: Unfinished tag"},
        {"<domain a>\n</source>\n", "Parse error in line 2 of $/config: unmatched end tag"},
        {"</>\n", "Parse error in line 1 of $/config: unmatched end tag"},
        {"\n</domain>\n", "Parse error in line 2 of $/config: unmatched end tag"},
        {"<DoMain a>\nx 1\n", "Parse error in line 3 of $/config: </DoMain> closing tag missing"},
        {"x \"a#b\n", "Parse error in line 1 of $/config: unbalanced quotes"},
        {"x \"ab\n", "Parse error in line 1 of $/config: unbalanced quotes"},
        {"include conf.d/x.conf\n", "Error in line 1 of $/config: include file specification is not absolute"},
        {"include\n", "Error in line 1 of $/config: include file specification is not absolute"},
        {"<bounce-category-patterns>\nx/ y\n", "Parse error in line 2 of $/config: Regular expression missing"},
        {"<bounce-category-patterns>\n/abc\n", "Parse error in line 3 of $/config: End of regular expression missing"},
        {"<bounce-category-patterns>\n/a/", "Parse error in line 3 of $/config: Value missing"},
        {"domain-macro m a,\n", "Parse error in line 2 of $/config: Dangling comma"},
        {"domain-key a b c\n", "Parse error in line 1 of $/config: Syntax error: comma missing"},
        {"domain-key \"a,b c\"\n", "Parse error in line 1 of $/config: Syntax error: comma missing"},
        {"<acct-file x>\nrecords d b\n", "Parse error in line 2 of $/config: syntax error"},
        {"<acct-file x>\nrecord-fields d,x\n", "Parse error in line 2 of $/config: syntax error"},
        {"<acct-file x>\nrecord-fields d\n", "Parse error in line 2 of $/config: syntax error"},
        {"<acct-file x>\nrecord-fields d a b\n", "Parse error in line 2 of $/config: syntax error"},
        {"<address-list>\ndomain  \n", "Parse error in line 2 of $/config: syntax error"},
        {"<address-list>\naddress x\n", "Parse error in line 2 of $/config: Regular expression missing"},
        {"<smtp-pattern-list s>\nreply /x/ mode=\n", "Parse error in line 2 of $/config: value expected after \"mode=\""},
        {"smtp-listener 1.2.3.4:25 source internal\n", "Parse error in line 1 of $/config: '=' expected after \"source\""},
        {"<pattern-list p>\nmail-from /a/\nrcpt-to /b/ virtual-mta=v\n",
         "Parse error in line 3 of $/config: '=' expected after \"rcpt-to\""},
        {"a 1\nperr x\n", "Parse error in line 2 of $/config: bad value"},
        {"a 1\n<domain x>\ncerr x\n", "Error in line 3 of $/config: bad combination"},
    };
    for (const ErrorCase& c : cases) {
        // Only the error is compared here; events delivered before it are left unchecked.
        Outcome outcome = readText(c.text);
        EXPECT_EQ(outcome.error, c.error) << c.text;
    }
}

// Exceptions outside the configuration family get no line number or path added. The three parts
// show one from the parser itself, one from a handler and one from opening the top file.
TEST(ConfigurationParser, OtherExceptionsPassUnchanged)
{
    ConfigDir dir;
    Ptr<RecordingHandler> handler(new RecordingHandler());
    Ptr<FileSystem> files(new RealFileSystem());
    // The text ends right after the pattern, where the rule could still go on, and the cursor runs
    // out of characters.
    std::string tooShort = dir.write("short", "<pattern-list p>\nmail-from /a/\n");
    try {
        ConfigurationParser::readConfigFile(CString(tooShort.c_str()), files, handler, nullptr, 0);
        // Reached only if nothing was thrown; without it a read that wrongly succeeds would pass
        // unnoticed.
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.getMessage().c_str(), "string too short");
    }
    // Goes through readConfig because the iae directive throws only in ThrowingHandler, and
    // readConfig does not catch this type.
    std::string iae = dir.write("iae", "x\niae\n");
    try {
        readConfig(dir, iae);
        FAIL();
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ(e.getMessage().c_str(), "boom");
    }
    // A missing top file is a FileNotFoundException for the caller, unlike a missing include,
    // which IncludeErrors shows as a configuration error.
    std::string missing = dir.root + "/missing";
    try {
        ConfigurationParser::readConfigFile(CString(missing.c_str()), files, handler, nullptr, 0);
        FAIL();
    } catch (const FileNotFoundException& e) {
        EXPECT_EQ(e.toString().c_str(), "Error opening " + missing + ", status = ENOENT");
    }
}

// Byte values decide the order: "." (0x2E) comes before "1" (0x31), "2" (0x32) and "C" (0x43), so
// the files are read as .hidden.conf, 10-a.conf, 20-b.conf, C.conf. Unlike in a shell, "*" also
// matches a name that starts with a dot.
TEST(ConfigurationParser, WildcardIncludesReadInByteOrderOfNames)
{
    ConfigDir dir;
    // Created out of order; listing order must not matter.
    dir.write("conf.d/20-b.conf", "b 1\n");
    dir.write("conf.d/C.conf", "\nc 1\n");
    dir.write("conf.d/10-a.conf", "<domain x>\n</domain>\n");
    dir.write("conf.d/.hidden.conf", "h 1\n");
    dir.write("conf.d/notes.txt", "n 1\n");
    std::string config = dir.write("config", "first\ninclude " + dir.root + "/conf.d/*.conf trailing words\nlast\n"
                                             "include " + dir.root + "/conf.d/*.none\n");
    Outcome outcome = readConfig(dir, config);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.events, (Events{"dir first () @line 1 of $/config", "dir h (<1>) @line 1 of $/conf.d/.hidden.conf",
                                      "begin domain [x] @line 1 of $/conf.d/10-a.conf",
                                      "end domain @line 2 of $/conf.d/10-a.conf", "dir b (<1>) @line 1 of $/conf.d/20-b.conf",
                                      "dir c (<1>) @line 2 of $/conf.d/C.conf", "dir last () @line 3 of $/config"}));
}

// Each include that fails puts "Error in line n of file" in front of the inner message, so the
// text leads from the outermost file to the place of the mistake.
TEST(ConfigurationParser, IncludeErrors)
{
    ConfigDir dir;
    std::string root = dir.root;
    dir.write("my dir/a.conf", "a 1\n");
    dir.write("unclosed.conf", "\n<domain a>\n");
    dir.write("bad.conf", "1\n2\n3\n4\n5\n6\n</domain>\n");
    dir.write("fnf.conf", "fnf\n");
    // A folder, not a file, so that including it gives the "not a regular file" error.
    ASSERT_EQ(::mkdir((root + "/c3.d").c_str(), 0700), 0);

    // The quotes keep the blank in "my dir" from ending the path.
    Outcome quoted = readConfig(dir, dir.write("c1", "include \"" + root + "/my dir/a.conf\"\n"));
    EXPECT_EQ(quoted.events, (Events{"dir a (<1>) @line 1 of $/my dir/a.conf"}));

    std::string missingConfig = dir.write("c2", "a\nb\nc\nd\ninclude " + root + "/extra.conf\nafter\n");
    // ignoreMissing is false here: the handler is asked, notes the path in ignored and declines,
    // and the missing file becomes an error.
    Outcome missing = readConfig(dir, missingConfig);
    EXPECT_EQ(missing.error, "Error in line 5 of $/c2: Error opening $/extra.conf, status = ENOENT");
    EXPECT_EQ(missing.ignored, (Events{"$/extra.conf"}));
    // The same file with the handler agreeing: the include is skipped and the read continues. The
    // four directives before it and "after" make five events.
    Outcome skipped = readConfig(dir, missingConfig, true);
    EXPECT_EQ(skipped.error, "");
    EXPECT_EQ(skipped.events.size(), 5u);
    EXPECT_EQ(skipped.events.back(), "dir after () @line 6 of $/c2");

    const ErrorCase cases[] = {
        {"x\n\ninclude $/bad.conf\n", "Error in line 3 of $/c3: Parse error in line 7 of $/bad.conf: unmatched end tag"},
        {"include $/unclosed.conf\n",
         "Error in line 1 of $/c3: Parse error in line 3 of $/unclosed.conf: </domain> closing tag missing"},
        {"include $/c3.d\n", "Error in line 1 of $/c3: Error reading from $/c3.d: Error opening $/c3.d: not a regular file"},
        {"include $/nodir/*.conf\n",
         "Error in line 1 of $/c3: Unable to include \"$/nodir/*.conf\": Error listing files in $/nodir, status = ENOENT"},
    };
    for (const ErrorCase& c : cases) {
        // Each case overwrites the same file c3, which is why the expected texts can share that
        // name. "$" is expanded in the input, and readConfig turns the folder back into "$" in the
        // error.
        Outcome outcome = readConfig(dir, dir.write("c3", replaceAll(c.text, "$", root)));
        EXPECT_EQ(outcome.error, c.error) << c.text;
    }

    // A missing file reported by a directive of an included file is not a
    // missing include: it passes out unchanged, also when missing includes
    // are ignored.
    EXPECT_THROW(readConfig(dir, dir.write("c4", "include " + root + "/fnf.conf\n"), true), FileNotFoundException);
}

// The configuration itself may be a link, as the console's editor keeps
// it; what it links to, and every file it includes, is opened as any file
// another user could replace.
TEST(ConfigurationParser, TopFileMayBeALinkIncludesMayNot)
{
    ConfigDir dir;
    const std::string root = dir.root;
    const std::string real = dir.write("managed/config", "a 1\n");
    const std::string linked = root + "/config";
    ASSERT_EQ(0, ::symlink(real.c_str(), linked.c_str()));
    Outcome top = readConfig(dir, linked);
    EXPECT_EQ(top.error, "");
    // The event names the path the caller gave, the link, and not managed/config, where the text
    // really is.
    EXPECT_EQ(top.events, (Events{"dir a (<1>) @line 1 of $/config"}));

    // The very link that was accepted as top file is refused when another file includes it, with
    // ELOOP as the status.
    Outcome included = readConfig(dir, dir.write("outer", "include " + linked + "\n"));
    EXPECT_EQ(included.error,
              "Error in line 1 of $/outer: Error reading from $/config: Error opening $/config: is a symbolic link, "
              "status = ELOOP");

    // A top link that leads nowhere is reported like a top file that does not exist.
    const std::string dangling = root + "/dangling";
    ASSERT_EQ(0, ::symlink((root + "/nowhere").c_str(), dangling.c_str()));
    EXPECT_THROW(readConfig(dir, dangling), FileNotFoundException);

    // Giving a file to another user needs root, so for other users this part is left out and the
    // test still passes.
    if (::geteuid() == 0) {
        const std::string foreign = dir.write("theirs", "a 1\n");
        ASSERT_EQ(0, ::chown(foreign.c_str(), 4242, 4242));
        const std::string toForeign = root + "/to-theirs";
        ASSERT_EQ(0, ::symlink(foreign.c_str(), toForeign.c_str()));
        // The message holds both names: the link that was asked for, and the file behind it whose
        // owner was the reason to refuse.
        EXPECT_EQ(readConfig(dir, toForeign).error,
                  "Error reading from $/to-theirs: Error opening $/theirs: belongs to uid 4242, status = EPERM");
        // A link in a folder another user may change is not followed.
        const std::string folder = root + "/open";
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        // The mode 0755 lets only the owner write, so it is the foreign owner that makes the
        // folder changeable by another user. The link's target is the same file that was read
        // without an error above.
        ASSERT_EQ(0, ::chown(folder.c_str(), 4242, 4242));
        ASSERT_EQ(0, ::symlink(real.c_str(), (folder + "/config").c_str()));
        EXPECT_EQ(readConfig(dir, folder + "/config").error,
                  "Error reading from $/open/config: Error opening $/open/config: its directory $/open belongs to "
                  "uid 4242, status = EPERM");
    }
}

TEST(ConfigurationParser, IncludesNestAtMostTwentyDeep)
{
    ConfigDir dir;
    // Creates a chain f0 to f21 in which each file includes the next, and f21 ends it with a
    // directive of its own.
    for (int i = 0; i <= 21; ++i) {
        std::string next = dir.root + "/f" + std::to_string(i + 1);
        dir.write("f" + std::to_string(i), i < 21 ? "include " + next + "\n" : "leaf\n");
    }
    // f1 is read at depth 0, so f21 is at depth 20 and includes nothing.
    Outcome deepest = readConfig(dir, dir.root + "/f1");
    EXPECT_EQ(deepest.error, "");
    EXPECT_EQ(deepest.events, (Events{"dir leaf () @line 1 of $/f21"}));

    // Starting one file earlier shifts each depth by one: f20 is now at depth 20, and its include
    // of f21 would be the twenty-first level.
    Outcome tooDeep = readConfig(dir, dir.root + "/f0");
    std::string expected;
    // 21 prefixes, one for each of the files f0 to f20 that the error passes through on its way
    // out.
    for (int i = 0; i <= 20; ++i)
        expected += "Error in line 1 of $/f" + std::to_string(i) + ": ";
    EXPECT_EQ(tooDeep.error, expected + "too many nested inclusions -- include loop?");
    // leaf stands in f21, which is not read any more, and the other files hold nothing but an
    // include.
    EXPECT_TRUE(tooDeep.events.empty());

    // A file that includes itself runs into the same limit, so a loop ends with the same message
    // and 21 equal prefixes.
    Outcome loop = readConfig(dir, dir.write("loop", "include " + dir.root + "/loop\n"));
    std::string loopExpected;
    for (int i = 0; i <= 20; ++i)
        loopExpected += "Error in line 1 of $/loop: ";
    EXPECT_EQ(loop.error, loopExpected + "too many nested inclusions -- include loop?");
}

// A file store in memory, to show that every file goes through the seam.
class MemoryFileSystem : public RealFileSystem {
public:
    // Notes the path before anything else, so that opened also lists files that turn out to be
    // missing or broken. An unknown path gives the same exception type and ENOENT status as a
    // missing file on disk.
    Ptr<LineReader> newLineReader(const CString& path) override
    {
        std::string key(path.c_str());
        opened.push_back(key);
        if (key == "/mem/broken")
            return Ptr<LineReader>(new BrokenReader());
        auto it = files.find(key);
        if (it == files.end())
            throw FileNotFoundException(String("Error opening ").append(path), ENOENT);
        return Ptr<LineReader>(new StringLineReader(StringDsc(it->second.c_str())));
    }

    // Delivers one good line and then fails with EIO, so the error comes in the middle of a file
    // that could be opened.
    class BrokenReader : public LineReader {
    public:
        bool readLine(String& line) override
        {
            if (_done)
                throw IOException(SSTR("read failed"), EIO);
            // Set during the first call, so the second call and those after it throw.
            _done = true;
            line = "a 1";
            return true;
        }
        void close() override {}

    private:
        bool _done = false;
    };

    // The content of each file by its full path; a test fills it before reading.
    std::map<std::string, std::string> files;
    // The paths in the order they were asked for, which lets a test see that an include went this
    // way too.
    std::vector<std::string> opened;
};

// The paths under /mem are known only to the map, so a file opened past the interface would not be
// found. dir is needed just for readConfig's replacement of its folder name, which does not occur
// in these paths.
TEST(ConfigurationParser, FilesAreOpenedThroughTheFileSystem)
{
    ConfigDir dir;
    Ptr<MemoryFileSystem> files(new MemoryFileSystem());
    files->files["/mem/config"] = "top 1\ninclude /mem/inc\n";
    files->files["/mem/inc"] = "inner 2\n";
    files->files["/mem/bad"] = "include /mem/broken\n";
    Outcome outcome = readConfig(dir, "/mem/config", false, files);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.events, (Events{"dir top (<1>) @line 1 of /mem/config", "dir inner (<2>) @line 1 of /mem/inc"}));
    // Each file is opened once, the include after the file that names it.
    EXPECT_EQ(files->opened, (Events{"/mem/config", "/mem/inc"}));

    // A failure while reading is given with the file's path and the system status, with no line
    // number when the top file itself is broken. As an include it gets the line of the include in
    // front.
    EXPECT_EQ(readConfig(dir, "/mem/broken", false, files).error, "Error reading from /mem/broken: read failed, status = EIO");
    EXPECT_EQ(readConfig(dir, "/mem/bad", false, files).error,
              "Error in line 1 of /mem/bad: Error reading from /mem/broken: read failed, status = EIO");
}

TEST(ConfigurationParser, ParseContextCountsLineFeeds)
{
    String text("a\nb\r\n\nc");
    StringParser cursor(text);
    EXPECT_STREQ(parseContext(SSTR("/etc/orvn/config"), cursor).c_str(), "line 1 of /etc/orvn/config");
    cursor.setPosition(2);
    EXPECT_STREQ(parseContext(SSTR("/p"), cursor).c_str(), "line 2 of /p");
    cursor.setPosition(text.length);
    EXPECT_STREQ(parseContext(SSTR("/p"), cursor).c_str(), "line 4 of /p");
}

// scanCompatibleToken skips leading blanks, reads one word or quoted value, and leaves the cursor
// directly behind it, so the following white space is still there. Within quotes both "" and \"
// give one quote, but only the second form warns, and a doubled backslash gives a single one. A
// backslash before the quote that ends the text is an ordinary character: the quote closes the
// value, which becomes "ends\", without a warning.
TEST(ConfigurationParser, CompatibleTokens)
{
    struct Case {
        const char* text;
        const char* value;
        const char* rest;  // what is left at the cursor
        bool warns;
    } cases[] = {
        {"  plain  x", "plain", "  x", false},
        {"\"a \"\"b\"\" c\" x", "a \"b\" c", " x", false},
        {"\"a \\\"b\\\" c\" x", "a \"b\" c", " x", true},
        {"\"ends\\\"", "ends\\", "", false},
        {"\"\\\"\\\\x\"\ty", "\"\\x", "\ty", true},
        {"", "", "", false},
    };
    for (const Case& c : cases) {
        Ptr<CollectingSink> sink(new CollectingSink());
        StringParser cursor(c.text);
        // The context is passed in as finished text and appears unchanged in the warning, so any
        // line and path will do here.
        String value = scanCompatibleToken(cursor, sink, SSTR("line 7 of /p"));
        EXPECT_STREQ(value.c_str(), c.value) << c.text;
        EXPECT_EQ(RecordingHandler::str(cursor.remaining()), c.rest) << c.text;
        // Stays empty unless the case warns, so the comparison below also proves that the newer
        // forms give no warning. Two escaped quotes in one token still make a single line.
        Events expected;
        if (c.warns)
            expected.push_back("WARNING (line 7 of /p): Deprecated quoting syntax: use \"\" rather than \\\"");
        EXPECT_EQ(sink->lines, expected) << c.text;
    }
}

}  // namespace
