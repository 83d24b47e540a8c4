// The reception header filter: takes the virtual MTA, job id and envelope id
// from X-headers, drops Received fields, rewrites the From field and collects
// the header values a pattern list needs to choose the virtual MTA.
#pragma once

#include "config/PatternList.h"
#include "config/RewriteList.h"
#include "lang/StringObject.h"
#include "spool/AbstractHeaderFilter.h"
#include "util/StringMap.h"

class SpoolHeaderFilter : public AbstractHeaderFilter {
public:
    explicit SpoolHeaderFilter(LineWriter& next);

    void reset() override;
    bool shouldFilter(const StringDsc& name) const override;
    void filter(const StringDsc& name, const StringDsc& beforeColon, const StringDsc& value) override;

    void enableXVirtualMta(bool process, bool retain);
    void enableXEnvid(bool process) { _processXEnvid = process; }
    void enableXJob(bool process, bool retain);
    void setJobIdHeader(const CString& name) { _jobIdHeader = name; }
    void enableRemoveReceived(bool remove) { _removeReceived = remove; }
    void setRewriteList(const Ptr<RewriteList const>& list) { _rewriteList = list; }
    void setPatternList(const Ptr<PatternList const>& list);
    // Ignored once an X-Virtual-MTA field was acted on.
    void setDefaultVirtualMta(const StringDsc& name);

    bool xEnvidSeen() const { return _xEnvidSeen; }
    // IllegalStateException "x-envid processing not enabled".
    String getEnvelopeId() const;
    bool xJobSeen() const { return _xJobSeen; }
    bool hasJobId() const { return _jobId.length > 0; }
    // IllegalStateException "no jobId available".
    String getJobId() const;
    // X-Virtual-MTA value, else the pattern list's choice, else the default;
    // possibly empty.
    Ptr<StringObject> getVirtualMta(const StringDsc& sender, const StringDsc& recipient) const;

    // The first token of a field value (empty for a blank value).
    static StringDsc firstToken(const StringDsc& value);

private:
    bool _processXVirtualMta;
    bool _retainXVirtualMta;
    bool _processXEnvid;
    bool _xEnvidSeen;
    String _envelopeId;
    bool _processXJob;
    bool _retainXJob;
    bool _xJobSeen;
    String _jobIdHeader;
    String _jobId;
    bool _removeReceived;
    Ptr<RewriteList const> _rewriteList;
    Ptr<PatternList const> _patternList;
    Ptr<StringMap> _headerValues;
    Ptr<StringObject> _virtualMta;
    bool _xVirtualMtaSeen;
};
