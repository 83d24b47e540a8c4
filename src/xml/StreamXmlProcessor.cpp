/*
 * Turns each event straight into text on the stream and remembers nothing between calls, so
 * matching begin and end events are up to the caller.
 */
#include "xml/StreamXmlProcessor.h"

#include "io/OutputStream.h"
#include "xml/Xml.h"

void StreamXmlProcessor::beginElement(const CString& name, const char** attributes)
{
    _out.write(SSTR("<"));
    _out.write(name);
    if (attributes) {
        // Steps of two keep pair[0] on a name, the position where the null end mark stands.
        for (const char** pair = attributes; *pair; pair += 2) {
            _out.write(SSTR(" "));
            _out.write(StringDsc(pair[0]));
            _out.write(SSTR("=\""));
            _out.write(Xml::encode(StringDsc(pair[1])));
            _out.write(SSTR("\""));
        }
    }
    _out.write(SSTR(">"));
}

void StreamXmlProcessor::endElement(const CString& name)
{
    _out.write(SSTR("</"));
    _out.write(name);
    _out.write(SSTR(">"));
}

void StreamXmlProcessor::handleData(const StringDsc& text)
{
    _out.write(Xml::encode(text));
}
