/*
 * Checks the settings of an accounting output in its three kinds, CSV file, pipe and binary,
 * together with the record and field lists that decide what is written. The fixture builds a small
 * directory tree, then one CSV and one pipe output over it; set() applies a directive as a
 * configuration line would, and error() returns the text of its refusal. Tests read the results
 * back through getters or records(). Within a test the directives act on the same output one after
 * the other, so later checks may depend on earlier lines.
 */
#include "config/AccountingFileConfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "config/ArgListFixture.h"
#include "config/ConfigReaderFixture.h"
#include "support/ThrownText.h"

namespace {

using argfix::str;
using Strings = std::vector<std::string>;

// A null list and an empty one both give an empty vector, so checks that a list is absent test the
// pointer itself.
Strings names(const Ptr<LinkedList>& list)
{
    Strings out;
    if (!list)
        return out;
    for (Ptr<ListIterator> it = list->iterator(); it->hasNext();)
        out.push_back(str(Ptr<StringObject>(it->next())->getString()));
    return out;
}

// Keeps empty items: "a,,b" gives three.
Strings split(const std::string& text)
{
    Strings out;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        // Without a further comma the length is a huge number, which substr() cuts down to the
        // rest of the text.
        out.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos)
            return out;
        start = comma + 1;
    }
}

// The 21 fields in the order expected of the output. The default for "b" is the whole list, the
// one for "d" the same without bounceCat.
const char* const kDbt =
    "timeLogged,timeQueued,timeImprinted,orig,rcpt,orcpt,dsnAction,dsnStatus,dsnDiag,dsnMta,bounceCat,srcType,"
    "srcMta,dlvType,dlvSourceIp,dlvDestinationIp,dlvEsmtpAvailable,dlvSize,vmta,jobId,envId";

class AccountingOutput : public ::testing::Test {
protected:
    AccountingOutput() : files(new RealFileSystem())
    {
        // The directories have to be there before the CSV output is made, as its constructor
        // refuses a file whose directory doesn't exist. "plain" is a regular file, used later as a
        // wrong move-to target.
        dir.write("acct/keep", "");
        dir.write("plain", "x");
        std::filesystem::create_directories(dir.root + "/moved");
        csv = new AccountingFileConfig(files->newFile(StringDsc((dir.root + "/acct/acct.csv").c_str())));
        // The argument type selects the kind of output: a file makes a CSV output, a string is
        // taken as the command of a pipe.
        pipe = new AccountingFileConfig(Ptr<StringObject>(new StringObject(StringDsc("cat >/dev/null"))));
    }

    // The file system goes along with the arguments because a directive such as move-to checks its
    // path when it is set.
    void set(const Ptr<AccountingFileConfig>& output, const char* name, std::initializer_list<const char*> values)
    {
        ArgList args;
        argfix::appendValues(args, values);
        output->set(StringDsc(name), args, files);
    }
    std::string error(const Ptr<AccountingFileConfig>& output, const char* name,
                      std::initializer_list<const char*> values)
    {
        // Gives an empty string if nothing is thrown; otherwise the message with a prefix, CE or
        // PE.
        return thrownText([&] { set(output, name, values); });
    }
    Strings records(const Ptr<AccountingFileConfig>& output, const char* type)
    {
        // A record type that is not selected has no entry, and names() turns that into an empty
        // vector.
        return names(Ptr<LinkedList>(output->getRecords()->get(StringDsc(type))));
    }

    ConfigDir dir;
    Ptr<FileSystem> files;
    Ptr<AccountingFileConfig> csv;
    Ptr<AccountingFileConfig> pipe;
};

