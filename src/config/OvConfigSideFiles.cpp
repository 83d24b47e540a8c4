// The side files of a configuration: users, mailboxes and aliases.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "config/OvConfig.h"

#include "lang/Exception.h"

namespace {

// Closes the reader on every way out.
class ReaderCloser {
public:
    // Needs a non-null reader, since the destructor calls close on it without a check; the callers
    // build it right after a successful open.
    explicit ReaderCloser(const Ptr<LineReader>& reader) : _reader(reader) {}
    ~ReaderCloser() { _reader->close(); }
    // A copy would close the same reader a second time.
    ReaderCloser(const ReaderCloser&) = delete;
    ReaderCloser& operator=(const ReaderCloser&) = delete;

private:
    Ptr<LineReader> _reader;
};

// A failed open surfaces as a ConfigurationException with the text of the IOException. A missing
// mailbox or alias file is therefore an error, whereas readUserFile accepts a missing passwd file.
Ptr<LineReader> openOrFail(FileSystem& files, const CString& path)
{
    try {
        return files.newLineReader(path);
    } catch (const IOException& e) {
        throw ConfigurationException(e.toString());
    }
}

// Being noreturn lets the catch block of nextLine end without a return value.
[[noreturn]] void failReading(const StringDsc& path, const IOException& e)
{
    String message("Error reading file ");
    message.append(path).append(SSTR(": ")).append(e.toString());
    throw ConfigurationException(message);
}

// The next line; false at the end. An IOException becomes the reading error.
bool nextLine(LineReader& reader, String& line, const StringDsc& path)
{
    try {
        return reader.readLine(line);
    } catch (const IOException& e) {
        failReading(path, e);
    }
}

String lineOf(int number, const StringDsc& path)
{
    String text("line ");
    text.append(number).append(SSTR(" of ")).append(path);
    return text;
}

// The uid of the user orvn and the gid of the group orvn, when they exist.
bool lookUpOrvn(uid_t& uid, gid_t& gid, bool& hasUser, bool& hasGroup)
{
    // Both lookups use this buffer in turn, which works because the uid is copied out before the
    // group lookup overwrites it. A lookup that fails, for instance because the entry does not
    // fit, counts as not found, and uid or gid then keeps the caller's value.
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd* pwResult = nullptr;
    hasUser = getpwnam_r("orvn", &pw, buffer.data(), buffer.size(), &pwResult) == 0 && pwResult;
    if (hasUser)
        uid = pw.pw_uid;
    struct group gr;
    struct group* grResult = nullptr;
    hasGroup = getgrnam_r("orvn", &gr, buffer.data(), buffer.size(), &grResult) == 0 && grResult;
    if (hasGroup)
        gid = gr.gr_gid;
    return hasUser || hasGroup;
}

}  // namespace

// Cuts the line at the first '#' outside double quotes and keeps blanks before it: `a "x#y" # z`
// becomes `a "x#y" ` with its trailing space. Each '"' toggles the state, as there is no escape
// for a quote.
void OvConfig::deleteComments(String& line)
{
    bool inQuotes = false;
    int at = 0;
    for (; at < line.length; ++at) {
        char c = line[at];
        if (c == '"')
            inQuotes = !inQuotes;
        else if (c == '#' && !inQuotes)
            break;
    }
    // The loop breaks only outside quotes, so this can be true only after the whole line was
    // scanned.
    if (inQuotes)
        throw ParseException(SSTR("unbalanced quotes"));
    if (at < line.length)
        line.SetLength(at);
}

// Returns true when the mode or ownership lets others read the file, even with a null sink, which
// only suppresses the message. Owner root, group orvn and mode 0640 give false; the same file with
// 0644 gives true because of the read bit for others. A file that cannot be examined gives false.
bool OvConfig::warnIfReadableByOthers(const Ptr<File>& file, Ptr<TraceSink> sink)
{
    struct stat st;
    if (::stat(file->path().c_str(), &st) != 0)
        return false;
    // Zero is also root's id, so these values mean something only together with hasUser and
    // hasGroup.
    uid_t orvnUid = 0;
    gid_t orvnGid = 0;
    bool hasUser = false;
    bool hasGroup = false;
    lookUpOrvn(orvnUid, orvnGid, hasUser, hasGroup);
    // The owner can always read (or chmod) the file.
    const bool ownerOk = st.st_uid == 0 || (hasUser && st.st_uid == orvnUid);
    // The group's identity matters only when the group may read at all.
    const bool groupOk = !(st.st_mode & S_IRGRP) || st.st_gid == 0 || (hasGroup && st.st_gid == orvnGid);
    const bool othersOk = !(st.st_mode & S_IROTH);
    if (ownerOk && groupOk && othersOk)
        return false;
    if (sink) {
        String message("WARNING: ");
        message.append(file->getPath()).append(SSTR(" is readable by others than root and the group orvn"));
        sink->write(message);
    }
    return true;
}

