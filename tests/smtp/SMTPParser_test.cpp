// The arguments of MAIL, XMRG, RCPT, XDFN, XPRT and BDAT: what reaches the
// receivers, and every refusal with its kind, code and text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "net/SMTPCommandException.h"
#include "smtp/SMTPParser.h"
#include "smtp/SmtpSessionBase.h"
#include "spool/Message.h"
#include "spool/Recipient.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Writes every call as a word into one log.
class Recorder : public SMTPParser::Message, public SMTPParser::Recipient {
public:
    void setOriginator(const StringDsc& s) override { add("orig=" + str(s)); }
    void setBody(int n) override { add("body=" + std::to_string(n)); }
    void setEnvid(const StringDsc& s) override { add("envid=" + str(s)); }
    void setRet(int n) override { add("ret=" + std::to_string(n)); }
    void setSize(int64_t n) override { add("size=" + std::to_string(n)); }
    void setVerp() override { add("verp"); }
    void setMerge() override { add("merge"); }
    void setMailmergeVersion(int n) override { add("version=" + std::to_string(n)); }
    void setApi(const StringDsc& s) override { add("api=" + str(s)); }
    void setAddress(const StringDsc& s) override { add("addr=" + str(s)); }
    void setNotify(int n) override { add("notify=" + std::to_string(n)); }
    void setOrcpt(const StringDsc& s) override { add("orcpt=" + str(s)); }
    void define(const StringDsc& name, const StringDsc& value) override { add("def[" + str(name) + "]=" + str(value)); }

    void add(const std::string& word) { log += (log.empty() ? "" : " ") + word; }
    std::string log;
};

// The calls, then " ! " with the kind, code and message of a refusal.
std::string outcome(Recorder& r, const std::function<void()>& parse)
{
    try {
        parse();
        return r.log;
    } catch (const SMTPSyntaxErrorException& e) {
        r.add("! syntax " + str(e.getCode()) + " " + str(e.getMessage()));
    } catch (const SMTPInvalidArgumentException& e) {
        r.add("! invalid " + str(e.getCode()) + " " + str(e.getMessage()));
    } catch (const SMTPCommandException& e) {
        r.add("! other " + str(e.getCode()) + " " + str(e.getMessage()));
    }
    return r.log;
}

struct Case {
    const char* line;
    const char* expected;
};

void runTable(const std::vector<Case>& cases, const std::function<void(const StringDsc&, Recorder&)>& parse)
{
    for (const Case& c : cases) {
        Recorder r;
        StringDsc line(c.line);
        EXPECT_EQ(outcome(r, [&] { parse(line, r); }), c.expected) << c.line;
    }
}

}  // namespace

TEST(SMTPParser, MailPathsAndBrackets)
{
    runTable(
        {
            {"MAIL FROM:<>", "orig="},
            {"MAIL FROM:<joe@a.b>", "orig=joe@a.b"},
            {"MAIL FROM:<joe@a.b.>", "orig=joe@a.b"},
            {"MAIL FROM:<joe@a.b..>", "orig=joe@a.b."},
            {"MAIL XYZ:<a>", "orig=a"},
            {"MAIL FROM: \t<a>", "orig=a"},
            {"MAIL FROM:a SIZE=5", "orig=a size=5"},
            {"MAIL FROM:", "orig="},
            {"MAIL FROM:<<a@b.c>>", "orig=a@b.c"},
            {"MAIL FROM:< a@b.c >", "orig=a@b.c"},
            {"MAIL FROM:<@r1.a,@r2.a:joe@a.b>", "orig=@r1.a,@r2.a:joe@a.b"},
            {"MAIL FROM:\"Joe Q\" <joe@a.b>", "orig=joe@a.b"},
            {"MAIL FROM:\"joe q\"@a.b SIZE=1", "orig=\"joe q\"@a.b size=1"},
            {"MAIL FROM:<\"a>b\"@c.d>", "orig=\"a>b\"@c.d"},
            {"MAIL FROM:<a\\>b@c.d>", "orig=a\\>b@c.d"},
            {"MAIL FROM <a>", "! syntax 501 5.5.2 ':' missing"},
            {"MAIL FROM:<a SIZE=10", "! syntax 501 5.5.2 improper bracketing"},
            {"MAIL FROM:<a>x", "! syntax 501 5.5.2 improper bracketing"},
            {"MAIL FROM:<<a>", "! syntax 501 5.5.2 improper bracketing"},
            {"MAIL FROM:<\"a@b.c>", "! syntax 501 5.5.2 unbalanced quotes"},
            {"MAIL FROM:<a\\", "! syntax 501 5.5.2 dangling backslash"},
        },
        [](const StringDsc& line, Recorder& r) { SMTPParser::parseMail(line, r); });
}

