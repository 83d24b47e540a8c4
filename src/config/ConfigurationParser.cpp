/*
 * Reads configuration text and reports its statements to a Handler as beginTag, directive and
 * endTag calls. readText() loads a whole file, then a FileReader moves one cursor through it and
 * keeps the open tags on a stack, whose top decides how the words of a directive are split. An
 * include is read on the spot by a nested FileReader with a tag stack of its own, so its events
 * arrive in place and its tags must close in the same file. Parse and configuration errors leave a
 * FileReader with file and line put in front.
 */
#include "config/ConfigurationParser.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "config/ConfigValues.h"
#include "config/WarningTraceSink.h"
#include "lang/Exception.h"
#include "util/LinkedList.h"

namespace {

constexpr CharSet tagNameStops("> \t");
constexpr CharSet tagValueStops("#>");
constexpr CharSet directiveNameStops("# \t\r\n");
constexpr CharSet domainKeyStops(", \t");
constexpr CharSet recordTypeStops(", \t\r\n");

int32_t countLineFeeds(const char* p, int32_t length)
{
    int32_t count = 0;
    const char* end = p + length;
    while (p < end) {
        const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
        if (!lf)
            break;
        ++count;
        p = static_cast<const char*>(lf) + 1;
    }
    return count;
}

String makeContext(const StringDsc& path, int32_t line)
{
    String context("line ");
    context.append(static_cast<int>(line)).append(SSTR(" of ")).append(path);
    return context;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The whole text of a file, each line followed by one LF. A missing file
// raises FileNotFoundException unchanged. The top file may be a link.
String readText(const CString& path, FileSystem& files, bool top)
{
    String text;
    Ptr<LineReader> reader;
    try {
        reader = top ? files.newConfigReader(path) : files.newLineReader(path);
        String line;
        while (reader->readLine(line)) {
            // The line feed put back here is what countLineFeeds() later counts to find line
            // numbers.
            text.append(line);
            text.append(SSTR("\n"));
        }
    } catch (const FileNotFoundException&) {
        // reader is still null when opening the file itself failed.
        if (reader)
            reader->close();
        throw;
    } catch (const IOException& e) {
        if (reader)
            reader->close();
        String message("Error reading from ");
        message.append(path).append(SSTR(": ")).append(e.toString());
        throw ConfigurationException(message);
    }
    reader->close();
    return text;
}

// The parse of one file's text.
class FileReader {
public:
    // Path, files, handler and sink are kept as references, so the caller's objects must live
    // until read() has returned.
    FileReader(const CString& path, const String& text, const Ptr<FileSystem>& files,
               const Ptr<ConfigurationParser::Handler>& handler, const Ptr<TraceSink>& sink, int depth)
        : _path(path), _cursor(text), _files(files), _handler(handler), _sink(sink), _depth(depth),
          _countedTo(0), _linesBefore(0)
    {
    }

    void read()
    {
        try {
            statements();
        } catch (const ParseException& e) {
            throw ConfigurationException(prefixed("Parse error in ", e));
        } catch (const ConfigurationException& e) {
            throw ConfigurationException(prefixed("Error in ", e));
        }
    }

private:
    String prefixed(const char* prefix, const Throwable& e)
    {
        String message(prefix);
        message.append(context()).append(SSTR(": ")).append(e.getMessage());
        return message;
    }

    // The context of the cursor; counts line feeds only once for a forward
    // moving cursor.
    String context()
    {
        int32_t position = _cursor.getPosition();
        const char* text = _cursor.remainingPointer() - position;
        if (position < _countedTo) {
            _countedTo = 0;
            _linesBefore = 0;
        }
        _linesBefore += countLineFeeds(text + _countedTo, position - _countedTo);
        _countedTo = position;
        return makeContext(_path, _linesBefore + 1);
    }

    const String& scope() const { return _tags.back(); }
    bool atTopLevel() const { return _tags.size() == 1; }
    bool inScope(const char* name) const { return scope().equalsIgnoreCase(name); }

    String scanUntil(const CharSet& stops)
    {
        const char* begin = _cursor.remainingPointer();
        while (!_cursor.atEnd() && !stops.contains(_cursor.current()))
            _cursor.advance();
        return String(StringDsc(begin, static_cast<int32_t>(_cursor.remainingPointer() - begin)));
    }

    void statements()
    {
        // The empty bottom entry stands for the top level. scope() depends on it, as back() must
        // not be called on an empty vector.
        _tags.emplace_back();
        _cursor.skipCommentAndWhiteSpace('#');
        while (!_cursor.atEnd()) {
            if (_cursor.current() == '<') {
                _cursor.advance();
                if (_cursor.skipChar('/'))
                    closingTag();
                else
                    openingTag();
            } else {
                directive();
            }
            _cursor.skipCommentAndWhiteSpace('#');
        }
        if (!atTopLevel()) {
            String message("</");
            message.append(scope()).append(SSTR("> closing tag missing"));
            throw ParseException(message);
        }
    }

    void openingTag()
    {
        const int32_t start = _cursor.getPosition() - 1;  // at the "<"
        String name = scanUntil(tagNameStops);
        _cursor.skipCommentAndWhiteSpace('#');
        const char* valueBegin = _cursor.remainingPointer();
        String value(_cursor.scanToken(tagValueStops).trim());
        // The untrimmed text of the value, in which a line feed shows even if trim() removed it
        // from value.
        const StringDsc valueText(valueBegin, static_cast<int32_t>(_cursor.remainingPointer() - valueBegin));
        _cursor.skipCommentAndWhiteSpace('#');
        // A value ends with its line: a ">" further down belongs to another
        // tag. The error stands at the tag's own line.
        if (valueText.indexOf('\n') >= 0 || !_cursor.skipChar('>')) {
            String message("Unfinished tag \"<");
            message.append(name);
            const int32_t lineEnd = valueText.indexOf('\n');
            // Quotes just what stands on the tag's own line: "<domain example.com" without its ">"
            // gives Unfinished tag "<domain example.com".
            const StringDsc written = lineEnd >= 0 ? StringDsc(valueText.pointer, lineEnd) : valueText;
            if (written.length > 0)
                message.append(' ').append(written.trim());
            message.append('"');
            // read() builds the context after the throw and takes the line from the cursor, so the
            // cursor must go back to the tag first.
            _cursor.setPosition(start);
            throw ParseException(message);
        }
        _tags.push_back(name);
        _handler->beginTag(name, value, context());
    }

    void closingTag()
    {
        _cursor.skip(spaceAndTab);
        String name = scanUntil(tagNameStops);
        // The top level is tested first: the name in "</>" is empty and would equal the bottom
        // entry, which must not be popped.
        if (atTopLevel() || !scope().equalsIgnoreCase(name))
            throw ParseException(SSTR("unmatched end tag"));
        _tags.pop_back();
        _cursor.skip(spaceAndTab);
        if (!_cursor.skipChar('>'))
            throw ParseException(SSTR("Unfinished tag"));
        _handler->endTag(name, context());
    }

    void directive()
    {
        ArgList args;
        // A rule in this block has no directive word in front; its expression and value are
        // reported under the name "pattern".
        if (scope().equals(SSTR("bounce-category-patterns"))) {
            String regex = scanRegex(_cursor);
            _cursor.skipCommentAndWhiteSpace('#');
            String value = scanValue(_cursor);
            args.append(StringDsc(), regex);
            args.append(StringDsc(), value);
            _handler->directive(SSTR("pattern"), args, context());
            return;
        }
        String name = scanUntil(directiveNameStops);
        // Pattern-list rules and domain-macro are read on at the file's cursor; the remaining
        // directives are cut out by lineDirective() first.
        if (inScope("pattern-list")) {
            patternListRule(name, args);
        } else if (atTopLevel() && name.equalsIgnoreCase("domain-macro")) {
            String macro = _cursor.scanToken(whiteSpace);
            String list = parseList(_cursor);
            args.append(StringDsc(), macro);
            args.append(StringDsc(), list);
        } else if (!lineDirective(name, args)) {
            return;  // an include
        }
        // The context is taken after the arguments, so a rule spread over several lines is
        // reported with the line where its reading stopped.
        _handler->directive(name, args, context());
    }

    // A pattern-list rule; its parts may stand on separate lines.
    void patternListRule(const String& name, ArgList& args)
    {
        _cursor.skipCommentAndWhiteSpace('#');
        if (name.equalsIgnoreCase("header")) {
            args.append(StringDsc(), _cursor.scanToken(whiteSpace));
            _cursor.skipCommentAndWhiteSpace('#');
        }
        // A rule named "*" carries no expression, so what follows can just be its named argument
        // or the next tag.
        if (!name.equals(SSTR("*"))) {
            args.append(StringDsc(), scanRegex(_cursor));
            _cursor.skipCommentAndWhiteSpace('#');
        }
        if (_cursor.atEnd())
            throw IllegalStateException(SSTR("string too short"));
        // A "<" starts a tag: the rule has no named argument, and the tag is left to statements().
        if (_cursor.current() != '<')
            addNamedArg(args, _cursor);
    }

    // The rest of the directive's line without its comment; the cursor moves
    // to the line end.
    StringDsc restOfLine()
    {
        const char* begin = _cursor.remainingPointer();
        while (!_cursor.atEnd() && !endOfLine.contains(_cursor.current()))
            _cursor.advance();
        // rest points into the file's text. The cursor already stands at the line end, so cutting
        // off a comment below does not affect where reading goes on.
        StringDsc rest(begin, static_cast<int32_t>(_cursor.remainingPointer() - begin));
        if (rest.indexOf('#') < 0)
            return rest;
        bool quoted = false;
        // A "#" inside quotes belongs to the value: for x "a#b" # c the text before the second "#"
        // is returned. If the quotes are still open at the end, it is unclear where a comment
        // would start, hence the exception.
        for (int32_t i = 0; i < rest.length; ++i) {
            if (rest[i] == '"')
                quoted = !quoted;
            else if (rest[i] == '#' && !quoted)
                return StringDsc(rest.pointer, i);
        }
        if (quoted)
            throw ParseException(SSTR("unbalanced quotes"));
        return rest;
    }

    // Splits a directive that ends with its line; false for an include, which
    // is read here and delivers no event of its own.
    bool lineDirective(const String& name, ArgList& args)
    {
        // The branches depend on the open tag as well as on the name, and the first that fits
        // wins. They read from a parser limited to this line, so a missing argument cannot swallow
        // the next line.
        StringDsc rest = restOfLine();
        StringParser line(rest);
        if (atTopLevel() && name.equalsIgnoreCase("smtp-listener")) {
            args.append(StringDsc(), line.scanToken(whiteSpace));
            line.skip(whiteSpace);
            // What follows the first word is read as one named argument; further words are
            // appended without a name.
            if (!line.atEnd())
                addNamedArg(args, line);
            appendRest(line, args);
        } else if ((atTopLevel() || inScope("virtual-mta")) && name.equalsIgnoreCase("domain-key")) {
            domainKey(line, args);
            appendRest(line, args);
        } else if (inScope("acct-file") && name.equalsIgnoreCase("records")) {
            String list = parseList(line);
            if (!line.atEnd())
                throw ParseException(SSTR("syntax error"));
            args.append(StringDsc(), list);
        } else if (inScope("acct-file") && name.equalsIgnoreCase("record-fields")) {
            String type = line.scanToken(recordTypeStops);
            // The type ends at a comma too, but a blank must follow it: "a,b c" stops at the comma
            // and is refused.
            if (!isBlank(line.current()))
                throw ParseException(SSTR("syntax error"));
            String list = parseList(line);
            if (!line.atEnd())
                throw ParseException(SSTR("syntax error"));
            args.append(StringDsc(), type);
            args.append(StringDsc(), list);
        } else if (inScope("smtp-pattern-list")) {
            line.skip(spaceAndTab);
            String regex = scanRegex(line);
            line.skip(spaceAndTab);
            ArgList option;
            addOptionallyValuedArg(option, line);
            args.append(StringDsc(), regex);
            args.append(option.first()->name, option.first()->value);
        } else if (inScope("source") || inScope("domain")) {
            // In these scopes the first word may use the older quoting, and the context is passed
            // along for the warning about it.
            args.append(StringDsc(), scanCompatibleToken(line, _sink, context()));
            appendRest(line, args);
        } else if ((inScope("bounce-address-list") || inScope("address-list")) && name.equalsIgnoreCase("address")) {
            line.skip(spaceAndTab);
            args.append(StringDsc(), scanRegex(line));
            appendRest(line, args);
        } else if ((inScope("bounce-address-list") || inScope("address-list")) && name.equalsIgnoreCase("domain")) {
            line.skip(spaceAndTab);
            if (line.atEnd())
                throw ParseException(SSTR("syntax error"));
            args.append(StringDsc(), line.scanToken(whiteSpace));
            appendRest(line, args);
        } else if (atTopLevel() && name.equalsIgnoreCase("include")) {
            // This word has its special meaning at the top level alone; inside a tag it causes no
            // file to be read.
            include(name, line);
            return false;
        } else {
            appendRest(line, args);
        }
        return true;
    }

    // The words left on the line, one positional argument each: the
    // handler takes what its directive reads and warns of the rest.
    static void appendRest(StringParser& line, ArgList& args)
    {
        line.skip(spaceAndTab);
        while (!line.atEnd()) {
            args.append(StringDsc(), line.scanToken(whiteSpace));
            line.skip(spaceAndTab);
        }
    }

    // selector, domain and key file, separated by commas.
    void domainKey(StringParser& line, ArgList& args)
    {
        line.skip(spaceAndTab);
        String selector, domain, keyFile;
        // In the quoted form the three values share one pair of quotes, and the key file is
        // whatever remains after the second comma, blanks included: "s1,example.com,/etc/my
        // key.pem" gives "/etc/my key.pem".
        if (line.current() == '"') {
            String value = scanCompatibleToken(line, _sink, context());
            StringParser parts(value);
            selector = parts.scanToken(domainKeyStops);
            skipComma(parts);
            domain = parts.scanToken(domainKeyStops);
            skipComma(parts);
            parts.skip(spaceAndTab);
            keyFile = parts.remaining();
        } else {
            selector = line.scanToken(domainKeyStops);
            skipComma(line);
            domain = line.scanToken(domainKeyStops);
            skipComma(line);
            keyFile = line.scanToken(domainKeyStops);
        }
        args.append(StringDsc(), selector);
        args.append(StringDsc(), domain);
        args.append(StringDsc(), keyFile);
    }

    void include(const String& name, StringParser& line)
    {
        // Ends the recursion when a file includes itself, directly or through others. A nested
        // reader gets a depth one higher than its parent, and the test comes before the file is
        // opened.
        if (_depth >= ConfigurationParser::maxIncludeDepth)
            throw ConfigurationException(SSTR("too many nested inclusions -- include loop?"));
        ArgList args;
        appendRest(line, args);
        Ptr<File> file = _files->newFile(cfgvalue::first(args));
        Ptr<TraceSink> warnings(new WarningTraceSink(_sink, context()));
        cfgvalue::warnIgnoredWords(name, args, warnings.get());
        if (!file->isAbsolute())
            throw ConfigurationException(SSTR("include file specification is not absolute"));
        std::vector<Ptr<File>> list;
        if (file->isWildcard())
            list = matchingFiles(file);
        else
            list.push_back(file);
        // Files are read and parsed one after another, so when one fails, the events of those
        // before it have already reached the handler.
        for (const Ptr<File>& included : list) {
            String path = included->getPath();
            String text;
            try {
                text = readText(path, *_files, false);
            } catch (const FileNotFoundException& e) {
                // The handler may let a missing file pass, and the remaining matches of a wildcard
                // are then still read. Other read errors come out of readText() as
                // ConfigurationException and are not put to the handler.
                if (_handler->ignoreFailedInclude(path))
                    continue;
                throw ConfigurationException(e.toString());
            }
            FileReader(path, text, _files, _handler, _sink, _depth + 1).read();
        }
    }

    // The entries matching a wildcard, in byte order of their names, so that
    // a load never depends on the order of the directory listing.
    static std::vector<Ptr<File>> matchingFiles(const Ptr<File>& pattern)
    {
        std::vector<Ptr<File>> files;
        try {
            // The wildcard is taken from the last part of the path: the parent directory is listed
            // with the name as the pattern.
            Ptr<File> directory(pattern->getParentFile());
            Ptr<LinkedList> entries(directory->listFiles(pattern->getName()));
            Ptr<ListIterator> it = entries->iterator();
            while (it->hasNext())
                files.push_back(Ptr<File>(it->next()));
        } catch (const IOException& e) {
            String message("Unable to include \"");
            message.append(pattern->getPath()).append(SSTR("\": ")).append(e.toString());
            throw ConfigurationException(message);
        }
        std::sort(files.begin(), files.end(), [](const Ptr<File>& a, const Ptr<File>& b) {
            String nameA = a->getName();
            String nameB = b->getName();
            // Bytes are compared up to the shorter length, and on a tie the shorter name goes
            // first: "10.conf" precedes "9.conf", as "1" is below "9", and "a" precedes "a.conf".
            int32_t common = std::min(nameA.length, nameB.length);
            int order = std::memcmp(nameA.pointer, nameB.pointer, static_cast<size_t>(common));
            return order < 0 || (order == 0 && nameA.length < nameB.length);
        });
        return files;
    }

    const CString& _path;
    StringParser _cursor;
    const Ptr<FileSystem>& _files;
    const Ptr<ConfigurationParser::Handler>& _handler;
    const Ptr<TraceSink>& _sink;
    int _depth;
    std::vector<String> _tags;  // the bottom entry (empty) is the top level
    // The memory of context(): _linesBefore line feeds stand before position _countedTo, so the
    // two must change together.
    int32_t _countedTo;
    int32_t _linesBefore;
};

}  // namespace

bool ConfigurationParser::Handler::ignoreFailedInclude(const StringDsc&)
{
    // Unless a handler overrides this, a missing include file ends the load with an error.
    return false;
}

void ConfigurationParser::readConfigFile(const CString& path, Ptr<FileSystem> files, Ptr<Handler> handler,
                                         Ptr<TraceSink> sink, int depth)
{
    // Depth 0 marks the top file, which is opened through newConfigReader(). The text is read
    // completely before parsing, so a read error comes before the file's first event.
    String text = readText(path, *files, depth == 0);
    FileReader(path, text, files, handler, sink, depth).read();
}

String parseContext(const CString& path, StringParser& cursor)
{
    // The pointer minus the position is the start of the text. Unlike FileReader::context(), this
    // counts from there on each call.
    int32_t position = cursor.getPosition();
    return makeContext(path, countLineFeeds(cursor.remainingPointer() - position, position) + 1);
}

String scanCompatibleToken(StringParser& cursor, Ptr<TraceSink> sink, const CString& context)
{
    cursor.skip(spaceAndTab);
    int32_t start = cursor.getPosition();
    bool quoted = cursor.current() == '"';
    String token = cursor.scanToken(whiteSpace);
    // For "a\"b" the first scan ends at the second quote: the token ends in a backslash and "b"
    // follows directly, which marks an escaped quote. A quoted word such as "dir\" before a blank
    // or the end is returned as scanned.
    if (!(quoted && token.length > 0 && token[token.length - 1] == '\\' && !cursor.atEnd() &&
          !isBlank(cursor.current())))
        return token;
    // The older escape: a backslash before a double quote inside quotes.
    cursor.setPosition(start);
    // Reads the same word again from its start, now up to a bare blank, and lets ShellUnescape()
    // resolve quotes and backslashes in place.
    String value = cursor.scanUntilBare(spaceAndTab);
    ShellUnescape(value);
    // Without a sink the older form is accepted silently; the value is the same.
    if (sink) {
        String warning("WARNING (");
        warning.append(context).append(SSTR("): Deprecated quoting syntax: use \"\" rather than \\\""));
        sink->write(warning);
    }
    return value;
}