// Fills _smtpUsers from the optional passwd file, one user per line as name:password:source.
// Comments and blank lines are not recognised: a line without ':' is a syntax error. An error
// throws at once, leaving the users of the preceding lines in the map.
void OvConfig::readUserFile(ReadContext& context)
{
    Ptr<File> file = context.fileSystem->newFile(_configDirectory, SSTR("passwd"));
    const String path = file->getPath();
    Ptr<LineReader> reader;
    try {
        reader = context.fileSystem->newLineReader(path);
    } catch (const FileNotFoundException&) {
        // No file means no users from here, and no deprecation warning either.
        return;
    } catch (const IOException& e) {
        throw ConfigurationException(e.toString());
    }
    ReaderCloser closer(reader);

    if (context.traceSink) {
        String warning("WARNING: ");
        warning.append(path).append(SSTR(" file deprecated; use <smtp-user> entries instead."));
        context.traceSink->write(warning);
    }
    warnIfReadableByOthers(file, context.traceSink);

    String line;
    for (int number = 1; nextLine(*reader, line, path); ++number) {
        // In "joe:pw:src:x" the colons are found at 3, 6 and 10, giving the name "joe", the
        // password "pw" and the source "src"; the text after the third colon is not used.
        int nameEnd = line.indexOf(':');
        if (nameEnd < 0) {
            String message("Syntax error in ");
            message.append(lineOf(number, path)).append(SSTR(": missing ':' after username"));
            throw ConfigurationException(message);
        }
        if (nameEnd == 0) {
            String message("Invalid username in ");
            message.append(lineOf(number, path));
            throw ConfigurationException(message);
        }
        const StringDsc name = line.substring(0, nameEnd);
        // The second colon is required even without a source: "joe:pw:" is accepted, "joe:pw" is
        // not.
        int passwordEnd = line.indexOf(':', nameEnd + 1);
        if (passwordEnd < 0) {
            String message("Syntax error in ");
            message.append(lineOf(number, path)).append(SSTR(": missing ':' after password"));
            throw ConfigurationException(message);
        }
        const StringDsc password = line.substring(nameEnd + 1, passwordEnd);
        // Also catches a name that was put into _smtpUsers before this file was read.
        if (_smtpUsers->get(name)) {
            String message("Duplicate entry for username \"");
            message.append(name).append(SSTR("\" in ")).append(lineOf(number, path));
            throw ConfigurationException(message);
        }
        int sourceEnd = line.indexOf(':', passwordEnd + 1);
        const StringDsc source = line.substring(passwordEnd + 1, sourceEnd < 0 ? line.length : sourceEnd);
        if (!source.isEmpty() && context.checker) {
            // Set for each checked line, so that the checker knows which line the source came
            // from.
            context.checker->setContext(lineOf(number, path));
            context.checker->check(SSTR("source"), source);
        }
        if (password.isEmpty() && context.traceSink) {
            // The password itself is never written anywhere.
            String warning("WARNING: user \"");
            warning.append(name).append(SSTR("\" in ")).append(lineOf(number, path));
            warning.append(SSTR(" has an empty password and can never log in"));
            context.traceSink->write(warning);
        }
        _smtpUsers->put(name, Ptr<Object>(new SmtpUser(password, source)));
    }
}

void OvConfig::readMailboxesFile(Ptr<FileSystem> fileSystem, const CString& path)
{
    Ptr<LineReader> reader = openOrFail(*fileSystem, path);
    ReaderCloser closer(reader);
    // Set once the file is open, so an empty mailbox file still counts as a configured list.
    _mailboxListConfigured = true;
    String line;
    while (nextLine(*reader, line, path)) {
        // Takes the text up to the first blank, tab or '#': "bob # sales" adds "bob". A line that
        // starts with one of these leaves end at 0 and is skipped.
        int end = 0;
        while (end < line.length && line[end] != ' ' && line[end] != '\t' && line[end] != '#')
            ++end;
        if (end > 0)
            _mailboxes->add(line.substring(0, end));
    }
}

void OvConfig::readAliasesFile(Ptr<FileSystem> fileSystem, const CString& path)
{
    Ptr<LineReader> reader = openOrFail(*fileSystem, path);
    ReaderCloser closer(reader);
    String pending;
    int pendingLine = 0;
    auto place = [&](const StringDsc& text, int number) {
        String message(text);
        message.append(SSTR(" (around line ")).append(number).append(SSTR(" of file "));
        message.append(path).append(')');
        return message;
    };
    // Does not clear pending; the loop overwrites it right after the call.
    auto handOver = [&]() {
        if (pending.isEmpty())
            return;
        try {
            _aliases.addAlias(pending);
        } catch (const ConfigurationException& e) {
            throw ConfigurationException(place(e.getMessage(), pendingLine));
        } catch (const EmailAddressException& e) {
            throw ConfigurationException(place(e.getMessage(), pendingLine));
        }
    };
    String line;
    for (int number = 1; nextLine(*reader, line, path); ++number) {
        try {
            deleteComments(line);
        } catch (const ParseException& e) {
            // Quote errors keep their type and name the exact line, unlike alias errors, which
            // name the start of the entry.
            throw ParseException(place(e.getMessage(), number));
        }
        // A line left empty here does not end the pending entry, so a comment may stand between an
        // entry and its continuation. This test also makes reading line[0] below valid.
        if (line.isEmpty())
            continue;
        if (line[0] == ' ' || line[0] == '\t') {
            // An indented line with nothing before it starts an entry of its own, which needs a
            // line number too.
            if (pending.isEmpty())
                pendingLine = number;
            pending.append(line);
            continue;
        }
        // Must come before the assignments below, which replace the finished entry and its line
        // number.
        handOver();
        pending = line;
        pendingLine = number;
    }
    // The last entry has no following line to trigger its hand-over.
    handOver();
}