TEST(SMTPParser, MailParameters)
{
    runTable(
        {
            {"MAIL FROM:<a> SIZE=10 BODY=8bitmime RET=HDRS ENVID=x+2By VERP API=7 AUTH=<>",
             "orig=a size=10 body=1 ret=129 envid=x+2By verp api=7"},
            {"MAIL FROM:<a>  size=0   body=7BIT ret=full BODY=BINARYMIME", "orig=a size=0 body=0 ret=128 body=2"},
            {"MAIL FROM:<a> SIZE=2147483647", "orig=a size=2147483647"},
            // Any size is taken, one past 2^63-1 as that: the limit refuses it.
            {"MAIL FROM:<a> SIZE=2147483648", "orig=a size=2147483648"},
            {"MAIL FROM:<a> SIZE=4294967296", "orig=a size=4294967296"},
            {"MAIL FROM:<a> SIZE=99999999999999999999", "orig=a size=9223372036854775807"},
            {"MAIL FROM:<a> SIZE=12x", "orig=a ! invalid 501 5.5.4 invalid SIZE value: trailing characters after value"},
            {"MAIL FROM:<a> SIZE=-1", "orig=a ! invalid 501 5.5.4 invalid SIZE value: unsigned number expected"},
            {"MAIL FROM:<a> SIZE", "orig=a ! invalid 501 5.5.4 invalid SIZE value: number missing"},
            {"MAIL FROM:<a> SIZE=", "orig=a ! invalid 501 5.5.4 parameter value missing"},
            {"MAIL FROM:<a> BODY=9BIT", "orig=a ! invalid 501 5.5.4 parameter \"BODY=9BIT\" unrecognized"},
            {"MAIL FROM:<a> RET=ALL", "orig=a ! invalid 501 5.5.4 parameter \"RET=ALL\" unrecognized"},
            {"MAIL FROM:<a> SIZE=1 FOO=bar VERP", "orig=a size=1 ! invalid 501 5.5.4 parameter \"FOO=bar\" unrecognized"},
            {"MAIL FROM:<a> SIZES=1", "orig=a ! invalid 501 5.5.4 parameter \"SIZES=1\" unrecognized"},
            {"MAIL FROM:<a> ENVID=a+2", "orig=a ! syntax 501 5.5.2 illegal ENVID syntax: Hexchar (+XX) too short in xtext"},
            {"MAIL FROM:<a> AUTH=a=b", "orig=a ! invalid 501 5.5.4 parameter \"=b\" unrecognized"},
            {"MAIL FROM:<a> AUTH=a+zz", "orig=a ! syntax 501 5.5.2 illegal AUTH syntax: Invalid character 0x7A in hexchar"},
            // VERSION belongs to XMRG alone.
            {"MAIL FROM:<a> VERSION=2", "orig=a ! invalid 501 5.5.4 parameter \"VERSION=2\" unrecognized"},
            {"XMRG FROM:<a> VERSION=2", "merge orig=a version=2"},
            {"xmrg FROM:<a> VERSION=3", "merge orig=a version=3"},
            {"XMRGX FROM:<a> VERSION=2", "orig=a ! invalid 501 5.5.4 parameter \"VERSION=2\" unrecognized"},
            {"XMRG FROM:<a> VERSION=2147483648",
             "merge orig=a ! invalid 501 5.5.4 invalid VERSION value: number too large"},
            {"XMRG FROM:<a> VERSION=two", "merge orig=a ! invalid 501 5.5.4 invalid VERSION value: number missing"},
        },
        [](const StringDsc& line, Recorder& r) { SMTPParser::parseMail(line, r); });
}

