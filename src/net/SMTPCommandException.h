// SMTP error replies carried as exceptions by the receiving engines and the
// command parsers: a reply code text (three digits, a blank and an enhanced
// status code, such as "550 5.7.0") and the message.
#pragma once

#include "lang/Exception.h"

class SMTPCommandException : public Exception {
public:
    SMTPCommandException(const StringDsc& code, const StringDsc& message) : Exception(message), _code(code) {}

    const String& getCode() const noexcept { return _code; }

    // The reply to the command at once: code, message and the line quoted
    // after " in ".
    String replyIn(const StringDsc& line) const { return reply(SSTR(" in \""), line); }
    // The deferred reply, given later in place of another command's: the
    // line quoted after " for ".
    String replyFor(const StringDsc& line) const { return reply(SSTR(" for \""), line); }

    // The command line as a reply may repeat it: an AUTH line only up to
    // its mechanism, so that no credentials travel back or into a trace.
    static StringDsc echoedLine(const StringDsc& line);

private:
    String reply(const StringDsc& joint, const StringDsc& line) const;

    String _code;
};

// A valid but unacceptable argument (mostly "501 5.5.4").
class SMTPInvalidArgumentException : public SMTPCommandException {
public:
    using SMTPCommandException::SMTPCommandException;
};

// A malformed argument ("501 5.5.2").
class SMTPSyntaxErrorException : public SMTPCommandException {
public:
    using SMTPCommandException::SMTPCommandException;
};

// A command in the wrong state of the session ("503 5.5.1").
class SMTPOutOfSequenceException : public SMTPCommandException {
public:
    using SMTPCommandException::SMTPCommandException;
};

// "500 5.5.1" "command unknown".
class SMTPUnknownCommandException : public SMTPCommandException {
public:
    using SMTPCommandException::SMTPCommandException;
};

// "502 5.5.1" "command not supported".
class SMTPUnsupportedCommandException : public SMTPCommandException {
public:
    using SMTPCommandException::SMTPCommandException;
};

// A local failure worth a retry by the client ("451 4.3.0").
class TransientSystemFailure : public SMTPCommandException {
public:
    using SMTPCommandException::SMTPCommandException;
};