TEST_F(AccountingOutput, DefaultsOfTheThreeKinds)
{
    Ptr<AccountingFileConfig> binary = AccountingFileConfig::newBinaryOutput();
    struct Row {
        const char* kind;
        Ptr<AccountingFileConfig> output;
        bool csv;
        uint32_t rotate;
        int32_t moveInterval;
        int64_t maxSize;
        bool sync;
    };
    // Times are in seconds and sizes in bytes: 86400 is one day, 262144000 is 250 times 1048576
    // and 52428800 is 50 times that. The rotate count of the binary output is the largest 32-bit
    // unsigned value.
    for (const Row& row : {Row{"csv", csv, true, 0, 86400, 262144000, false},
                           Row{"pipe", pipe, true, 0, 86400, 262144000, false},
                           Row{"binary", binary, false, 4294967295u, 300, 52428800, true}}) {
        SCOPED_TRACE(row.kind);
        const AccountingFileConfig& o = *row.output;
        EXPECT_EQ(row.csv, o.isCsv());
        EXPECT_EQ(row.rotate, o.getRotateCount());
        EXPECT_EQ(row.moveInterval, o.getMoveInterval());
        EXPECT_EQ(row.maxSize, o.getMaxSize());
        EXPECT_EQ(row.sync, o.getSync());
        EXPECT_EQ(300, o.getRetryInterval());
        EXPECT_FALSE(o.isWorldReadable());
        EXPECT_TRUE(o.getAutoRotation());
        EXPECT_FALSE(o.getMoveTo());
        EXPECT_FALSE(o.getCountMovedRecords());
        // Eight days of 86400 seconds.
        EXPECT_EQ(691200, o.getDeleteAfter());
        EXPECT_TRUE(o.getIsoTimes());
        EXPECT_EQ(2, o.getRecords()->size());
    }
    EXPECT_TRUE(pipe->isPipe());
    EXPECT_FALSE(csv->isPipe());
    EXPECT_EQ("cat >/dev/null", str(pipe->getCommand()->getString()));
    Strings d = split(kDbt);
    // Compared as sequences, so a change in the order of the default fields fails here as well.
    d.erase(std::find(d.begin(), d.end(), "bounceCat"));
    EXPECT_EQ(d, records(csv, "d"));
    EXPECT_EQ(split(kDbt), records(csv, "b"));
}

TEST_F(AccountingOutput, FileOfTheOutputNeedsAnExistingDirectory)
{
    std::string missing = dir.root + "/none";
    EXPECT_EQ("CE directory for accounting file (" + missing + ") doesn't exist", thrownText([&] {
                  AccountingFileConfig c(files->newFile(StringDsc((missing + "/a.csv").c_str())));
              }));
    // A bare name has no directory part, which is refused as a syntax error before any question of
    // existence.
    EXPECT_EQ("CE syntax error in accounting file name (a.csv)",
              thrownText([&] { AccountingFileConfig c(files->newFile(StringDsc("a.csv"))); }));
}