TEST(SMTPParser, RcptParameters)
{
    runTable(
        {
            {"RCPT TO:<b@c.d.>", "addr=b@c.d"},
            {"RCPT TO:<b@c.d> NOTIFY=SUCCESS,DELAY ORCPT=rfc822;b+40c.d", "addr=b@c.d notify=133 orcpt=rfc822;b+40c.d"},
            // ORCPT becomes a notification field: no control byte may start a line there
            {"RCPT TO:<b> ORCPT=rfc822;b@c.d\r\nX-Injected:yes",
             "addr=b ! syntax 501 5.5.2 illegal ORCPT syntax: invalid character (0x0D)"},
            {"RCPT TO:<b> ORCPT=rfc822;b\x7f", "addr=b ! syntax 501 5.5.2 illegal ORCPT syntax: invalid character (0x7F)"},
            {"RCPT TO:<b> NOTIFY=NEVER", "addr=b notify=128"},
            {"RCPT TO:<b> notify=failure,", "addr=b notify=130"},
            {"RCPT TO:<b> NOTIFY=success,Failure,DELAY", "addr=b notify=135"},
            {"RCPT TO:<b> NOTIFY=SUCCESS,,DELAY", "addr=b ! invalid 501 5.5.4 parameter \"NOTIFY=SUCCESS,,DELAY\" unrecognized"},
            {"RCPT TO:<b> NOTIFY=SUCCESS,,", "addr=b ! invalid 501 5.5.4 parameter \"NOTIFY=SUCCESS,,\" unrecognized"},
            {"RCPT TO:<b> NOTIFY=,", "addr=b ! invalid 501 5.5.4 parameter \"NOTIFY=,\" unrecognized"},
            {"RCPT TO:<b> NOTIFY=NEVER,SUCCESS", "addr=b ! invalid 501 5.5.4 parameter \"NOTIFY=NEVER,SUCCESS\" unrecognized"},
            {"RCPT TO:<b> NOTIFY", "addr=b ! invalid 501 5.5.4 parameter \"NOTIFY\" unrecognized"},
            {"RCPT TO:<b> SIZE=1", "addr=b ! invalid 501 5.5.4 parameter \"SIZE=1\" unrecognized"},
            {"RCPT TO:b", "addr=b"},
            {"RCPT TO <b>", "! syntax 501 5.5.2 ':' missing"},
        },
        [](const StringDsc& line, Recorder& r) { SMTPParser::parseRcpt(line, r); });
}

TEST(SMTPParser, XdfnDefinitions)
{
    runTable(
        {
            {"XDFN a=\"x y\" b=c", "def[a]=x y def[b]=c"},
            {"XDFN\t a=1  b=", "def[a]=1 def[b]="},
            {"XDFN a b=c", "def[a b]=c"},
            {"XDFN a=\"x\\\"y\" b=\\\\", "def[a]=x\"y def[b]=\\"},
            {"XDFN", ""},
            {"XDFN =x", "! invalid 501 5.5.4 variable name missing"},
            {"XDFN a", "! invalid 501 5.5.4 '=' missing"},
            {"XDFN a=1 b", "def[a]=1 ! invalid 501 5.5.4 '=' missing"},
            {"XDFN a=x\"y\"", "! syntax 501 5.5.2 invalid quoting"},
            {"XDFN a=\"x", "! syntax 501 5.5.2 unbalanced quotes"},
            {"XDFN a=x\\", "! syntax 501 5.5.2 dangling backslash"},
        },
        [](const StringDsc& line, Recorder& r) { SMTPParser::parseXdfn(line, r); });
}

TEST(SMTPParser, XprtAndBdat)
{
    auto xprt = [](const StringDsc& line, Recorder& r) {
        int part = -1;
        bool last = true;
        SMTPParser::parseXprt(line, part, last);
        r.add("part=" + std::to_string(part) + (last ? " last" : ""));
    };
    runTable(
        {
            {"XPRT 3", "part=3"},
            {"XPRT 3 LAST", "part=3 last"},
            {"xprt  7\tlast  ", "part=7 last"},
            {"XPRT 2147483647", "part=2147483647"},
            {"XPRT 0", "! invalid 501 5.5.4 invalid part number"},
            {"XPRT 2147483648", "! invalid 501 5.5.4 invalid part number: number too large"},
            {"XPRT", "! invalid 501 5.5.4 invalid part number: number missing"},
            {"XPRT -2", "! invalid 501 5.5.4 invalid part number: unsigned number expected"},
            {"XPRT 3 LAST x", "! syntax 501 5.5.2 syntax error: trailing characters"},
            {"XPRT 3 FIRST", "! syntax 501 5.5.2 syntax error: trailing characters"},
            {"XPRT 3x", "! syntax 501 5.5.2 syntax error: trailing characters"},
        },
        xprt);

    auto bdat = [](const StringDsc& line, Recorder& r) {
        int size = -1;
        int part = -1;
        bool last = true;
        SMTPParser::parseBdat(line, size, last, part);
        r.add("size=" + std::to_string(size) + " part=" + std::to_string(part) + (last ? " last" : ""));
    };
    runTable(
        {
            {"BDAT 100", "size=100 part=0"},
            {"BDAT 100 LAST XPRT=2", "size=100 part=2 last"},
            {"bdat 100  xprt=2 last", "size=100 part=2 last"},
            {"BDAT 0 LAST", "size=0 part=0 last"},
            // A chunk past what any message may hold is refused as too large.
            {"BDAT 1073741824", "size=1073741824 part=0"},
            {"BDAT 1073741825", "! invalid 552 5.3.4 message too large"},
            {"BDAT 2147483648 LAST", "! invalid 552 5.3.4 message too large"},
            {"BDAT 99999999999999999999999", "! invalid 552 5.3.4 message too large"},
            {"BDAT", "! invalid 501 5.5.4 invalid BDAT chunk size: number missing"},
            {"BDAT 100 FOO", "! syntax 501 5.5.2 parameter \"FOO\" unrecognized"},
            {"BDAT 100x", "! syntax 501 5.5.2 parameter \"x\" unrecognized"},
            {"BDAT 100 XPRT=0", "! invalid 501 5.5.4 invalid part number"},
            {"BDAT 100 XPRT=x", "! invalid 501 5.5.4 number missing"},
            {"BDAT 100 XPRT=2147483648", "! invalid 501 5.5.4 number too large"},
        },
        bdat);
}

