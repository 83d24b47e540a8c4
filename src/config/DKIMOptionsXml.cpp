// DKIMOptions::serialize: the DKIM part of the queue settings XML.
#include "config/DKIMOptions.h"
#include "config/XmlSerializer.h"

// Reads just the value of each setting, so an explicit, an inherited and a default option look the
// same in the output. An expireAfter of -1 is handed to writeTime as it is.
void DKIMOptions::serialize(XmlProcessor& out) const
{
    XmlSerializer xml(out);
    xml.handleString(SSTR("dkim-algorithm"), alg2String(algorithm.value));
    xml.handleString(SSTR("dkim-body-canon"), canon2String(bodyCanon.value));
    xml.handleString(SSTR("dkim-headers-canon"), canon2String(headersCanon.value));
    XmlSettingsWriter::writeYesNo(xml, SSTR("dkim-add-body-limit"), addBodyLimit.value);
    XmlSettingsWriter::writeYesNo(xml, SSTR("dkim-add-timestamp"), addTimestamp.value);
    XmlSettingsWriter::writeTime(xml, SSTR("dkim-expire-after"), expireAfter.value);
}
