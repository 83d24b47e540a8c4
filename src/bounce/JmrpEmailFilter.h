// Recognises the complaint mail of the JMRP feedback loop: multipart/mixed
// from the provider's sender address, subject "complaint about message from
// <IP>", with the reported message attached; records one "fbl" record.
#pragma once

#include "bounce/EmailFilter.h"
#include "bounce/ReportFields.h"
#include "config/EmailFilterThreadConfig.h"
#include "util/Pattern.h"
#include "util/StringMap.h"

class JmrpEmailFilter : public EmailFilter {
public:
    // The provider's sender address unless the configuration names another.
    static constexpr const char* kDefaultSender = EmailFilterThreadConfig::kDefaultJmrpSender;

    class FilterContext : public reportfields::ReportContext {
    public:
        FilterContext(Ptr<StringSet> headerNames);
        Ptr<MimeParser::HeaderHandler> newRootHeaderHandler() override;
        Ptr<MimeParser::Handler> newBodyHandler(const CString& contentType) override;

        String from;
        String subject;
    };

    class TopLevelHeaderHandler : public MimeParser::HeaderHandler {
    public:
        explicit TopLevelHeaderHandler(Ptr<FilterContext> context) : _context(context) {}
        void handleHeader(const StringDsc& name, const StringDsc& value) override;

    private:
        Ptr<FilterContext> _context;
    };

    // headerNames may be null; sender: the provider's address, compared
    // whole and without regard to case with the From value.
    explicit JmrpEmailFilter(Ptr<StringSet> headerNames, const StringDsc& sender = StringDsc(kDefaultSender));
    Ptr<XmlTree> filter(Ptr<EmailContentSender> email) const override;

private:
    Ptr<StringSet> _headerNames;
    String _sender;
    Ptr<Pattern> _subject;
};
