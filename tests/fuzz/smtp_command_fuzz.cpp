// The envelope command lines of the SMTP server and the batch-SMTP reader:
// every argument parser over the same line, with the command word of each
// put in front so that each parser reaches its arguments.
#include "FuzzSupport.h"
#include "smtp/SMTPParser.h"

namespace {

class Receiver : public SMTPParser::Message, public SMTPParser::Recipient, public SMTPParser::ORDataReceiver {
public:
    void setOriginator(const StringDsc& v) override { keep(v); }
    void setBody(int) override {}
    void setEnvid(const StringDsc& v) override { keep(v); }
    void setRet(int) override {}
    void setSize(int64_t) override {}
    void setVerp() override {}
    void setMerge() override {}
    void setMailmergeVersion(int) override {}
    void setApi(const StringDsc& v) override { keep(v); }
    void setAddress(const StringDsc& v) override { keep(v); }
    void setNotify(int) override {}
    void setOrcpt(const StringDsc& v) override { keep(v); }
    void define(const StringDsc& name, const StringDsc& value) override
    {
        keep(name);
        keep(value);
    }
    bool setExtension(const StringDsc& keyword, const StringDsc& value) override
    {
        keep(keyword);
        keep(value);
        // Some keywords accepted and some refused, so both paths run.
        return keyword.length % 2 == 0;
    }

private:
    // A copy, so a value that points outside the line is caught.
    void keep(const StringDsc& v) { _last = String(v); }
    String _last;
};

template <class F>
void attempt(F&& parse)
{
    try {
        parse();
    } catch (const Exception& e) {
        fuzz::refused(e);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    StringDsc line = fuzz::text(data, size);
    Receiver r;
    auto with = [&line](const char* word) {
        String s(word);
        s.append(line);
        return s;
    };
    attempt([&] { SMTPParser::parseMail(line, r); });
    attempt([&] { SMTPParser::parseMail(with("MAIL FROM:"), r); });
    attempt([&] { SMTPParser::parseMail(with("XMRG FROM:"), r); });
    attempt([&] { SMTPParser::parseRcpt(with("RCPT TO:"), r); });
    attempt([&] { SMTPParser::parseOR(with("MAIL FROM:"), r); });
    attempt([&] { SMTPParser::parseOR(with("RCPT TO:"), r); });
    attempt([&] { SMTPParser::parseXdfn(with("XDFN "), r); });
    attempt([&] {
        int part = 0;
        bool last = false;
        SMTPParser::parseXprt(with("XPRT "), part, last);
    });
    attempt([&] {
        int chunk = 0, part = 0;
        bool last = false;
        SMTPParser::parseBdat(with("BDAT "), chunk, last, part);
    });
    attempt([&] {
        String s(line);
        unquoteAndUnescape(s);
    });
    return 0;
}
