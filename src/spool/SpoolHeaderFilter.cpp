/*
 * Picks routing values out of the header fields of a message while passing the fields on. The
 * settings are made after reset(), which clears them; shouldFilter() then names the fields of
 * interest and filter() takes each one, records its value and writes it on unless it is to be
 * dropped. The getters combine what was seen with the defaults, so their answers are final only
 * when the header has passed through.
 */
#include "spool/SpoolHeaderFilter.h"

#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "util/LinkedList.h"

namespace {
constexpr CharSet tokenSpace(" \t\r\n");
}

SpoolHeaderFilter::SpoolHeaderFilter(LineWriter& next) : AbstractHeaderFilter(next)
{
    reset();
}

void SpoolHeaderFilter::reset()
{
    AbstractHeaderFilter::reset();
    _processXVirtualMta = false;
    _retainXVirtualMta = false;
    _processXEnvid = false;
    _xEnvidSeen = false;
    _envelopeId = StringDsc();
    _processXJob = false;
    _retainXJob = true;
    _xJobSeen = false;
    _jobIdHeader = StringDsc();
    _jobId = StringDsc();
    _removeReceived = false;
    _rewriteList = nullptr;
    _patternList = nullptr;
    _headerValues = nullptr;
    // An empty name rather than a null pointer, so getVirtualMta has an object to return even when
    // nothing was configured or found.
    _virtualMta = new StringObject(StringDsc());
    _xVirtualMtaSeen = false;
}

void SpoolHeaderFilter::enableXVirtualMta(bool process, bool retain)
{
    _processXVirtualMta = process;
    _retainXVirtualMta = retain;
}

void SpoolHeaderFilter::enableXJob(bool process, bool retain)
{
    _processXJob = process;
    _retainXJob = retain;
}

void SpoolHeaderFilter::setPatternList(const Ptr<PatternList const>& list)
{
    _patternList = list;
    // Values collected so far survive a change of the list, since the map is made only when there
    // is none.
    if (!_headerValues)
        _headerValues = new StringMap();
}

void SpoolHeaderFilter::setDefaultVirtualMta(const StringDsc& name)
{
    if (!_xVirtualMtaSeen)
        _virtualMta = new StringObject(name);
}

StringDsc SpoolHeaderFilter::firstToken(const StringDsc& value)
{
    int i = 0;
    while (i < value.length && tokenSpace.contains(value[i]))
        ++i;
    int j = i;
    while (j < value.length && !tokenSpace.contains(value[j]))
        ++j;
    // For " alpha beta" i stops at 1 and j at 6, giving "alpha"; a blank value leaves i and j both
    // at its length, giving an empty token.
    return value.substring(i, j);
}

bool SpoolHeaderFilter::shouldFilter(const StringDsc& name) const
{
    if (_processXVirtualMta && name.equalsIgnoreCase("x-virtual-mta"))
        return true;
    if (_processXEnvid && name.equalsIgnoreCase("x-envid"))
        return true;
    if (_processXJob && name.equalsIgnoreCase("x-job"))
        return true;
    if (_removeReceived && name.equalsIgnoreCase("received"))
        return true;
    if (_rewriteList && name.equalsIgnoreCase("from"))
        return true;
    if (_jobIdHeader.length > 0 && name.equalsIgnoreCase(_jobIdHeader))
        return true;
    return _patternList && _patternList->needsHeader(name);
}

void SpoolHeaderFilter::filter(const StringDsc& name, const StringDsc&, const StringDsc& value)
{
    bool keep = true;
    if (_processXVirtualMta && name.equalsIgnoreCase("x-virtual-mta")) {
        // With several such fields the last one decides, even if its value is blank: the seen
        // flag, not the name, shuts out the default and the pattern list.
        _virtualMta = new StringObject(firstToken(value));
        _xVirtualMtaSeen = true;
        keep = _retainXVirtualMta;
    } else if (_processXEnvid && name.equalsIgnoreCase("x-envid")) {
        _xEnvidSeen = true;
        _envelopeId = firstToken(value);
        keep = false;
    } else if (_processXJob && name.equalsIgnoreCase("x-job")) {
        _xJobSeen = true;
        _jobId = firstToken(value);
        keep = _retainXJob;
    } else if (_removeReceived && name.equalsIgnoreCase("received")) {
        keep = false;
    } else if (_jobIdHeader.length > 0 && name.equalsIgnoreCase(_jobIdHeader)) {
        // This field only fills a job id that is still empty and stays in the message. X-Job
        // overwrites instead, so it wins in either order unless its value is blank.
        if (_jobId.length == 0)
            _jobId = firstToken(value);
    }

    String rewritten;
    StringDsc text = value;
    if (_rewriteList && name.equalsIgnoreCase("from")) {
        rewritten = _rewriteList->rewriteHeader(name, value);
        // An empty rewrite result leaves the From value as it came.
        if (rewritten.length > 0)
            text = rewritten;
    }
    if (keep)
        writeField(name, text);

    // Fields dropped above still count for the pattern list, and From is collected in its
    // rewritten form. Once X-Virtual-MTA has been seen the list is not consulted, so collecting
    // more would be wasted. Repeated fields add to one list per name, in order of arrival.
    if (!_xVirtualMtaSeen && _patternList && _patternList->needsHeader(name)) {
        chargeKept(text.length);
        Ptr<LinkedList> values = Ptr<LinkedList>(dynamic_cast<LinkedList*>(_headerValues->get(name).get()));
        if (!values) {
            values = new LinkedList();
            _headerValues->put(name, Ptr<Object>(values));
        }
        values->addLast(Ptr<Object>(new StringObject(text)));
    }
}

String SpoolHeaderFilter::getEnvelopeId() const
{
    if (!_processXEnvid)
        throw IllegalStateException(SSTR("x-envid processing not enabled"));
    return _envelopeId;
}

String SpoolHeaderFilter::getJobId() const
{
    if (_jobId.length == 0)
        throw IllegalStateException(SSTR("no jobId available"));
    return _jobId;
}

Ptr<StringObject> SpoolHeaderFilter::getVirtualMta(const StringDsc& sender, const StringDsc& recipient) const
{
    if (!_xVirtualMtaSeen && _patternList) {
        // A null choice means no pattern decided, and the default set earlier applies.
        Ptr<StringObject> chosen = _patternList->getVirtualMta(sender, recipient, _headerValues);
        if (chosen)
            return chosen;
    }
    return _virtualMta;
}
