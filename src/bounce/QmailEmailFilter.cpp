/*
 * Turns a bounce text into an accounting record in one forward pass. A single reader is shared by
 * every step and never goes back, so the order is fixed: the bounce's own header, the greeting,
 * the paragraphs up to the first failed recipient, its diagnostic text, then the copy of the
 * returned message. Until a recipient is found, a mismatch gives a null tree; after that a record
 * is returned even if no returned headers follow.
 */
#include "bounce/QmailEmailFilter.h"

#include "acct/XmlTreeAccountingProcessor.h"
#include "io/LimitedStringOutputStream.h"
#include "io/StringLineReader.h"

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

QmailEmailFilter::QmailEmailFilter(Ptr<StringSet const> headerNames)
    : _headerNames(headerNames), _sender(new Pattern(SSTR("^From:\\s*MAILER-DAEMON@(\\S+)"), Pattern::MULTILINE)),
      _status(new Pattern(SSTR("\\(#(\\d+\\.\\d+\\.\\d+)\\)"), 0))
{
}

// The line the caller already holds is not tested, so called from within a paragraph this skips
// the rest of it and leaves the reader behind the empty line.
void QmailEmailFilter::skipUntilEmptyLine(Ptr<LineReader> reader)
{
    String line;
    while (reader->readLine(line)) {
        if (line.isEmpty())
            return;
    }
}

bool QmailEmailFilter::skipEmptyLinesAndRead(String& line, Ptr<LineReader> reader)
{
    while (reader->readLine(line)) {
        if (!line.isEmpty())
            return true;
    }
    return false;
}

Ptr<XmlTree> QmailEmailFilter::filter(Ptr<EmailContentSender> email) const
{
    LimitedStringOutputStream out;
    out.setLimit(kLimit);
    email->sendContent(out);
    StringDsc text = out.asString();
    Ptr<LineReader> reader(new StringLineReader(text));

    String line;
    skipUntilEmptyLine(reader);
    if (!skipEmptyLinesAndRead(line, reader) || !line.startsWith(SSTR("Hi. This is the")))
        return Ptr<XmlTree>();
    // Each round drops the rest of the current paragraph and looks at the first line of the next.
    // A line beginning with "-" starts the returned message, so no recipient can follow it.
    for (;;) {
        skipUntilEmptyLine(reader);
        if (!skipEmptyLinesAndRead(line, reader) || line.startsWith(SSTR("-")))
            return Ptr<XmlTree>();
        if (line.length > 2 && line[0] == '<' && line.endsWith(SSTR(">:")))
            break;
    }

    XmlTreeAccountingProcessor record;
    record.beginStruct(SSTR("acct"));
    record.beginStruct(SSTR("dsn"));
    record.procString(SSTR("format"), SSTR("qmail"));
    Ptr<Matcher> sender = _sender->matcher(text);
    if (sender->matches())
        record.procString(SSTR("repMTA"), sender->group(1));
    record.beginStruct(SSTR("perRcptStat"));
    // Cuts "<" in front and ">:" behind: "<a@b>:" has length 6, and substring(1, 4) gives "a@b".
    record.procString(SSTR("r"), line.substring(1, line.length - 2));
    record.procString(SSTR("action"), SSTR("failed"));
    String diag;
    bool first = true;
    // The empty line that ends the paragraph is consumed here. Its lines are joined by single
    // spaces, so the status pattern sees one string.
    while (reader->readLine(line) && !line.isEmpty()) {
        if (!first)
            diag.append(' ');
        diag.append(line);
        first = false;
    }
    Ptr<Matcher> status = _status->matcher(diag);
    // From "(#5.1.1)" the group is "5.1.1"; without such a code the general "5.0.0" is recorded.
    record.procString(SSTR("status"), status->matches() ? status->group(1) : String(SSTR("5.0.0")));
    String typed(SSTR("x-qmail;"));
    typed.append(diag);
    record.procString(SSTR("diag"), typed);
    record.endStruct(SSTR("perRcptStat"));

    if (_headerNames && _headerNames->size() > 0) {
        bool found = false;
        // Passes over the paragraphs of further recipients, which are not recorded.
        while (reader->readLine(line)) {
            if (line.startsWith(SSTR("-"))) {
                found = true;
                break;
            }
        }
        if (found) {
            skipUntilEmptyLine(reader);
            if (skipEmptyLinesAndRead(line, reader)) {
                String name;
                String value;
                // A field is recorded only when the next line that is no continuation arrives,
                // because its value may still grow. An empty line therefore records the last field
                // before it ends the loop; if the text ends first, that field is dropped, as
                // kLimit may have cut it.
                for (;;) {
                    if (!line.isEmpty() && isBlank(line[0])) {
                        int i = 0;
                        while (i < line.length && isBlank(line[i]))
                            ++i;
                        // The leading blanks of a continuation shrink to one space: "Subject: a"
                        // followed by a line of two blanks and "b" gives "a b".
                        value.append(' ');
                        value.append(line.substring(i));
                    } else {
                        if (!name.isEmpty() && _headerNames->contains(name)) {
                            record.beginStruct(SSTR("header"));
                            record.procString(SSTR("name"), name);
                            record.procString(SSTR("content"), value.trim());
                            record.endStruct(SSTR("header"));
                        }
                        if (line.isEmpty())
                            break;
                        int i = 0;
                        while (i < line.length && !isBlank(line[i]) && line[i] != ':')
                            ++i;
                        name = line.substring(0, i);
                        while (i < line.length && isBlank(line[i]))
                            ++i;
                        if (i < line.length && line[i] == ':')
                            ++i;
                        while (i < line.length && isBlank(line[i]))
                            ++i;
                        value = SSTR(" ");
                        value.append(line.substring(i));
                    }
                    if (!reader->readLine(line))
                        break;
                }
            }
        }
    }
    record.endStruct(SSTR("dsn"));
    return record.getTree();
}
