// Cold virtual-MTA rerouting: rotation within the daily limit per domain,
// pool pinning, the state file (written safely, read in both versions, with
// its errors) and the debug dump.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "queue/ColdVmtaRerouter.h"
#include "queue/QueueFixture.h"
#include "queue/RegistryFixture.h"
#include "spool/SpoolFileWriter.h"
#include "spool/SpoolFixture.h"
#include "util/DebugCmd.h"

namespace {

// Copies by the descriptor's own length, so the result doesn't depend on a terminating zero byte
// behind the text.
std::string text(const StringDsc& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

// A rerouter whose clock is set by the test.
class ClockedRerouter : public ColdVmtaRerouter {
public:
    NumericTime timeNow() const override { return now; }
    // Tests that need another day assign this before they call configure or readObject, because
    // the rerouter takes the start of its counting period from it.
    NumericTime now = NumericTime::parse(SSTR("2026-03-04 10:20:30"));
};

std::string coldConfig()
{
    // Both limits are 3 per day, written once as "3/day" and once as "3/d", so the tests use both
    // spellings. The domain plain.test gets no limit here, and pool1 holds two ordinary virtual
    // MTAs so that pool pinning has a choice to make.
    return coldVmtaConfigText() +
           "<virtual-mta v2>\n</virtual-mta>\n"
           "<virtual-mta-pool pool1>\nvirtual-mta v1\nvirtual-mta v2\n</virtual-mta-pool>\n"
           "<domain warm.test>\nmax-cold-virtual-mta-msg 3/day\n</domain>\n"
           "<domain other.test>\nmax-cold-virtual-mta-msg 3/d\n</domain>\n";
}

class ColdVmtaTest : public ::testing::Test {
protected:
    ColdVmtaTest() : config(loadTestConfig(dir, coldConfig())), rerouter(new ClockedRerouter()) {}

    // The virtual MTA a new recipient of address with *vmta gets.
    std::string visit(const char* address, const char* vmta = "v1", bool report = false)
    {
        // The recipient lives just for this call. What one visit leaves for the next is the
        // rerouter's counters and its place in the rotation.
        RcptSpec spec{address};
        spec.report = report;
        std::unique_ptr<Recipient> r(makeRecipient(message, spec));
        if (vmta)
            r->setVirtualMta(Ptr<StringObject>(new StringObject(StringDsc(vmta))));
        // Rerouting changes the recipient in place, so the outcome is read back from its *vmta
        // variable. If no cold virtual MTA applies, the name set above comes back unchanged.
        rerouter->rerouteIfBelowLimit(r.get());
        return text(r->getVariable(SSTR("*vmta"))->getString());
    }
    std::vector<std::string> dumpLines() { return dumpLines(*rerouter); }
    static std::vector<std::string> dumpLines(ClockedRerouter& of)
    {
        std::string dump = text(of.dbgDump());
        std::vector<std::string> lines;
        // Takes the text before each line feed: "a\nb\n" gives "a" from 0 to 1, then "b" from 2 to
        // 3, and the search from 4 ends the loop. Text behind the last line feed would be dropped.
        for (size_t at = 0, nl; (nl = dump.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(dump.substr(at, nl - at));
        // The counter lines are sorted so that comparisons don't depend on the order in which the
        // dump lists them. The first line, the start time, stays in front, so the dump must have
        // at least one line.
        std::sort(lines.begin() + 1, lines.end());
        return lines;
    }

    // Members are built in the order they are declared. The directory has to come before config,
    // whose initializer already writes the configuration into it, and it is destroyed after
    // everything declared below it.
    ConfigDir dir;
    Ptr<OvConfig> config;
    Ptr<ClockedRerouter> rerouter;
    Ptr<Message> message = makeMessage(100, 1);
};

TEST_F(ColdVmtaTest, RotatesWithinTheDailyLimitAndPinsPools)
{
    // Has to run before configure: a rerouter without a configuration refuses to work instead of
    // passing the recipient through.
    EXPECT_THROW(visit("a@warm.test"), IllegalStateException);
    rerouter->configure(Ptr<const OvConfig>(config));
    std::vector<std::string> got;
    for (int i = 0; i < 7; ++i)
        got.push_back(visit("a@warm.test"));
    // Which cold virtual MTA comes first isn't fixed, so the test learns the order from the first
    // two visits and holds the later ones to it.
    const std::string first = got[0], second = got[1];
    EXPECT_TRUE((first == "c1" && second == "c2") || (first == "c2" && second == "c1")) << first << second;
    // Two cold virtual MTAs with 3 messages each take six recipients in turn. The seventh finds
    // both full and keeps v1.
    EXPECT_EQ((std::vector<std::string>{first, second, first, second, first, second, "v1"}), got);
    EXPECT_EQ((std::vector<std::string>{"startTime=2026-03-04 10:20:30", "warm.test/v1 c1 3", "warm.test/v1 c2 3"}),
              dumpLines());

    // A second domain: counters of its own, the same rotation.
    EXPECT_EQ(first, visit("a@Other.TEST"));
    // The domain and the virtual MTA are compared without regard to case: Other.TEST with v1 and
    // other.test with V1 advance one shared rotation.
    EXPECT_EQ(second, visit("b@other.test", "V1"));
    // No limit: no rerouting and no counter, but a pool becomes a member.
    std::string member = visit("a@plain.test", "pool1");
    EXPECT_TRUE(member == "v1" || member == "v2") << member;
    // Reports keep their virtual MTA, even a pool.
    EXPECT_EQ("pool1", visit("a@warm.test", "pool1", true));
    // The start time, two counters for warm.test and two for other.test make five lines. The visit
    // to plain.test and the report added none.
    EXPECT_EQ(5u, dumpLines().size());

    // The same configuration again keeps the rotation and the counters.
    rerouter->configure(Ptr<const OvConfig>(config));
    // Each cold virtual MTA has had one recipient of other.test, so an undisturbed rotation is
    // back at the first.
    EXPECT_EQ(first, visit("c@other.test"));
    rerouter->reset();
    EXPECT_EQ(1u, dumpLines().size());
}

class ColdStateFileTest : public ColdVmtaTest {
protected:
    // The base fixture is complete at this point, so dir.root can be used. The rerouter is
    // configured here but not yet tied to the file: until a test calls restore, visits change
    // memory and save() does the writing.
    ColdStateFileTest() : path(dir.root + "/state/cold-vmtas.state")
    {
        std::filesystem::create_directories(dir.root + "/state");
        file = new File(StringDsc(path.c_str()));
        rerouter->configure(Ptr<const OvConfig>(config));
    }
    void save() { rerouter->writeObject(file, Ptr<const SecurityAttr>(new SecurityAttr(0640))); }
    // Reads content into a fresh rerouter; the exception text or "".
    std::string load(const std::string& content, Ptr<ClockedRerouter>& into)
    {
        spoolfix::writeFile(path, content);
        // The new rerouter is handed out even when the read below fails, so that the caller can
        // check what state a failed load left. Its clock shows 2026-03-04, and content dated that
        // day counts as today's.
        into = new ClockedRerouter();
        into->configure(Ptr<const OvConfig>(config));
        try {
            into->readObject(file);
        } catch (const IOException& e) {
            return text(e.getMessage()) + " status=" + std::to_string(e.getStatus());
        }
        return "";
    }

    std::string path;
    Ptr<File> file;
};

TEST_F(ColdStateFileTest, SavedCountersComeBackOnTheSameDay)
{
    for (const char* a : {"a@warm.test", "b@warm.test", "c@other.test"})
        visit(a);
    // The mode is exact whatever the process's umask.
    mode_t old = ::umask(077);
    // With umask 077 a plain create with mode 0640 would end up as 0600. The umask belongs to the
    // whole process, so it is put back right after the save, before a failing assertion can leave
    // the test.
    save();
    ::umask(old);
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    // The mask removes the file type bits and keeps the permissions along with the set-id and
    // sticky bits.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    std::string saved = spoolfix::readFile(path);
    // The file starts with its format version and the start of the counting period. Each counter
    // follows on its own line as domain/vmta,cold vmta,count.
    EXPECT_EQ(0u, saved.find("2,2026-03-04 10:20:30\n")) << saved;
    EXPECT_NE(std::string::npos, saved.find("warm.test/v1,c")) << saved;

    Ptr<ClockedRerouter> copy(new ClockedRerouter());
    copy->now = NumericTime::parse(SSTR("2026-03-04 23:59:59"));
    // The copy was never configured, so reading counters needs no configuration. One second before
    // midnight still counts as the same day.
    copy->readObject(file);
    EXPECT_EQ(dumpLines(), dumpLines(*copy));
    // The period start comes from the file and not from the reader's clock. Its line is 30
    // characters long: 10 for "startTime=", 19 for the time and 1 for the line feed.
    EXPECT_EQ("startTime=2026-03-04 10:20:30\n", text(copy->dbgDump()).substr(0, 30));

    // Yesterday's file is ignored: nothing changes.
    Ptr<ClockedRerouter> tomorrow(new ClockedRerouter());
    // Two seconds after the copy's clock, but on the next calendar day, which is what decides. The
    // age of the file in hours plays no part.
    tomorrow->now = NumericTime::parse(SSTR("2026-03-05 00:00:01"));
    tomorrow->configure(Ptr<const OvConfig>(config));
    tomorrow->readObject(file);
    EXPECT_EQ("startTime=2026-03-05 00:00:01\n", text(tomorrow->dbgDump()));
}

// Counters saved on a later day than the clock now shows (it was set back)
// stay until that day is over; a new day starts them afresh only once it
// comes after their day.
TEST_F(ColdStateFileTest, CountersOfALaterDayAreKeptUntilThatDayIsOver)
{
    // One recipient for each of two domains makes one counter each, which gives the three dump
    // lines asserted below.
    for (const char* a : {"a@warm.test", "c@other.test"})
        visit(a);
    save();
    const std::vector<std::string> counted = dumpLines();
    ASSERT_EQ(3u, counted.size());  // the period and two counters

    Ptr<ClockedRerouter> setBack(new ClockedRerouter());
    setBack->now = NumericTime::parse(SSTR("2026-03-03 23:00:00"));
    setBack->configure(Ptr<const OvConfig>(config));
    // The file's day lies ahead of this clock. Dropping the counters here would hand out the limit
    // of 2026-03-04 a second time once the clock reaches that day.
    setBack->readObject(file);
    EXPECT_EQ(counted, dumpLines(*setBack));
    // Still the day before, just after midnight into the counters' own day, and the last second of
    // that day. None of them comes after the counted day, so none may clear anything.
    const char* const days[] = {"2026-03-03 23:59:59", "2026-03-04 00:00:05", "2026-03-04 23:59:59"};
    for (const char* day : days) {
        setBack->startDay(NumericTime::parse(StringDsc(day)));
        EXPECT_EQ(counted, dumpLines(*setBack)) << day;
    }
    // The first time on a later day clears the counters and becomes the new period start.
    setBack->startDay(NumericTime::parse(SSTR("2026-03-05 00:00:05")));
    EXPECT_EQ("startTime=2026-03-05 00:00:05\n", text(setBack->dbgDump()));
    // The period is the new day's now: the day before starts nothing.
    setBack->startDay(NumericTime::parse(SSTR("2026-03-04 12:00:00")));
    EXPECT_EQ("startTime=2026-03-05 00:00:05\n", text(setBack->dbgDump()));
}

TEST_F(ColdStateFileTest, ReadingBothVersionsAndItsErrors)
{
    Ptr<ClockedRerouter> r;
    // Version 1 lines carry no cold virtual MTA, so the count goes to the name made of the virtual
    // MTA and "-cold". The carriage return before the line feed doesn't disturb the number.
    EXPECT_EQ("", load("1,2026-03-04 01:00:00\nwarm.test/v1,4\r\n", r));
    EXPECT_EQ("startTime=2026-03-04 01:00:00\nwarm.test/v1 v1-cold 4\n", text(r->dbgDump()));
    // Digits are read up to the first other character, so "7x" counts as 7. A field that starts
    // with no digit is an error, as the case with "x" below shows.
    EXPECT_EQ("", load("2,2026-03-04 01:00:00\nwarm.test/v1,c1,7x\n", r));
    EXPECT_EQ("startTime=2026-03-04 01:00:00\nwarm.test/v1 c1 7\n", text(r->dbgDump()));

    struct Case {
        const char* content;
        const char* error;
    } const cases[] = {
        {"", "Unsupported or invalid cold vmta counters file status=1010008"},
        {"3,2026-03-04 01:00:00\n", "Unsupported or invalid cold vmta counters file status=1010008"},
        {"2,2026-03-04 01:00:00\nwarm.test/v1,c1,-2\n",
         "Unable to parse \"warm.test/v1,c1,-2\" (in line 2) in cold vmta counters file: positive number expected "
         "status=1010008"},
        {"2,2026-03-04 01:00:00\nwarm.test/v1,c1,1\nnocomma\n",
         "Unable to parse \"nocomma\" (in line 3) in cold vmta counters file: comma missing status=1010008"},
        {"2,2026-03-04 01:00:00\nwarm.test/v1\n",
         "Unable to parse \"warm.test/v1\" (in line 2) in cold vmta counters file: comma missing status=1010008"},
        {"2,2026-03-04 01:00:00\nwarm.test/v1,c1,x\n",
         "Unable to parse \"warm.test/v1,c1,x\" (in line 2) in cold vmta counters file: number missing "
         "status=1010008"},
        // Cut inside its count: the last line has no line end.
        {"2,2026-03-04 01:00:00\nwarm.test/v1,c1,1",
         "Unable to parse \"warm.test/v1,c1,1\" (in line 2) in cold vmta counters file: line end missing "
         "status=1010008"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.error, load(c.content, r)) << c.content;
    // Just the start of the message is compared, because the time parser's own text follows it.
    std::string bad = load("2,yesterday\n", r);
    EXPECT_EQ(0u, bad.find("Unable to parse timestamp in \"2,yesterday\" in cold vmta counters file: ")) << bad;
    // A failed load keeps the state it had.
    EXPECT_EQ("startTime=2026-03-04 10:20:30\n", text(r->dbgDump()));
    ::unlink(path.c_str());
    // A missing file has its own exception type, so a caller can tell a first start from a file
    // that can't be read.
    EXPECT_THROW(r->readObject(file), FileNotFoundException);
}

TEST_F(ColdStateFileTest, WritingIsSafeAgainstLinksLeftoversAndFailures)
{
    visit("a@warm.test");
    // A leftover temporary that is a symbolic link is removed, not followed.
    const std::string victim = dir.root + "/victim";
    spoolfix::writeFile(victim, "keep me");
    // Opening the temporary name through this link would overwrite the victim. The save has to
    // replace the link itself, which the unchanged "keep me" shows.
    ASSERT_EQ(0, ::symlink(victim.c_str(), (path + ".tmp").c_str()));
    save();
    EXPECT_EQ("keep me", spoolfix::readFile(victim));
    std::string good = spoolfix::readFile(path);
    EXPECT_EQ(0u, good.find("2,")) << good;
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // A failure leaves the old file as it was.
    std::filesystem::create_directories(path + ".tmp/blocked");
    // A non-empty directory now stands at the temporary name, and it can't be removed like a
    // leftover file. This visit changes the state, so a save that wrote anyway would show up as a
    // difference from the old content.
    visit("b@warm.test");
    EXPECT_THROW(save(), IOException);
    EXPECT_EQ(good, spoolfix::readFile(path));
    std::filesystem::remove_all(path + ".tmp");

    // A shorter state leaves nothing of the longer one; none deletes it.
    visit("c@other.test");
    save();
    rerouter->reset();
    visit("d@warm.test");
    save();
    // After the reset the rotation starts again at the first cold one.
    const std::string firstCold = good.find(",c1,") != std::string::npos ? "c1" : "c2";
    // The previous save held three counters and this one holds one. Comparing the whole content
    // would reveal any remains of the longer file.
    EXPECT_EQ("2,2026-03-04 10:20:30\nwarm.test/v1," + firstCold + ",1\n", spoolfix::readFile(path));
    rerouter->reset();
    save();
    // Without counters there is nothing to keep, and the save removes the file instead of leaving
    // a bare header.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ColdStateFileTest, EachColdChoiceIsSavedBeforeItIsUsed)
{
    // Ties the rerouter to the file. From here each cold choice is written by the visit itself,
    // without a call to save().
    rerouter->restore(file);  // no file yet: nothing to load
    EXPECT_FALSE(std::filesystem::exists(path));
    // A crash after any visit finds every choice handed out in the file.
    for (int i = 0; i < 7; ++i) {
        const std::string vmta = visit("a@warm.test");
        Ptr<ClockedRerouter> after(new ClockedRerouter());
        after->configure(Ptr<const OvConfig>(config));
        after->readObject(file);
        std::vector<std::string> saved = dumpLines(*after);
        // The second rerouter stands for a restart right after this visit. Equal dumps mean the
        // file was already up to date when visit returned.
        EXPECT_EQ(dumpLines(), saved) << i;
        // Visits 0 to 5 use up 2 x 3 cold messages, so v1 comes back at index 6 and not before.
        EXPECT_EQ(i == 6, vmta == "v1") << i << " " << vmta;
    }
    EXPECT_EQ((std::vector<std::string>{"startTime=2026-03-04 10:20:30", "warm.test/v1 c1 3", "warm.test/v1 c2 3"}),
              dumpLines());
    // Recipients without a cold choice save nothing.
    std::filesystem::remove(path);
    // plain.test has no limit, and warm.test is full after the loop. Neither visit makes a cold
    // choice, so the removed file must not reappear.
    visit("a@plain.test");
    visit("b@warm.test");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ColdStateFileTest, AChoiceThatCannotBeSavedIsNotUsed)
{
    rerouter->restore(file);
    const std::string first = visit("a@warm.test");
    const std::string saved = spoolfix::readFile(path);
    // The counts above 0 (a counter looked at is made at 0).
    auto counted = [this] {
        std::vector<std::string> lines = dumpLines();
        // The start time line ends in ":30" and is not caught by this filter, so it stays part of
        // the comparison.
        std::erase_if(lines, [](const std::string& l) { return l.ends_with(" 0"); });
        return lines;
    };
    std::vector<std::string> before = counted();
    // The temporary file cannot be made: the recipient keeps its virtual
    // MTA and the count is taken back.
    std::filesystem::create_directories(path + ".tmp/blocked");
    EXPECT_EQ("v1", visit("b@warm.test"));
    // A second failure in a row shows that each one takes back its own count. Counts that stayed
    // would use up the day's limit without any mail sent.
    EXPECT_EQ("v1", visit("c@warm.test"));
    EXPECT_EQ(before, counted());
    EXPECT_EQ(saved, spoolfix::readFile(path));
    std::filesystem::remove_all(path + ".tmp");
    const std::string next = visit("d@warm.test");
    // Either name is right, since the failed attempts may have moved the rotation even though they
    // left no count.
    EXPECT_TRUE(next == "c1" || next == "c2") << next;
    EXPECT_NE(saved, spoolfix::readFile(path));
}

TEST_F(ColdStateFileTest, AStateFileThatIsNoSingleLinkRegularFileIsSetAsideUnread)
{
    // The content is well formed and dated today, so a refusal below can be due to nothing but the
    // kind of file it sits in.
    const std::string counters = "2,2026-03-04 01:00:00\nwarm.test/v1,c1,3\n";
    const std::string target = dir.root + "/root-only";
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* problem;
    } const cases[] = {
        {"a link", [&] { std::filesystem::create_symlink(target, path); }, "is a symbolic link"},
        {"a second link", [&] { std::filesystem::create_hard_link(target, path); }, "has 2 links"},
        {"writable by others",
         [&] {
             spoolfix::writeFile(path, counters);
             std::filesystem::permissions(path, std::filesystem::perms::others_write,
                                          std::filesystem::perm_options::add);
         },
         "is writable by others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The planting functions need both names free. The previous case's restore has already
        // moved its entry away from path, which leaves just the set-aside one to remove.
        std::filesystem::remove(path + ".damaged");
        spoolfix::writeFile(target, counters);
        c.plant();
        Ptr<ClockedRerouter> r(new ClockedRerouter());
        r->configure(Ptr<const OvConfig>(config));
        try {
            r->readObject(file);
            ADD_FAILURE() << "read";
        } catch (const FileNotFoundException&) {
            // Being taken as missing would be a silent start without counters, so this type is
            // caught ahead of the general one and fails the test.
            ADD_FAILURE() << "taken as missing";
        } catch (const IOException& e) {
            EXPECT_EQ(c.problem, text(e.getMessage()));
        }
        EXPECT_NO_THROW(r->restore(file));
        // Nothing of it was taken; the planted entry itself was moved.
        EXPECT_EQ(std::vector<std::string>{"startTime=2026-03-04 10:20:30"}, dumpLines(*r));
        // Uses symlink_status because exists on the path alone follows a link and would report on
        // its target instead of the entry itself.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path + ".damaged")));
        EXPECT_EQ(counters, spoolfix::readFile(target));
    }
}

TEST_F(ColdStateFileTest, ADamagedFileIsSetAsideAndWhatItNamesIsFullForTheDay)
{
    // The limit isn't known while a damaged file is read, so what it names gets this value instead
    // of a count.
    const std::string full = std::to_string(ColdVmtaRerouter::kFull);
    // In "cut in a count" the unfinished line still names c1, which becomes full while c2 stays
    // free, so both recipients get c2. In "cut in a name" the remaining "c" fits c1 and c2, so
    // both become full and v1 is kept. Intact lines such as other.test/v1,c2,1 become full too,
    // because their counts are no longer relied on.
    struct Case {
        const char* name;
        const char* content;
        std::vector<std::string> dump;  // after the restore
        std::vector<std::string> next;  // the next two recipients of warm.test
    } const cases[] = {
        {"empty", "", {"startTime=2026-03-04 10:20:30"}, {"c1", "c2"}},
        {"cut in the period", "2,2026-03-0", {"startTime=2026-03-04 10:20:30"}, {"c1", "c2"}},
        {"cut in a count", "2,2026-03-04 01:00:00\nother.test/v1,c2,1\nwarm.test/v1,c1,1",
         {"startTime=2026-03-04 01:00:00", "other.test/v1 c2 " + full, "warm.test/v1 c1 " + full},
         {"c2", "c2"}},
        {"cut in a name", "2,2026-03-04 01:00:00\nother.test/v1,c2,1\nwarm.test/v1,c",
         {"startTime=2026-03-04 01:00:00", "other.test/v1 c2 " + full, "warm.test/v1 c1 " + full,
          "warm.test/v1 c2 " + full},
         {"v1", "v1"}},
        {"a bad line", "2,2026-03-04 01:00:00\nwarm.test/v1,c2,x\nwarm.test/v1,c1,2\n",
         {"startTime=2026-03-04 01:00:00", "warm.test/v1 c1 " + full, "warm.test/v1 c2 " + full},
         {"v1", "v1"}},
        // Another day's counters are not today's, damaged or not.
        {"another day", "2,2026-03-03 01:00:00\nwarm.test/v1,c", {"startTime=2026-03-04 10:20:30"}, {"c1", "c2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path + ".damaged");
        spoolfix::writeFile(path, c.content);
        Ptr<ClockedRerouter> r(new ClockedRerouter());
        r->configure(Ptr<const OvConfig>(config));
        EXPECT_NO_THROW(r->restore(file));
        EXPECT_EQ(c.dump, dumpLines(*r));
        // A file of another day is simply out of date, so it is not set aside even though it is
        // cut.
        const bool today = std::string(c.name) != "another day";
        EXPECT_EQ(today, std::filesystem::exists(path + ".damaged"));
        if (today) {
            EXPECT_EQ(c.content, spoolfix::readFile(path + ".damaged"));
        }
        std::vector<std::string> next;
        for (const char* a : {"a@warm.test", "b@warm.test"}) {
            RcptSpec spec{a};
            std::unique_ptr<Recipient> rcpt(makeRecipient(message, spec));
            rcpt->setVirtualMta(Ptr<StringObject>(new StringObject(SSTR("v1"))));
            // Does what visit does, but on the restored rerouter instead of the fixture's.
            r->rerouteIfBelowLimit(rcpt.get());
            next.push_back(text(rcpt->getVariable(SSTR("*vmta"))->getString()));
        }
        // Two free cold virtual MTAs take one each, in either order.
        std::sort(next.begin(), next.end());
        EXPECT_EQ(c.next, next);
        // What counts as full is saved at once and stays so through the
        // next start.
        Ptr<ClockedRerouter> again(new ClockedRerouter());
        again->configure(Ptr<const OvConfig>(config));
        again->readObject(file);
        EXPECT_EQ(dumpLines(*r), dumpLines(*again));
    }
}

TEST_F(ColdStateFileTest, CountersThatFormNoQueueNameAreSkippedAndTheRestSaved)
{
    visit("a@warm.test");
    // Calls the rerouter directly, so that a counter arises for a domain with an empty label,
    // which can't be part of a queue name. One such entry must not keep the others from being
    // saved.
    rerouter->getReroute(SSTR("bad..domain"), Ptr<StringObject>(new StringObject(SSTR("v1"))), 5);
    save();
    std::string saved = spoolfix::readFile(path);
    EXPECT_NE(std::string::npos, saved.find("warm.test/v1,")) << saved;
    EXPECT_EQ(std::string::npos, saved.find("bad..domain")) << saved;
}

TEST(ColdVmtaCommandTest, DumpsTheRerouter)
{
    DebugCmd* cmd = DebugCmd::Find(SSTR("SHOW-COLD-VMTA-REROUTE"));
    ASSERT_TRUE(cmd);
    String out;
    EXPECT_TRUE(cmd->Execute(out, ArgList()));
    // The command shows the rerouter that the whole process shares, not one made by a test.
    EXPECT_EQ(text(ColdVmtaRerouter::getInstance()->dbgDump()), text(out));
}

}  // namespace

namespace {

TEST(ColdVmtaVisitorTest, TheSpoolWriterPinsEachReceivedRecipientThroughTheVisitor)
{
    KeepMainLog keepLog;
    spoolfix::SpoolEnv env;
    ASSERT_TRUE(env.start()) << env.error;
    ConfigDir dir;
    Ptr<OvConfig> config = loadTestConfig(dir, coldConfig());
    // The visitor works on this shared instance, so it is the one that needs the configuration.
    // The counters are cleared again at the end because later tests in the process would see them.
    Ptr<ColdVmtaRerouter> rerouter = ColdVmtaRerouter::getInstance();
    rerouter->configure(Ptr<const OvConfig>(config));
    SpoolFileWriter writer;
    Ptr<Message> message = gSpool.newMessage(0);
    writer.open(message);
    writer.setOriginator(SSTR("sender@origin.test"));
    for (const char* a : {"a@warm.test", "b@warm.test", "c@plain.test"}) {
        Recipient* r = writer.newRecipient();
        r->address = a;
        r->setVirtualMta(Ptr<StringObject>(new StringObject(SSTR("v1"))));
        writer.addRecipient(r);
        // The recipient from newRecipient stays with the caller, who deletes it after
        // addRecipient. The ones checked below come from the list that close returns.
        delete r;
    }
    writer.writeln(SSTR("Subject: x"));
    Ptr<SpoolFileWriter::RecipientList> stored =
        writer.close(nullptr, Ptr<RecipientVisitor>(ColdVmtaRerouter::getVisitor()));
    std::vector<std::string> vmtas;
    for (Recipient* r = stored->list.First(); r; r = stored->list.Next(r))
        vmtas.push_back(text(r->getVariable(SSTR("*vmta"))->getString()));
    ASSERT_EQ(3u, vmtas.size());
    // The first two recipients share domain and virtual MTA, so the rotation has to give them
    // different cold ones.
    EXPECT_NE(vmtas[0], vmtas[1]);
    EXPECT_TRUE(vmtas[0] == "c1" || vmtas[0] == "c2") << vmtas[0];
    EXPECT_TRUE(vmtas[1] == "c1" || vmtas[1] == "c2") << vmtas[1];
    EXPECT_EQ("v1", vmtas[2]);
    stored = nullptr;
    rerouter->reset();
}

}  // namespace