TEST_F(AccountingOutput, DirectivesAndTheirRefusals)
{
    set(csv, "Sync", {"yes"});
    set(csv, "world-readable", {"true"});
    set(csv, "count-moved-records", {"yes"});
    set(csv, "move-interval", {"1h"});
    set(csv, "iso-times", {"no"});
    // Directive names are accepted in any case, as "Sync" shows.
    EXPECT_TRUE(csv->getSync());
    EXPECT_TRUE(csv->isWorldReadable());
    EXPECT_TRUE(csv->getCountMovedRecords());
    EXPECT_EQ(3600, csv->getMoveInterval());
    EXPECT_FALSE(csv->getIsoTimes());

    set(pipe, "retry-interval", {"2m"});
    set(pipe, "iso-times", {"no"});
    EXPECT_EQ(120, pipe->getRetryInterval());
    EXPECT_FALSE(pipe->getIsoTimes());

    // Refusals repeat the directive as it was written, "SYNC" or "Retry-Interval". The size
    // 1048575b is one byte less than the 1m accepted elsewhere, and 36h is a day and a half where
    // whole days are required.
    struct Case {
        bool onPipe;
        const char* name;
        const char* value;
        const char* expected;
    } cases[] = {
        {true, "SYNC", "yes", "CE \"SYNC\" not supported when writing to a pipe"},
        {true, "delete-after", "2d", "CE \"delete-after\" not supported when writing to a pipe"},
        {true, "count-moved-records", "yes", "CE \"count-moved-records\" not supported when writing to a pipe"},
        {true, "move-to", "/tmp", "CE \"move-to\" not supported when writing to a pipe"},
        {true, "move-interval", "1h", "CE \"move-interval\" not supported when writing to a pipe"},
        {true, "max-size", "1m", "CE \"max-size\" not supported when writing to a pipe"},
        {true, "world-readable", "yes", "CE \"world-readable\" not supported when writing to a pipe"},
        {false, "Retry-Interval", "1m", "CE \"Retry-Interval\" not supported when not writing to a pipe"},
        {false, "rotate", "3", "PE unknown directive"},
        {false, "max-size", "1048575b", "CE invalid maximum size"},
        {false, "delete-after", "36h", "CE delete-after resolution is in days"},
        {false, "records", "", "CE No records configured"},
        {false, "records", "d,bounces", "CE Invalid record \"bounces\" specified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, error(c.onPipe ? pipe : csv, c.name, {c.value}));
    }
    // The line "d,bounces" starts with a valid name; had it been applied up to the error, only one
    // record type would be left.
    EXPECT_EQ(2, csv->getRecords()->size());  // a refused records line changes nothing
    // The pipe refusal is its own kind of configuration error.
    EXPECT_THROW(set(pipe, "sync", {"yes"}), UnsupportedWithPipe);
    // The binary output refuses move-to with the same exception type, so code that catches it must
    // not take it to mean a pipe.
    EXPECT_THROW(set(AccountingFileConfig::newBinaryOutput(), "move-to", {"/tmp"}), UnsupportedWithPipe);
}

TEST_F(AccountingOutput, SizesAndRetention)
{
    set(csv, "max-size", {"1m"});
    EXPECT_EQ(1048576, csv->getMaxSize());
    set(csv, "max-size", {"4g"});  // beyond 32 bits, not wrapped
    // Four times 1024 cubed is one more than the largest unsigned 32-bit value; held in 32 bits it
    // would become 0.
    EXPECT_EQ(4294967296LL, csv->getMaxSize());
    set(csv, "delete-after", {"2d"});
    EXPECT_EQ(172800, csv->getDeleteAfter());
    set(csv, "delete-after", {"never"});
    // The value -1 stands for keeping files forever and is distinct from 0, which is accepted as
    // an interval.
    EXPECT_EQ(-1, csv->getDeleteAfter());
    set(csv, "delete-after", {"1d"});
    set(csv, "delete-after", {"NEVER"});
    // The "1d" in between replaces the earlier -1, so this value can only come from the upper-case
    // word.
    EXPECT_EQ(-1, csv->getDeleteAfter());
    // The limit is that of a signed 32-bit count of seconds: 24855 days are 2147472000 and fit,
    // 24856 days are 2147558400 and exceed 2147483647.
    EXPECT_EQ("PE time interval too large", error(csv, "delete-after", {"24856d"}));
    set(csv, "delete-after", {"0"});
    EXPECT_EQ(0, csv->getDeleteAfter());
    // Far beyond the limit some refusal is required, but its wording is left open.
    EXPECT_NE("", error(csv, "delete-after", {"99999999999d"}));
}

TEST_F(AccountingOutput, MoveToChecks)
{
    std::string acctDir = dir.root + "/acct";
    std::string missing = dir.root + "/gone";
    std::string plain = dir.root + "/plain";
    EXPECT_EQ("CE no directory specified", error(csv, "move-to", {""}));
    // The CSV file lives in this directory, so moving it there would leave it where it is.
    EXPECT_EQ("CE move-to directory must be different from where the file is created",
              error(csv, "move-to", {acctDir.c_str()}));
    EXPECT_EQ("CE move-to path \"moved\" is not absolute", error(csv, "move-to", {"moved"}));
    EXPECT_EQ("CE move-to directory \"" + missing + "\" does not exist", error(csv, "move-to", {missing.c_str()}));
    EXPECT_EQ("CE move-to directory \"" + plain + "\" is not a directory", error(csv, "move-to", {plain.c_str()}));
    // None of the refused values has been stored.
    EXPECT_FALSE(csv->getMoveTo());
    set(csv, "move-to", {(dir.root + "/moved").c_str()});
    ASSERT_TRUE(csv->getMoveTo());
    EXPECT_EQ(dir.root + "/moved", str(csv->getMoveTo()->getPath()));
}

TEST_F(AccountingOutput, RecordsAndRecordFieldsInEitherOrder)
{
    set(csv, "records", {"d, delivery ,Remote-Status"});
    // "delivery" is another name for "d", so the three entries select two record types. The line
    // replaces the default selection, which is why "b" is gone.
    EXPECT_EQ(2, csv->getRecords()->size());
    EXPECT_FALSE(csv->getRecords()->get(StringDsc("b")));
    EXPECT_EQ(12u + 1u, records(csv, "rs").size());

    // "*" expands to the built-in list; "!vmta" removes every spelling.
    set(csv, "record-fields", {"delivery", "*,!VMTA,RCPT"});
    // Builds the expected list from the defaults. "RCPT" is added at the end in the spelling
    // given, although "rcpt" is already there: additions are not compared with the fields before
    // them.
    Strings d = names(AccountingFileConfig::defaultFields("d"));
    d.erase(std::find(d.begin(), d.end(), "vmta"));
    d.push_back("RCPT");
    EXPECT_EQ(d, records(csv, "d"));  // selected earlier: updated

    set(csv, "record-fields", {"b"});
    set(csv, "records", {"b"});
    // The fields of "b" were set while it was not selected. They are kept until the records line
    // picks it, instead of giving way to the defaults.
    EXPECT_EQ(Strings{}, records(csv, "b"));  // the configured (empty) list
    EXPECT_FALSE(csv->getRecords()->get(StringDsc("d")));

    EXPECT_EQ("CE Invalid field \"queue\" specified", error(csv, "record-fields", {"d", "timeLogged,queue"}));
    // The empty item between two commas is passed on by parseList() and refused only by the check
    // of field names.
    EXPECT_EQ("CE Invalid field \"\" specified", error(csv, "record-fields", {"d", "rcpt,,orig"}));
}

TEST_F(AccountingOutput, RecordNamesFieldListsAndFieldChecks)
{
    // Both the long and the short names are accepted in any case and lead to the short one in
    // lower case.
    for (const char* n : {"remote-status", "Remote-Status", "RS", "rs"})
        EXPECT_EQ("rs", str(AccountingFileConfig::unaliasRecordName(StringDsc(n))));
    const char* pairs[][2] = {{"delivery", "d"}, {"bounce", "b"},          {"transient", "t"},
                              {"transient-queue", "tq"}, {"receipt", "r"}, {"remote-bounce", "rb"},
                              {"feedback-loop", "f"}};
    for (auto& p : pairs)
        EXPECT_EQ(p[1], str(AccountingFileConfig::unaliasRecordName(StringDsc(p[0]))));
    EXPECT_EQ("CE Invalid record \"bounces\" specified",
              thrownText([] { AccountingFileConfig::unaliasRecordName(StringDsc("bounces")); }));

    EXPECT_EQ((Strings{"timeLogged", "rcpt"}),
              names(AccountingFileConfig::parseList(StringDsc(" timeLogged , rcpt\t"))));
    // Nothing but blanks is an empty list, whereas blanks after a comma are an error.
    EXPECT_EQ(Strings{}, names(AccountingFileConfig::parseList(StringDsc(" \t"))));
    EXPECT_EQ((Strings{"a", "", "b"}), names(AccountingFileConfig::parseList(StringDsc("a,,b"))));
    EXPECT_EQ("PE Syntax error: comma missing",
              thrownText([] { AccountingFileConfig::parseList(StringDsc("timeLogged rcpt")); }));
    EXPECT_EQ("PE Syntax error: dangling comma", thrownText([] { AccountingFileConfig::parseList(StringDsc("a, ")); }));

    EXPECT_EQ(9u, names(AccountingFileConfig::allFields("TQ")).size());
    EXPECT_EQ(13u, names(AccountingFileConfig::allFields("f")).size());
    // An unknown type gives null here, while unaliasRecordName() throws for an unknown name.
    EXPECT_FALSE(AccountingFileConfig::allFields("x"));
    EXPECT_FALSE(AccountingFileConfig::defaultFields("x"));
    Strings rb = names(AccountingFileConfig::defaultFields("rb"));
    // Left out of the defaults but still permitted: the table below has checkValidField() accept
    // dsnAction for "rb".
    EXPECT_EQ(rb.end(), std::find(rb.begin(), rb.end(), "dsnAction"));

    // An empty expected text means that the field is accepted. Prefixes depend on the record type:
    // "header_" is refused for "tq", and "arf_" is accepted for "f" but not for "b". A bad
    // character is shown with its code, but an unprintable one by its code alone.
    struct Case {
        const char* type;
        const char* field;
        const char* expected;
    } cases[] = {
        {"d", "RCPT", ""},
        {"d", "bounceCat", ""},
        {"rb", "dsnAction", ""},
        {"r", "header_X-Mailer", ""},
        {"tq", "header_X-Mailer", "CE Invalid field \"header_X-Mailer\" specified"},
        {"d", "header_", ""},
        {"d", "header_X$", "CE Invalid field \"header_X$\" specified: invalid character ('$', 0x24) in header name"},
        {"d", "header_X\x01", "CE Invalid field \"header_X\x01\" specified: invalid character (0x01) in header name"},
        {"f", "arf_Source-IP", ""},
        {"b", "arf_Source-IP", "CE Invalid field \"arf_Source-IP\" specified"},
        {"d", "queue", "CE Invalid field \"queue\" specified"},
        {"f", "rcvSourceIp", ""},
        {"d", "rcvSourceIp", "CE Invalid field \"rcvSourceIp\" specified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        // The type is passed in, so the output can check fields for record types it has not
        // selected.
        EXPECT_EQ(c.expected, thrownText([&] { csv->checkValidField(StringDsc(c.type), StringDsc(c.field)); }));
    }
}

TEST_F(AccountingOutput, ListFilesTakesOnlyTheNamesTheOutputGivesItsFiles)
{
    // Accepted are the name itself, the name with a number after it, and the dated form with a
    // two-digit month and a sequence of four or more digits. The others miss by one detail each,
    // such as a three-digit sequence, a capital letter or an added ending.
    for (const char* name : {"acct.csv", "acct.csv.3", "acct-2024-03-15-0001.csv", "acct-2024-03-15-123456.csv",
                             "Acct-2024-03-15-0001.csv", "acct-evil.csv", "acct-2024-3-15-0001.csv",
                             "acct-2024-03-15-001.csv", "acct-2024-03-15-0001.csv.gz", "acct.csv.x", "other.csv"})
        dir.write(std::string("acct/") + name, "");
    Strings found;
    Ptr<LinkedList> list = csv->listFiles();
    for (Ptr<ListIterator> it = list->iterator(); it->hasNext();)
        found.push_back(str(Ptr<File>(it->next())->getName()));
    // A directory listing has no dependable order. After sorting, the dated names come first
    // because "-" sorts before ".".
    std::sort(found.begin(), found.end());
    EXPECT_EQ((Strings{"acct-2024-03-15-0001.csv", "acct-2024-03-15-123456.csv", "acct.csv", "acct.csv.3"}), found);
    // A pipe has no files, and its list is empty, not null.
    EXPECT_EQ(0, pipe->listFiles()->size());
}

}  // namespace
