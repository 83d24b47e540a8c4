/*
 * Exercises Recipient, the per-addressee part of a queued Message, through its variables, cloning,
 * marks, addresses, alias expansion, accounting output and spool record. Each test builds a
 * Message with newMessage(), hangs one or more recipients on it and checks their visible state.
 * Much of what a recipient answers comes from the message unless the recipient overrides it, so
 * tests change message fields such as merge and verp between calls to switch behaviour. Several
 * operations are allowed once per recipient or depend on an earlier one, and the tests pin that
 * order by expecting exceptions.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/EmailAddress.h"
#include "io/BinaryWriter.h"
#include "io/OutputStream.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"
#include "spool/MessageFixture.h"
#include "spool/Recipient.h"
#include "spool/RecipientRecord.h"
#include "spool/SpoolMemoryFile.h"
#include "util/LinkedList.h"

namespace {

// The returned Ptr holds one reference, and each Recipient built on the message adds its own, so a
// test may pass the result straight into a Recipient constructor without keeping it.
Ptr<Message> newMessage(const char* originator = "sender@example.com")
{
    Ptr<Message> m(new Message());
    m->originator = originator;
    return m;
}

// Maps a null result to "<null>" so that an undefined variable and one defined as empty text give
// different strings to compare.
std::string var(const Recipient& r, const char* name)
{
    Ptr<StringObject> v = r.getVariable(StringDsc(name));
    return v ? str(v->getString()) : std::string("<null>");
}

// Turns acceptance and refusal into one comparable string. Just IllegalEmailArgumentException is
// caught; another exception type, such as AssertionError, leaves the helper and fails the calling
// test.
std::string refusal(const std::function<void()>& f)
{
    try {
        f();
    } catch (const IllegalEmailArgumentException& e) {
        return str(e.getMessage());
    }
    return "<accepted>";
}

Ptr<LinkedList> targets(std::initializer_list<const char*> names)
{
    Ptr<LinkedList> list(new LinkedList());
    for (const char* n : names)
        list->addLast(Ptr<Object>(new StringObject(StringDsc(n))));
    return list;
}

}  // namespace

TEST(RecipientVariables, ReservedAndOrdinary)
{
    // Nothing is defined on the recipient yet, so the first group of lookups shows the fallbacks:
    // "*from", "*envid" and "*date" come from the message and "*to" from the address. Reserved
    // names match in either case.
    Ptr<Message> m = newMessage();
    m->envelopeId = "orvn-j1-2";
    m->arrivalDate = "Thu, 17 Dec 2026 20:00:00 +0000";
    Recipient r(m);
    r.address = "rcpt@example.org";
    EXPECT_EQ(var(r, "*FROM"), "sender@example.com");
    EXPECT_EQ(var(r, "*to"), "rcpt@example.org");
    // The job id is cut out of the envelope id: "orvn-j1-2" gives "j1".
    EXPECT_EQ(var(r, "*jobid"), "j1");
    EXPECT_EQ(var(r, "*envid"), "orvn-j1-2");
    EXPECT_EQ(var(r, "*date"), "Thu, 17 Dec 2026 20:00:00 +0000");
    // An unset "*vmta" reads as empty text, while an unknown reserved name or an undefined
    // ordinary one reads as null.
    EXPECT_EQ(var(r, "*vmta"), "");
    EXPECT_EQ(var(r, "*other"), "<null>");
    EXPECT_EQ(var(r, "name"), "<null>");
    // The lookups above must not have stored their fallback values in the recipient.
    EXPECT_FALSE(r.hasVariables());

    // An empty "*from" is a real definition: it hides the message's originator instead of falling
    // back to it.
    r.defineVariable(StringDsc("*from"), StringDsc(""));
    EXPECT_EQ(var(r, "*From"), "");
    r.defineVariable(StringDsc("*JobId"), StringDsc("own"));
    EXPECT_EQ(var(r, "*jobid"), "own");
    EXPECT_TRUE(r.hasSpecificJobId());
    // Defining the job id must not mark the envelope id as specific too, although the default job
    // id is derived from the envelope id.
    EXPECT_FALSE(r.hasSpecificEnvId());

    // doDefineVariable takes "*to", which defineVariable refuses as read-only. The value shown for
    // "*to" then differs from address, which stays as it was.
    r.doDefineVariable(StringDsc("*to"), StringDsc("shown@example.net"));
    EXPECT_EQ(var(r, "*TO"), "shown@example.net");
    EXPECT_EQ(str(r.address), "rcpt@example.org");

    // Ordinary names also ignore case, so the second definition replaces the first and a lookup in
    // a third spelling finds "v2".
    r.defineVariable(StringDsc("Name_1"), StringDsc("v1"));
    r.defineVariable(StringDsc("name_1"), StringDsc("v2"));
    EXPECT_EQ(var(r, "NAME_1"), "v2");
}

TEST(RecipientVariables, VmtaKeptOutsideTheMap)
{
    Recipient r(newMessage());
    r.doDefineVariable(StringDsc("*vmta"), StringDsc("pool1"));
    EXPECT_TRUE(r.hasSpecificVirtualMta());
    EXPECT_FALSE(r.hasVariables());
    // The map is created on demand. "*vmta" lives in a field of its own, so code that reads
    // variables directly must expect null even when a virtual MTA is set.
    EXPECT_EQ(r.variables.get(), nullptr);
    EXPECT_EQ(var(r, "*vmta"), "pool1");
    EXPECT_EQ(refusal([&] { r.setVirtualMta(nullptr); }), "null vmta passed to Recipient::setVirtualMta");
}

TEST(RecipientVariables, RefusedDefinitionsChangeNothing)
{
    // One recipient goes through the whole table, so an entry left behind by a refused definition
    // would show up in the size check further down.
    Recipient r(newMessage());
    struct Case { const char* name; const char* value; const char* text; };
    const Case cases[] = {
        {"*to", "a@b.com", "Variable *to is read-only, can't be redefined"},
        {"*To", "a@b.com", "Variable *to is read-only, can't be redefined"},
        {"", "x", "Illegal empty variable name"},
        {"*date", "x", "Variable *date is read-only, can't be redefined"},
        {"*DATE", "x", "Variable *date is read-only, can't be redefined"},
        {"*nope", "x", "Unknown reserved variable name \"*nope\""},
        {"*jobid", "a b", "Illegal character ' ' (0x20) in jobId"},
        {"*parts", "", "Error in parts list: empty parts list"},
        {"*PARTS", "3-1", "Error in parts list: decreasing range invalid"},
        {"*parts", "1,", "Error in parts list: missing parts range at the end"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal([&] { r.defineVariable(StringDsc(c.name), StringDsc(c.value)); }), c.text) << c.name;

    std::string bad = refusal([&] { r.defineVariable(StringDsc("my-var"), StringDsc("x")); });
    EXPECT_NE(bad.find("invalid character"), std::string::npos) << bad;
    // Pins just the end of the message, which must quote the name as given. A message shorter than
    // this suffix would make the subtraction wrap and substr throw std::out_of_range.
    EXPECT_EQ(bad.substr(bad.size() - std::string(" in variable name \"my-var\"").size()),
              " in variable name \"my-var\"");
    std::string addr = refusal([&] { r.defineVariable(StringDsc("*from"), StringDsc("user@nodot")); });
    // rfind with position 0 can match at the start alone, so this is a "starts with" check; the
    // address parser's own wording after the prefix is left open.
    EXPECT_EQ(addr.rfind("Error in address: ", 0), 0u) << addr;
    EXPECT_NE(refusal([&] { r.defineVariable(StringDsc("*envid"), StringDsc("a b")); }), "<accepted>");
    // A 35-character name of letters, digits and underscores is accepted.
    EXPECT_EQ(refusal([&] { r.defineVariable(StringDsc("abcXYZ_0123456789_abcdefghijklmnopq"), StringDsc("v")); }),
              "<accepted>");
    // The long name is the single entry, which proves that the refusals before it stored nothing.
    EXPECT_EQ(r.variables->size(), 1);
    EXPECT_EQ(refusal([&] { r.defineVariable(StringDsc("*Parts"), StringDsc("1-3,5")); }), "<accepted>");
    EXPECT_EQ(str(r.getVariable(StringDsc("*parts"))->getString()), "1-3,5");
}

// A client's parts list names each part once, in any order and in ranges;
// a stored list is taken back as it was stored.
TEST(RecipientVariables, APartsListNamesEachPartOnce)
{
    struct Case { const char* parts; const char* text; };
    // Ranges are inclusive and may come in any order, but may not overlap: in "7,4-6,1-4" part 4
    // lies in both 4-6 and 1-4, so 4 is reported. Part numbers reach 4294967295, the largest
    // 32-bit unsigned value, so a check that listed the parts of "1-4294967295" one by one would
    // be far too costly.
    const Case cases[] = {
        {"1-3,5", "<accepted>"},
        {"5,1-3", "<accepted>"},
        {"3,2,1", "<accepted>"},
        {"4-4,4294967295", "<accepted>"},
        {"1-4294967295", "<accepted>"},
        {"1,1", "Error in parts list: part 1 named more than once"},
        {"1-3,2", "Error in parts list: part 2 named more than once"},
        {"2,1-3", "Error in parts list: part 2 named more than once"},
        {"1-2,2-3", "Error in parts list: part 2 named more than once"},
        {"7,4-6,1-4", "Error in parts list: part 4 named more than once"},
        {"9,1-4294967295", "Error in parts list: part 9 named more than once"},
        {"3-1", "Error in parts list: decreasing range invalid"},
    };
    for (const Case& c : cases) {
        Recipient r(newMessage());
        // A valid list is stored first, so that a refused redefinition can be seen to leave the
        // old value "2" in place.
        r.defineVariable(StringDsc("*parts"), StringDsc("2"));
        EXPECT_EQ(refusal([&] { r.defineVariable(StringDsc("*Parts"), StringDsc(c.parts)); }), c.text) << c.parts;
        // The std::string on the right makes this a comparison of contents; two const char
        // pointers would be compared by address.
        EXPECT_EQ(var(r, "*parts"), c.text == std::string("<accepted>") ? c.parts : "2") << c.parts;
    }
    // Builds "1" followed by 4088 times ",1": 4089 entries in 8177 characters. A long list must
    // still be refused for its repeated part.
    std::string many = "1";
    for (int i = 0; i < 4088; ++i)
        many += ",1";
    Recipient r(newMessage());
    EXPECT_EQ(refusal([&] { r.defineVariable(StringDsc("*parts"), StringDsc(many.c_str())); }),
              "Error in parts list: part 1 named more than once");
    // doDefineVariable skips the duplicate check, so a list that defineVariable would refuse is
    // stored unchanged.
    r.doDefineVariable(StringDsc("*parts"), StringDsc("1,1"));
    EXPECT_EQ(var(r, "*parts"), "1,1");
}

TEST(RecipientVariables, PurgeKeepsEssentials)
{
    Ptr<Message> m = newMessage();
    Recipient r(m);
    r.defineVariable(StringDsc("*from"), StringDsc("x@example.com"));
    r.doDefineVariable(StringDsc("*to"), StringDsc("t@example.com"));
    r.defineVariable(StringDsc("*jobid"), StringDsc("j"));
    r.defineVariable(StringDsc("*envid"), StringDsc("e"));
    r.defineVariable(StringDsc("*parts"), StringDsc("1-3"));
    r.defineVariable(StringDsc("first"), StringDsc("F"));
    // Gives the recipient headers to add, so that the purge has more than variables to drop.
    r.kvssSign(StringDsc("X-Sig: 1\r\n"), nullptr);
    r.purgeVariables();
    EXPECT_TRUE(r.varsPurged());
    // The four survivors are "*from", "*to", "*jobid" and "*envid"; "*parts" and the ordinary
    // variable are gone.
    EXPECT_EQ(r.variables->size(), 4);
    EXPECT_EQ(var(r, "first"), "<null>");
    EXPECT_EQ(var(r, "*parts"), "<null>");
    EXPECT_EQ(var(r, "*jobid"), "j");
    EXPECT_EQ(r.getHeadersToAdd().get(), nullptr);
    // The header text is dropped but the mark that headers were customized stays, so later code
    // can still tell that something was there.
    EXPECT_TRUE(r.headersCustomized());
    // A clone of this purged recipient would silently lack its headers, so it is refused by
    // assertion. The delete frees the copy should clone() return after all.
    EXPECT_THROW(delete r.clone(), AssertionError);

    // This recipient also lost a variable, but its message is no merge and its headers were not
    // customized, so it can still be cloned. The copy starts with the purged mark cleared.
    Recipient plain(m);
    plain.defineVariable(StringDsc("first"), StringDsc("F"));
    plain.purgeVariables();
    Recipient* copy = plain.clone();
    EXPECT_FALSE(copy->varsPurged());
    delete copy;

    // The flag sits on the shared message, so setting it changes the answer for a recipient that
    // could be cloned a moment ago: in a merge the purged variables matter.
    m->merge = true;
    EXPECT_THROW(delete plain.clone(), AssertionError);
}

TEST(RecipientClone, SharesValuesNotContainers)
{
    Ptr<Message> m = newMessage();
    Recipient r(m);
    r.address = "a@example.com";
    r.notifyWhen = 129;
    r.defineVariable(StringDsc("v"), StringDsc("1"));
    r.addHeaderToRemove(StringDsc("X-Drop"));
    r.setVirtualMta(StringObject::New(StringDsc("vm")));
    Recipient* c = r.clone();
    EXPECT_EQ(c->message.get(), m.get());
    EXPECT_EQ(str(c->address), "a@example.com");
    EXPECT_EQ(c->notifyWhen, 129u);
    // The copy gets its own map and its own header set, while the strings inside the map, and the
    // vmta, are the same objects. Sharing is harmless here because a redefinition replaces the
    // entry in one map and does not alter the string.
    EXPECT_NE(c->variables.get(), r.variables.get());
    EXPECT_EQ(c->variables->get(StringDsc("v")).get(), r.variables->get(StringDsc("v")).get());
    EXPECT_NE(c->headersToRemove.get(), r.headersToRemove.get());
    EXPECT_EQ(c->vmta.get(), r.vmta.get());
    // Changes the copy's containers; the original must still read "1" and hold one header to
    // remove.
    c->defineVariable(StringDsc("v"), StringDsc("2"));
    c->addHeaderToRemove(StringDsc("X-Other"));
    EXPECT_EQ(var(r, "v"), "1");
    EXPECT_EQ(r.headersToRemove->size(), 1);
    EXPECT_TRUE(r.isSameAs(&r));
    EXPECT_FALSE(r.isSameAs(c));
    delete c;
}

TEST(RecipientClone, RareFieldsAreCopiedNotShared)
{
    Ptr<Message> m = newMessage();
    Recipient r(m);
    r.address = "a@example.com";
    // Before they are set, the report getters answer with defaults: action failed and an empty
    // report recipient.
    EXPECT_EQ(r.reportAction(), ReportActionFailed);
    EXPECT_TRUE(r.reportRecipient().isEmpty());
    ReportData data(0x04040700u, "mx.example", "smtp;451 later");
    std::unique_ptr<Recipient> rep(r.newReport(ReportActionDelayed, data));
    rep->setReportRecipient("admin@example.com");
    rep->setTimeKvssSigned(BinaryTime(0x55667788));
    std::unique_ptr<Recipient> copy(rep->clone());
    EXPECT_EQ(copy->timeKvssSigned().getTimet(), 0x55667788);
    // One of the two times is set and the other is not, which shows that clone() keeps them apart
    // and leaves the unset one at 0.
    EXPECT_EQ(copy->imprintTime().getValue(), 0);
    EXPECT_TRUE(copy->isReport);
    EXPECT_EQ(copy->reportAction(), ReportActionDelayed);
    EXPECT_EQ(copy->reportData().status, 0x04040700u);
    EXPECT_EQ(str(copy->reportData().remoteMta), "mx.example");
    EXPECT_EQ(str(copy->reportData().diag), "smtp;451 later");
    EXPECT_EQ(str(copy->reportRecipient()), "admin@example.com");
    // Writing through the copy must not reach the report it was cloned from, so the rare fields
    // need storage of their own in each recipient.
    copy->setReportRecipient("other@example.com");
    copy->setReportAction(ReportActionFailed);
    EXPECT_EQ(str(rep->reportRecipient()), "admin@example.com");
    EXPECT_EQ(rep->reportAction(), ReportActionDelayed);
    // newReport made a separate recipient; the one it was called on is still no report.
    EXPECT_FALSE(r.isReport);
    EXPECT_EQ(r.reportAction(), ReportActionFailed);
}

TEST(RecipientMarks, ImprintSignAndFilter)
{
    Ptr<Message> m = newMessage();
    m->merge = true;
    Recipient r(m);
    r.address = "old@example.com";
    Ptr<StringSet> drop(new StringSet());
    drop->add(StringDsc("X-A"));
    // In a merge, imprinting first keeps the old address as "*to" and then replaces address, so
    // text that uses "*to" goes on showing the original one.
    r.gmImprint(StringDsc("new@example.com"), StringDsc("H1: 1\r\n"), Ptr<StringSet const>(drop.get()));
    EXPECT_EQ(var(r, "*to"), "old@example.com");
    EXPECT_EQ(str(r.address), "new@example.com");
    EXPECT_TRUE(r.wasGmImprinted());
    EXPECT_NE(r.imprintTime().getValue(), 0);
    // A recipient may be imprinted once, and signed once as well; a second call is an assertion
    // failure even with empty headers.
    EXPECT_THROW(r.gmImprint(StringDsc("x@example.com"), StringDsc(""), nullptr), AssertionError);
    r.kvssSign(StringDsc("H2: 2\r\n"), nullptr);
    EXPECT_THROW(r.kvssSign(StringDsc(""), nullptr), AssertionError);
    // The signing headers are appended to those of the imprint, so the order of the two calls
    // fixes the order of the header lines.
    EXPECT_EQ(str(r.getHeadersToAdd()->getString()), "H1: 1\r\nH2: 2\r\n");
    EXPECT_TRUE(r.getHeadersToRemove()->contains(StringDsc("x-a")));

    // Outside a merge the old address is not saved, so imprinting does not even create the
    // variable map.
    Recipient plain(newMessage());
    plain.address = "old@example.com";
    plain.gmImprint(StringDsc("new@example.com"), StringDsc(""), nullptr);
    EXPECT_EQ(plain.variables.get(), nullptr);

    plain.setWasFiltered(Recipient::FilterBounce);
    plain.setWasFiltered(Recipient::FilterFbl);
    // The two marks use separate bits and add up to 3. Setting one that is already set fails an
    // assertion.
    EXPECT_EQ(plain._filterFlags, 3);
    EXPECT_TRUE(plain.wasFiltered(Recipient::FilterBounce));
    EXPECT_TRUE(plain.wasFiltered(Recipient::FilterFbl));
    EXPECT_THROW(plain.setWasFiltered(Recipient::FilterFbl), AssertionError);

    // A merge recipient whose address cannot be kept as "*to" is not imprinted.
    Ptr<Message> merge = newMessage();
    merge->merge = true;
    Recipient bad(merge);
    bad.address = "no-domain";
    EXPECT_THROW(bad.gmImprint(StringDsc("new@example.com"), StringDsc("H: 1\r\n"), nullptr),
                 IllegalEmailArgumentException);
    // The exception must come before the first change: time, address, marks and variables are all
    // as they were, so the recipient is not left half imprinted.
    EXPECT_EQ(bad.imprintTime().getValue(), 0);
    EXPECT_EQ(str(bad.address), "no-domain");
    EXPECT_FALSE(bad.wasGmImprinted());
    EXPECT_FALSE(bad.headersCustomized());
    EXPECT_EQ(bad.variables.get(), nullptr);
}

TEST(RecipientVerp, Encoding)
{
    struct Case { const char* orig; const char* rcpt; const char* expected; };
    const Case cases[] = {
        {"bounce@mail.example", "a-b=c@dest.example", "bounce-a+2Db+3Dc=dest.example@mail.example"},
        {"bounce@mail.example", "plain", "bounce-plain@mail.example"},
        {"bounce@mail.example", "x_y+z", "bounce-x+5Fy+2Bz@mail.example"},
        {"bounce@mail.example", "u@bad_dom", "bounce-u+40bad+5Fdom@mail.example"},
        {"bounce@mail.example", "J.Doe@Dest.Example", "bounce-J.Doe=Dest.Example@mail.example"},
        {"bounce@mail.example", "\xC3\xA9@dest.example", "bounce-+C3+A9=dest.example@mail.example"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(str(Recipient::verpEncode(StringDsc(c.orig), StringDsc(c.rcpt))), c.expected) << c.rcpt;

    struct Bad { const char* orig; const char* text; };
    const Bad bad[] = {
        {"", "Illegal originator <> for VERP encoding (no domain)"},
        {"local", "Illegal originator <local> for VERP encoding (no domain)"},
    };
    // These refusals are caught as IllegalArgumentException, so the refusal() helper is not used.
    // ADD_FAILURE is needed because a call that returned normally would otherwise pass unnoticed.
    for (const Bad& b : bad) {
        try {
            Recipient::verpEncode(StringDsc(b.orig), StringDsc("r@x.com"));
            ADD_FAILURE() << b.orig;
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ(str(e.getMessage()), b.text);
        }
    }
    try {
        Recipient::verpEncode(StringDsc("\"open@x.com"), StringDsc("r@x.com"));
        ADD_FAILURE();
    } catch (const IllegalArgumentException& e) {
        // Checks the start of the message alone; what the parser adds about the unclosed quote is
        // not pinned.
        EXPECT_EQ(str(e.getMessage()).rfind("Error parsing originator <\"open@x.com> for VERP encoding: unable to parse", 0),
                  0u)
            << str(e.getMessage());
    }
}

TEST(RecipientAddresses, OriginatorDestinationNotify)
{
    Ptr<Message> m = newMessage("bounce@mail.example");
    Recipient r(m);
    r.address = "a-b@dest.example";
    EXPECT_EQ(str(r.getOriginator()->getString()), "bounce@mail.example");
    EXPECT_EQ(str(r.getSourceDomain()), "mail.example");
    EXPECT_EQ(str(r.getDestination().toString()), "a-b@dest.example");
    // A recipient whose notifyWhen was not set still asks for failure notices.
    EXPECT_TRUE(r.notifyFailure());

    // With verp on, the originator is computed for each recipient from its own address, so two
    // recipients of one message have different ones.
    m->verp = true;
    EXPECT_EQ(str(r.getOriginator()->getString()), "bounce-a+2Db=dest.example@mail.example");
    // The report goes back to the encoded originator, so a returned report identifies the failed
    // address. A report has no source domain or job id, and does not ask for a failure notice
    // itself, which keeps reports from causing further reports.
    Recipient* report = r.newReport(ReportActionFailed, ReportData(0x05010100, "", "smtp;550 no"));
    EXPECT_EQ(str(report->getDestination().toString()), "bounce-a+2Db=dest.example@mail.example");
    EXPECT_EQ(str(report->getSourceDomain()), "");
    EXPECT_EQ(str(report->getJobId()->getString()), "");
    EXPECT_FALSE(report->notifyFailure());
    // An explicit report recipient takes precedence over the originator.
    report->setReportRecipient("admin@example.com");
    EXPECT_EQ(str(report->getDestination().toString()), "admin@example.com");
    delete report;
    m->verp = false;

    struct Case { uint32_t notify; const char* from; bool expected; };
    // The bit 2 asks for failure notices and 128 marks the choice as specified, so 130 = 128 + 2
    // notifies while 128 alone does not. The originators "#@[]" and "" get no notice even when the
    // bit is set.
    const Case cases[] = {
        {2, "s@x.com", true}, {128, "s@x.com", false}, {130, "s@x.com", true},
        {2, "#@[]", false}, {2, "", false}, {1, "s@x.com", false},
    };
    for (const Case& c : cases) {
        Recipient x(newMessage(c.from));
        x.notifyWhen = c.notify;
        EXPECT_EQ(x.notifyFailure(), c.expected) << c.notify << " " << c.from;
    }
}

TEST(RecipientReports, ConvertAndNewReport)
{
    Recipient r(newMessage());
    r.address = "a@example.com";
    r.notifyWhen = 7;
    r.entryTime = BinaryTime(1000);
    Recipient* rep = r.newReport(ReportActionDelayed, ReportData(0x04040700, "mx (1.2.3.4)", "x-orvn;late"));
    EXPECT_FALSE(r.isReport);
    EXPECT_EQ(r.notifyWhen, 7u);
    EXPECT_TRUE(rep->isReport);
    EXPECT_EQ(rep->reportAction(), ReportActionDelayed);
    EXPECT_EQ(rep->reportData().status, 0x04040700u);
    // The report drops the source's notifyWhen of 7 and gets an entry time that is set; the source
    // keeps its own values.
    EXPECT_EQ(rep->notifyWhen, 0u);
    EXPECT_NE(rep->entryTime.getValue(), 0);
    // The new report is in no list yet, so the caller owns it and must append or delete it.
    EXPECT_EQ(rep->_linkNext, nullptr);
    // A report cannot be made from a report, neither as a new recipient nor by converting it in
    // place.
    EXPECT_THROW(delete rep->newReport(ReportActionFailed, ReportData()), AssertionError);
    EXPECT_THROW(rep->convertToReport(ReportActionFailed, ReportData()), AssertionError);
    delete rep;
}

TEST(RecipientAlias, Expansion)
{
    Ptr<Message> m = newMessage();
    Recipient r(m);
    r.address = "list@example.com";
    r.notifyWhen = 129;

    List<Recipient> out;
    r.expandAlias(out, targets({"a@x.com", "b@x.com", "c@x.com"}));
    // Three targets plus one report. The request for a success notice (bit 1) is answered at once
    // by an "expanded" report to the sender, so the targets carry 129 - 1 = 128 and do not ask
    // again.
    ASSERT_EQ(out.Count(), 4u);
    Recipient* e = out.First();
    for (const char* t : {"a@x.com", "b@x.com", "c@x.com"}) {
        EXPECT_EQ(str(e->address), t);
        EXPECT_EQ(e->notifyWhen, 128u);
        EXPECT_EQ(str(e->origRecipient), "rfc822;list@example.com");
        EXPECT_TRUE(e->aliasExpanded());
        EXPECT_FALSE(e->isReport);
        // After the third step e stands on the fourth element, the report that is checked after
        // the loop.
        e = out.Next(e);
    }
    EXPECT_TRUE(e->isReport);
    EXPECT_EQ(e->reportAction(), ReportActionExpanded);
    EXPECT_EQ(e->reportData().status, 0x02000000u);
    EXPECT_EQ(str(e->getDestination().toString()), "sender@example.com");
    EXPECT_FALSE(r.aliasExpanded());

    List<Recipient> one;
    // With a single target nothing is split, so the target keeps 129 and can answer the success
    // request itself; no report is added.
    r.expandAlias(one, targets({"only@x.com"}));
    ASSERT_EQ(one.Count(), 1u);
    EXPECT_EQ(one.First()->notifyWhen, 129u);
    EXPECT_EQ(str(one.First()->origRecipient), "rfc822;list@example.com");

    List<Recipient> self;
    // The target is the recipient's own address in other case, so there is no change of address to
    // record and origRecipient stays empty.
    r.expandAlias(self, targets({"LIST@example.com"}));
    ASSERT_EQ(self.Count(), 1u);
    EXPECT_TRUE(self.First()->origRecipient.isEmpty());

    Recipient quiet(m);
    quiet.address = "l@example.com";
    List<Recipient> cased;
    // Targets that differ just in case count as one. This recipient did not ask for success
    // notices, so no report joins the list either.
    quiet.expandAlias(cased, targets({"x@y.com", "X@Y.COM"}));
    EXPECT_EQ(cased.Count(), 1u);
    // A target equal to a recipient already in the list is dropped too.
    quiet.expandAlias(cased, targets({"X@y.com", "new@y.com"}));
    ASSERT_EQ(cased.Count(), 2u);
    EXPECT_EQ(str(cased.Last()->address), "new@y.com");

    Recipient withOrcpt(m);
    withOrcpt.address = "l@example.com";
    withOrcpt.origRecipient = "rfc822;orig@example.com";
    List<Recipient> kept;
    // An origRecipient that is already set is kept; it is not overwritten with the alias address.
    withOrcpt.expandAlias(kept, targets({"a@x.com", "b@x.com"}));
    ASSERT_EQ(kept.Count(), 2u);
    EXPECT_EQ(str(kept.First()->origRecipient), "rfc822;orig@example.com");

    List<Recipient> none;
    // Without a target list the recipient itself goes into the output, marked as expanded. That
    // mark is what makes the second expansion below throw.
    r.expandAlias(none, nullptr);
    ASSERT_EQ(none.Count(), 1u);
    EXPECT_TRUE(none.First()->aliasExpanded());
    try {
        none.First()->expandAlias(out, targets({"z@x.com"}));
        ADD_FAILURE();
    } catch (const IllegalStateException& ex) {
        EXPECT_EQ(str(ex.getMessage()), "Recipient <list@example.com> already expanded");
    }
    // The refused expansion must not have added anything to the list passed to it.
    EXPECT_EQ(out.Count(), 4u);
}

// A list of 200,000 targets, with a repeat in other case: walked by
// position and checked against every earlier one, it takes minutes.
TEST(RecipientAlias, ALongListIsExpandedInOnePass)
{
    constexpr int count = 200000;
    Ptr<LinkedList> list(new LinkedList());
    for (int i = 0; i < count; ++i) {
        std::string name = "u" + std::to_string(i) + "@x.example";
        list->addLast(Ptr<Object>(new StringObject(StringDsc(name.c_str()))));
    }
    list->addLast(Ptr<Object>(new StringObject(SSTR("U7@X.EXAMPLE"))));
    Ptr<Message> m = newMessage();
    Recipient r(m);
    r.address = "list@example.com";
    List<Recipient> out;
    // Carries the addresses already in the list from one call to the next, so the caller must pass
    // the same index with the same list.
    Recipient::Index index;
    r.expandAlias(out, list, index);
    ASSERT_EQ(out.Count(), static_cast<unsigned>(count));
    int i = 0;
    for (Recipient* e = out.First(); e; e = out.Next(e), ++i)
        ASSERT_EQ(str(e->address), "u" + std::to_string(i) + "@x.example");
    // The index goes on for the group's next recipient.
    Recipient other(m);
    other.address = "other@example.com";
    other.expandAlias(out, targets({"u1@x.example", "new@x.example"}), index);
    ASSERT_EQ(out.Count(), static_cast<unsigned>(count + 1));
    EXPECT_EQ(str(out.Last()->address), "new@x.example");
    out.Drop();
}

TEST(RecipientAlias, ReportRecipientTargets)
{
    Ptr<Message> m = newMessage();
    Recipient src(m);
    src.address = "a@example.com";
    Recipient* rep = src.newReport(ReportActionFailed, ReportData(0x05010100, "", ""));
    // Takes ownership of the report, which is freed when the list goes out of scope.
    List<Recipient> holder;
    holder.Append(rep);

    List<Recipient> same;
    // This is where the report would go anyway, apart from case, so no separate report recipient
    // is stored.
    rep->expandAlias(same, targets({"SENDER@example.com"}));
    ASSERT_EQ(same.Count(), 1u);
    EXPECT_TRUE(same.First()->reportRecipient().isEmpty());

    List<Recipient> two;
    rep->expandAlias(two, targets({"p@x.com", "q@x.com"}));
    ASSERT_EQ(two.Count(), 2u);
    // For a report the targets replace the destination, not address, which goes on naming the
    // recipient that the report is about.
    EXPECT_EQ(str(two.First()->reportRecipient()), "p@x.com");
    EXPECT_EQ(str(two.Last()->reportRecipient()), "q@x.com");
    EXPECT_EQ(str(two.Last()->address), "a@example.com");
}

TEST(RecipientAccounting, NamedFields)
{
    Ptr<Message> m = newMessage();
    m->sourceType = 0;
    m->envelopeId = "env1";
    Recipient r(m);
    r.address = "a@example.com";
    r.origRecipient = "rfc822;o@example.com";
    r.entryTime = BinaryTime(1700000000);
    RecordingProcessor p;
    r.writeNewAcct(p);
    // "or" is written for a recipient whose origRecipient is set; the time is in seconds since the
    // epoch.
    EXPECT_EQ(p.lines, (std::vector<std::string>{"timeQueued=1700000000", "r=a@example.com",
                                                 "or=rfc822;o@example.com"}));
    RecordingProcessor d;
    r.writePerDeliveryNewAcct(d);
    EXPECT_EQ(d.lines, (std::vector<std::string>{"begin source", "type=smtp", "end source",
                                                 "orig=sender@example.com", "envId=env1"}));

    Recipient* rep = r.newReport(ReportActionFailed, ReportData());
    rep->entryTime = BinaryTime(1700000100);
    RecordingProcessor q;
    rep->writeNewAcct(q);
    // For a report "r" is the destination, here the originator, and not the address it reports on.
    // Once a report recipient is set, that becomes "r" and the originator moves to "or".
    EXPECT_EQ(q.lines, (std::vector<std::string>{"timeQueued=1700000100", "r=sender@example.com"}));
    rep->setReportRecipient("admin@example.com");
    RecordingProcessor q2;
    rep->writeNewAcct(q2);
    EXPECT_EQ(q2.lines, (std::vector<std::string>{"timeQueued=1700000100", "r=admin@example.com",
                                                  "or=sender@example.com"}));
    RecordingProcessor q3;
    rep->writePerDeliveryNewAcct(q3);
    // A report is sent with an empty originator, and the envelope id of the message is left out
    // although it is set.
    EXPECT_EQ(q3.lines, (std::vector<std::string>{"begin source", "type=report", "end source", "orig="}));
    delete rep;
}

TEST(RecipientMessage, RecipientsHoldTheMessage)
{
    // Declared outside the inner scopes so that it is still there when the last recipient releases
    // the message.
    CountingReleaseHandler handler;
    {
        List<Recipient> list;
        {
            Ptr<Message> m(new Message());
            list.Append(new Recipient(m));
            list.Append(new Recipient(m));
            // The local Ptr and the two recipients hold one reference each. Leaving the scope
            // drops the first, and the recipients must keep the message alive.
            EXPECT_EQ(m->getRefCount(), 3);
        }
        EXPECT_EQ(handler.calls, 0);
        Recipient* first = list.First();
        // Unlinking hands the recipient back to the caller, who must delete it. The one left is
        // deleted with the list, and that releases the message, once.
        list.Unlink(first);
        delete first;
        EXPECT_EQ(handler.calls, 0);
    }
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(handler.countAtRelease, 0);
}

TEST(RecipientDump, Lines)
{
    Recipient r(newMessage());
    r.offset = 0x1F0;
    r.length = 42;
    r.address = "a@example.com";
    // 0x85 is 128 + 4 + 1, printed as "(specified)", "delay" and "success". The offset is printed
    // in hex and the length in decimal.
    r.notifyWhen = 0x85;
    EXPECT_EQ(str(r.dbgToString()),
              "offset          = 1F0\n"
              "length          = 42\n"
              "address         = <a@example.com>\n"
              "orig.Recipient  = \"\"\n"
              "notifyWhen      = success delay (specified)\n"
              "_aliasExpanded  = no\n"
              "_wasGmImprinted = no\n"
              "_wasKvssSigned  = no\n"
              "_filterFlags    = 0x0\n"
              "_varsPurged     = no\n"
              "_headersCustomized = no\n"
              "isReport        = false\n"
              "vmta            = \n");

    Recipient* rep = r.newReport(ReportActionExpanded, ReportData(0x02000000, "mx", "d"));
    rep->entryTime = BinaryTime(0);
    rep->addHeaderToRemove(StringDsc("X-A"));
    std::string d = str(rep->dbgToString());
    EXPECT_NE(d.find("notifyWhen      = never\n"), std::string::npos) << d;
    // The search text stops right after "entryTime = ", so the format of the time is not pinned.
    // The report lines and headersToRemove do not appear in the plain dump above.
    EXPECT_NE(d.find("isReport        = true\nentryTime       = "), std::string::npos) << d;
    EXPECT_NE(d.find("reportAction    = expanded\nreportStatus    = 2.0.0"), std::string::npos) << d;
    EXPECT_NE(d.find("reportRemoteMTA = \"mx\"\nreportDiag.Code = \"d\"\nreportRecipient = <>\nvmta            = \n"
                     "headersToRemove = X-A\n"),
              std::string::npos)
        << d;
    delete rep;
}

TEST(RecipientAccounting, BinaryFields)
{
    Recipient r(newMessage());
    r.address = "a@b";
    SpoolMemoryFile plain;
    BinaryWriter w(plain);
    r.writeAcct(w);
    // Tag 0x51, payload length 5, then the string length 3, "a@b" and a zero byte: 2 + 5 = 7
    // bytes. The literal is split before "a@b" because a hex escape would take in the "a" as a
    // further digit, and the explicit length is needed because of the zero byte.
    EXPECT_EQ(plain.data, std::string("\x51\x05\x03" "a@b" "\x00", 7));
    EXPECT_EQ(r.getAcctLength(), 7);

    Recipient* rep = r.newReport(ReportActionExpanded, ReportData(0x02000000, "", "x"));
    rep->entryTime = BinaryTime(0x01020304);
    rep->setImprintTime(BinaryTime(0x0A0B0C0D));
    SpoolMemoryFile out;
    BinaryWriter w2(out);
    rep->writeAcct(w2);
    // A report adds the imprint time, then the entry time, each as a tag and four bytes with the
    // high byte first, and then a block with 8 payload bytes holding the status, an empty remote
    // MTA and "x" after its length. That makes 7 + 5 + 5 + 10 = 27, which getAcctLength must
    // predict exactly.
    EXPECT_EQ(out.data, std::string("\x51\x05\x03" "a@b" "\x00"
                                    "\x22\x0A\x0B\x0C\x0D"
                                    "\x16\x01\x02\x03\x04"
                                    "\x52\x08\x04\x02\x00\x00\x00\x00\x01x",
                                    27));
    EXPECT_EQ(rep->getAcctLength(), 27);
    delete rep;
}

// The spool-record members write and read exactly what the record codec does.
TEST(RecipientSpoolRecord, ForwardsToTheRecordCodec)
{
    Ptr<Message> m = newMessage();
    Recipient r(m);
    r.address = "a@b.com";
    r.origRecipient = "rfc822;x@y.com";
    r.defineVariable(StringDsc("name"), StringDsc("value"));
    r.defineVariable(StringDsc("*vmta"), StringDsc("pool1"));
    r.addHeaderToRemove(StringDsc("Subject"));

    // Three filler bytes put the record at position 3, so that an offset taken from the file
    // position can be told from one left at 0.
    SpoolMemoryFile viaCodec(std::string(3, 'x')), viaMember(std::string(3, 'x'));
    viaCodec.seek(3);
    viaMember.seek(3);
    RecipientRecord::write(r, viaCodec);
    int32_t codecOffset = r.offset, codecLength = r.length;
    // Clears what the codec call stored, so the checks below see values set by writeObject itself.
    r.offset = r.length = 0;
    r.writeObject(viaMember);
    EXPECT_EQ(viaMember.data, viaCodec.data);
    EXPECT_EQ(r.offset, codecOffset);
    EXPECT_EQ(r.offset, 3);
    EXPECT_EQ(r.length, codecLength);
    ASSERT_GT(r.length, 0);

    SpoolMemoryFile in1(viaMember.data), in2(viaMember.data);
    in1.seek(3);
    in2.seek(3);
    SpoolRecordReader reader1(in1), reader2(in2);
    std::unique_ptr<Recipient> read(Recipient::readObject(reader1, m));
    std::unique_ptr<Recipient> model(RecipientRecord::read(reader2, m));
    // Both readers must stop at the same byte, or a record following this one would be read from
    // the wrong place.
    EXPECT_EQ(in1.getPosition(), in2.getPosition());
    EXPECT_EQ(str(read->dbgToString()), str(model->dbgToString()));
    EXPECT_TRUE(read->isSameAs(&r));
    EXPECT_EQ(read->message.get(), m.get());

    r.purgeVariables();
    ASSERT_EQ(r.getVariable(StringDsc("name")).get(), nullptr);
    SpoolMemoryFile in3(viaMember.data);
    in3.seek(3);
    SpoolRecordReader reader3(in3);
    // Reads the same record again from its start. The variable and the header to remove come back,
    // the purged mark is cleared, and the recipient again equals the one read before the purge.
    r.reloadVariables(reader3);
    EXPECT_FALSE(r.varsPurged());
    EXPECT_EQ(str(r.getVariable(StringDsc("name"))->getString()), "value");
    EXPECT_TRUE(r.getHeadersToRemove()->contains(StringDsc("Subject")));
    EXPECT_TRUE(read->isSameAs(&r));
}
