/*
 * Typed values become text here, and each leaves as one element. The typed handlers of
 * XmlSerializer all end in handleString, which makes the begin, data and end calls that pass
 * straight on to the target, so an override of handleString sees every one of them. Nothing is
 * escaped on the way; the target gets the text as given. XmlSettingsWriter keeps no state and
 * picks the wording of a setting before it calls the same handleString.
 */
#include "config/XmlSerializer.h"

#include "lang/Format.h"
#include "net/IpAddress.h"
#include "util/BinaryTime.h"

XmlSerializer::~XmlSerializer() = default;

void XmlSerializer::beginElement(const CString& name, const char** attributes)
{
    _target.beginElement(name, attributes);
}

void XmlSerializer::endElement(const CString& name)
{
    _target.endElement(name);
}

void XmlSerializer::handleData(const StringDsc& text)
{
    _target.handleData(text);
}

void XmlSerializer::handleString(const CString& name, const StringDsc& value)
{
    beginElement(name, nullptr);
    handleData(value);
    endElement(name);
}

void XmlSerializer::handleBool(const CString& name, bool value)
{
    handleUint32(name, value ? 1u : 0u);
}

void XmlSerializer::handleOctet(const CString& name, uint8_t value)
{
    // The octet widens to uint32_t and is appended as a number, so 65 gives "65" and not the
    // character A.
    handleUint32(name, value);
}

void XmlSerializer::handleUint32(const CString& name, uint32_t value)
{
    String text;
    text.append(static_cast<unsigned>(value));
    handleString(name, text);
}

void XmlSerializer::handleUint64(const CString& name, uint64_t value)
{
    String text;
    text.append(static_cast<unsigned long long>(value));
    handleString(name, text);
}

void XmlSerializer::handleDouble1(const CString& name, double value)
{
    String text;
    Format(text, "%.1f", value);
    handleString(name, text);
}

void XmlSerializer::handleTime(const CString& name, const BinaryTime& time)
{
    handleString(name, time.formatLocal());
}

void XmlSerializer::handleIpAddress(const CString& name, const IpAddress& address)
{
    handleString(name, address.toString());
}

String XmlSettingsWriter::formatTime(int32_t seconds)
{
    if (seconds == -1)
        return String("never");
    // The sizes must stay in descending order, because each unit works on the remainder of the one
    // before: 608400 gives 1w, leaves 3600, skips d and adds 1h, ending as "1w1h".
    static const struct {
        int32_t size;
        char letter;
    } units[] = {{604800, 'w'}, {86400, 'd'}, {3600, 'h'}, {60, 'm'}};
    String text;
    int64_t rest = seconds;
    for (const auto& unit : units) {
        if (rest >= unit.size) {
            text.append(static_cast<long long>(rest / unit.size)).append(unit.letter);
            rest %= unit.size;
        }
    }
    // Seconds are written when some are left or when nothing was written yet. A negative value
    // other than -1 fits no unit, so -5 becomes "-5s".
    if (rest != 0 || text.isEmpty())
        text.append(static_cast<long long>(rest)).append('s');
    return text;
}

void XmlSettingsWriter::writeTime(XmlSerializer& out, const CString& name, int32_t seconds)
{
    out.handleString(name, formatTime(seconds));
}

void XmlSettingsWriter::writeYesNo(XmlSerializer& out, const CString& name, bool value)
{
    out.handleString(name, value ? SSTR("yes") : SSTR("no"));
}

void XmlSettingsWriter::writeInt(XmlSerializer& out, const CString& name, int32_t value)
{
    String text;
    text.append(static_cast<int>(value));
    out.handleString(name, text);
}

void XmlSettingsWriter::writeLimit(XmlSerializer& out, const CString& name, int32_t value)
{
    if (value == -1) {
        out.handleString(name, SSTR("unlimited"));
        return;
    }
    writeInt(out, name, value);
}