TEST(SMTPParser, UnquoteAndUnescape)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"\"quoted text\"", "quoted text"},
        {"\"\"", ""},
        {"a\\\\b\\c", "a\\bc"},
        {"\"a\\\"b\"", "a\"b"},
        {"\"unchecked end", "unchecked en"},
        {"\"", "! invalid quoting"},
        {"a\"b", "! invalid quoting"},
    };
    for (const auto& [in, expected] : cases) {
        String s(StringDsc(in.c_str()));
        std::string got;
        try {
            unquoteAndUnescape(s);
            got = str(s);
        } catch (const ParseException& e) {
            got = "! " + str(e.getMessage());
        }
        EXPECT_EQ(got, expected) << in;
    }
}

// The two reply forms of an SMTP error, and AUTH lines cut after the
// mechanism so that credentials never come back.
TEST(SMTPCommandException, ReplyForms)
{
    SMTPSyntaxErrorException e(SSTR("501 5.5.2"), SSTR("improper bracketing"));
    EXPECT_EQ(str(e.replyIn(SSTR("MAIL FROM:<a"))), "501 5.5.2 improper bracketing in \"MAIL FROM:<a\"");
    EXPECT_EQ(str(e.replyFor(SSTR("RCPT TO:<a"))), "501 5.5.2 improper bracketing for \"RCPT TO:<a\"");
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"AUTH PLAIN AGpvZQBzZWNyZXQ=", "AUTH PLAIN"},
        {"auth\tlogin am9l", "auth\tlogin"},
        {"AUTH  CRAM-MD5", "AUTH  CRAM-MD5"},
        {"AUTH", "AUTH"},
        {"AUTHX secret", "AUTHX secret"},
        {"MAIL FROM:<a> AUTH=secret", "MAIL FROM:<a> AUTH=secret"},
    };
    for (const auto& [line, echoed] : lines)
        EXPECT_EQ(str(SMTPCommandException::echoedLine(StringDsc(line.c_str()))), echoed) << line;
    SMTPCommandException auth(SSTR("501 5.5.2"), SSTR("invalid base64 encoding: x"));
    EXPECT_EQ(str(auth.replyIn(SSTR("AUTH PLAIN c2VjcmV0"))), "501 5.5.2 invalid base64 encoding: x in \"AUTH PLAIN\"");
}

// The server's recipient adapter fills a real recipient; a variable the
// recipient refuses becomes a 501 reply naming it.
TEST(SMTPParser, RecipientAdapterFillsTheRecipient)
{
    Ptr<Message> message(new Message());
    Recipient recipient(message);
    SmtpSessionBase::RecipientAdapter adapter(&recipient);
    SMTPParser::parseRcpt(SSTR("RCPT TO:<joe@a.b.> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;joe+40a.b"), adapter);
    EXPECT_EQ(str(recipient.address), "joe@a.b");
    EXPECT_EQ(recipient.notifyWhen, 0x83u);
    EXPECT_EQ(str(recipient.origRecipient), "rfc822;joe+40a.b");
    SMTPParser::parseXdfn(SSTR("XDFN name=\"Joe Q\" *parts=1,2"), adapter);
    EXPECT_EQ(str(recipient.getVariable(SSTR("name"))->getString()), "Joe Q");
    try {
        SMTPParser::parseXdfn(SSTR("XDFN *to=x"), adapter);
        ADD_FAILURE() << "defined *to";
    } catch (const SMTPInvalidArgumentException& e) {
        EXPECT_EQ(str(e.getCode()), "501 5.5.4");
        EXPECT_EQ(str(e.getMessage()), "error defining variable *to: Variable *to is read-only, can't be redefined");
    }
    SmtpSessionBase::MessageTooLargeException tooLarge(2000);
    EXPECT_EQ(str(tooLarge.replyIn(SSTR("MAIL FROM:<a> SIZE=2000"))),
              "552 5.3.4 message too large in \"MAIL FROM:<a> SIZE=2000\"");
    EXPECT_EQ(tooLarge.getSize(), 2000);
}
