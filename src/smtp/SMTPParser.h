// The arguments of the envelope commands MAIL, XMRG, RCPT, XDFN, XPRT and
// BDAT. Every operation takes the whole command line (command word
// included, no line end) and reports what it finds to a receiver, so the
// same parser serves the SMTP server and the batch-SMTP reader. Errors leave
// as SMTPCommandException kinds; values handed over before an error stay
// with the receiver.
//
// Numbers (VERSION, part numbers) above 2^31-1 are refused with "number too
// large"; they are never wrapped. A SIZE of any length of digits is taken,
// one past 2^63-1 as that; a BDAT chunk past the spool's message bound is
// refused with "552 5.3.4" "message too large".
#pragma once

#include <cstdint>

#include "lang/String.h"

class SMTPParser {
public:
    SMTPParser() = delete;

    // What MAIL and XMRG carry.
    class Message {
    public:
        virtual void setOriginator(const StringDsc& originator) = 0;
        // 0 7BIT, 1 8BITMIME, 2 BINARYMIME.
        virtual void setBody(int body) = 0;
        virtual void setEnvid(const StringDsc& envid) = 0;
        // 0x80 FULL, 0x81 HDRS.
        virtual void setRet(int ret) = 0;
        virtual void setSize(int64_t size) = 0;
        virtual void setVerp() = 0;
        virtual void setMerge() = 0;
        virtual void setMailmergeVersion(int version) = 0;
        virtual void setApi(const StringDsc& value) = 0;

    protected:
        ~Message() = default;
    };

    // What RCPT and XDFN carry.
    class Recipient {
    public:
        virtual void setAddress(const StringDsc& address) = 0;
        // 0x80 always; 0x01 SUCCESS, 0x02 FAILURE, 0x04 DELAY.
        virtual void setNotify(int notify) = 0;
        virtual void setOrcpt(const StringDsc& orcpt) = 0;
        virtual void define(const StringDsc& name, const StringDsc& value) = 0;

    protected:
        ~Recipient() = default;
    };

    // The path and the ESMTP parameters of MAIL and RCPT.
    class ORDataReceiver {
    public:
        virtual void setAddress(const StringDsc& path) = 0;
        // False when the keyword or its value is not recognised.
        virtual bool setExtension(const StringDsc& keyword, const StringDsc& value) = 0;

    protected:
        ~ORDataReceiver() = default;
    };

    static void parseMail(const StringDsc& line, Message& m);
    static void parseRcpt(const StringDsc& line, Recipient& r);
    static void parseOR(const StringDsc& line, ORDataReceiver& rx);
    // name=value definitions of the current recipient.
    static void parseXdfn(const StringDsc& line, Recipient& r);
    // XPRT n [LAST].
    static void parseXprt(const StringDsc& line, int& part, bool& last);
    // BDAT size [LAST] [XPRT=n]; part 0 when no XPRT is given.
    static void parseBdat(const StringDsc& line, int& size, bool& last, int& part);
};

// Removes surrounding double quotes (when the text is at least two long and
// begins with one) and backslash escapes in place; any other double quote is
// ParseException "invalid quoting".
void unquoteAndUnescape(String& s);
