// Typed values written as XML elements: each value becomes one element
// without attributes whose only content is the value text.
#pragma once

#include <cstdint>

#include "lang/String.h"
#include "xml/XmlProcessor.h"

class BinaryTime;
class IpAddress;

// Passes structure through to a target processor (not owned) and turns typed
// values into elements.
class XmlSerializer : public XmlProcessor {
public:
    explicit XmlSerializer(XmlProcessor& target) : _target(target) {}
    ~XmlSerializer() override;

    void beginElement(const CString& name, const char** attributes) override;
    void endElement(const CString& name) override;
    void handleData(const StringDsc& text) override;

    // <name>value</name>
    virtual void handleString(const CString& name, const StringDsc& value);
    // 1 or 0.
    virtual void handleBool(const CString& name, bool value);
    virtual void handleOctet(const CString& name, uint8_t value);
    virtual void handleUint32(const CString& name, uint32_t value);
    virtual void handleUint64(const CString& name, uint64_t value);
    // One decimal ("%.1f").
    virtual void handleDouble1(const CString& name, double value);
    // The local date and time text.
    virtual void handleTime(const CString& name, const BinaryTime& time);
    // Dotted decimal.
    virtual void handleIpAddress(const CString& name, const IpAddress& address);

private:
    XmlProcessor& _target;
};

// The value forms of the settings XML.
class XmlSettingsWriter {
public:
    // "never" for -1, else the compact form with the units w, d, h, m and s
    // (600 is "10m", 90061 is "1d1h1m1s", 0 is "0s").
    static String formatTime(int32_t seconds);
    // One element with formatTime(seconds).
    static void writeTime(XmlSerializer& out, const CString& name, int32_t seconds);
    // One element "yes" or "no".
    static void writeYesNo(XmlSerializer& out, const CString& name, bool value);
    // One element with a signed decimal.
    static void writeInt(XmlSerializer& out, const CString& name, int32_t value);
    // One element "unlimited" for -1, else a signed decimal.
    static void writeLimit(XmlSerializer& out, const CString& name, int32_t value);
};
