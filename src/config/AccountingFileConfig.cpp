/*
 * Holds the settings of one accounting output and fills them from configuration directives. The
 * set method looks a name up in a static table, refuses file-only settings when there is no file,
 * and runs the entry's handler, which stores the value or passes it to a checking setter. The
 * table of record types supplies the valid and the default fields of each type; every object
 * builds its own maps from it, keyed by short record name. Selected records and per-type field
 * lists are two maps sharing the same list objects, so that the directives for them work in either
 * order.
 */
#include "config/AccountingFileConfig.h"

#include "config/ConfigValues.h"
#include "config/DirectiveTable.h"
#include "lang/CharSet.h"
#include "lang/StringParser.h"

namespace {

// These lists are split at commas with nothing trimmed, so a blank after a comma would become part
// of a field name and break the validity check.
const char* const kDbtFields =
    "timeLogged,timeQueued,timeImprinted,orig,rcpt,orcpt,dsnAction,dsnStatus,dsnDiag,dsnMta,bounceCat,srcType,"
    "srcMta,dlvType,dlvSourceIp,dlvDestinationIp,dlvEsmtpAvailable,dlvSize,vmta,jobId,envId";
// Same as the full list but without bounceCat, which is still valid for deliveries and has to be
// asked for by name.
const char* const kDeliveryDefault =
    "timeLogged,timeQueued,timeImprinted,orig,rcpt,orcpt,dsnAction,dsnStatus,dsnDiag,dsnMta,srcType,srcMta,"
    "dlvType,dlvSourceIp,dlvDestinationIp,dlvEsmtpAvailable,dlvSize,vmta,jobId,envId";
const char* const kTqFields = "timeLogged,queue,vmta,dsnStatus,dsnDiag,dsnMta,dlvType,dlvSourceIp,dlvDestinationIp";
const char* const kReceiptFields =
    "timeLogged,orig,rcpt,orcpt,srcType,srcMta,rcvSourceIp,rcvDestinationIp,vmta,jobId,envId";
const char* const kRemoteFields =
    "timeLogged,orig,rcpt,orcpt,dsnAction,dsnStatus,dsnDiag,dsnMta,dsnReportingMta,bounceCat,srcType,srcMta,envId";
// Leaves out dsnAction, which remote-bounce accepts but does not write unless configured.
const char* const kRemoteBounceDefault =
    "timeLogged,orig,rcpt,orcpt,dsnStatus,dsnDiag,dsnMta,dsnReportingMta,bounceCat,srcType,srcMta,envId";
const char* const kFeedbackFields =
    "timeLogged,rcvSourceIp,format,userAgent,envId,orig,rcpt,reportingMta,sourceIp,header_From,header_Return-Path,"
    "header_X-job,header_Subject";

// The two names are interchangeable in the configuration, but only the short one is used as a map
// key.
struct RecordType {
    const char* shortName;
    const char* longName;
    // Every fixed field name that validation accepts for the type; header_ and arf_ names are
    // matched by pattern instead.
    const char* all;
    // What the type writes when no record-fields directive changes it, and what "*" expands to.
    // Each name here should also be in the full list, since "*" adds them without validation.
    const char* defaults;
};

const RecordType kRecordTypes[] = {
    {"d", "delivery", kDbtFields, kDeliveryDefault},
    {"b", "bounce", kDbtFields, kDbtFields},
    {"t", "transient", kDbtFields, kDbtFields},
    {"tq", "transient-queue", kTqFields, kTqFields},
    {"r", "receipt", kReceiptFields, kReceiptFields},
    {"rb", "remote-bounce", kRemoteFields, kRemoteBounceDefault},
    {"rs", "remote-status", kRemoteFields, kRemoteFields},
    {"f", "feedback-loop", kFeedbackFields, kFeedbackFields},
};

// Matches short names only, so long names must go through unaliasRecordName first. Returns null
// for an unknown type, which allFields and defaultFields pass on as a null list.
const RecordType* findType(const StringDsc& type)
{
    for (const RecordType& t : kRecordTypes)
        if (type.equalsIgnoreCase(t.shortName))
            return &t;
    return nullptr;
}

// A stored comma list (no blanks) as a fresh list of StringObject.
Ptr<LinkedList> splitStored(const char* list)
{
    Ptr<LinkedList> result(new LinkedList());
    StringDsc text(list);
    int start = 0;
    // Runs one step past the last character so that the end of the text closes the final item. For
    // "a,b" it emits [0,1) at the comma and [2,3) at i = 3.
    for (int i = 0; i <= text.length; ++i) {
        if (i == text.length || text[i] == ',') {
            result->addLast(Ptr<Object>(new StringObject(text.substring(start, i))));
            start = i + 1;
        }
    }
    return result;
}

// Characters allowed after the prefix of a header_ or arf_ field: letters, digits, "-" and "_".
constexpr CharSet kHeaderNameChars = CharSet("-_").addRange('a', 'z').addRange('A', 'Z').addRange('0', '9');

bool isBlank(char c) { return c == ' ' || c == '\t'; }

String quoted(const char* before, const StringDsc& text, const char* after)
{
    String message(before);
    message.append('"').append(text).append('"').append(after);
    return message;
}

}  // namespace

UnsupportedWithPipe::UnsupportedWithPipe(const StringDsc& directive)
    : ConfigurationException(quoted("", directive, " not supported when writing to a pipe"))
{
}

AccountingFileConfig::AccountingFileConfig(Ptr<File> file)
{
    // Must come first, as it creates the maps that the other methods dereference.
    initialize();
    _file = file;
    // A null file is accepted and skips the directory checks; newBinaryOutput depends on this.
    if (!file)
        return;
    Ptr<File> parent = file->getParentFile();
    if (!parent) {
        String message(SSTR("syntax error in accounting file name ("));
        message.append(file->getPath()).append(')');
        throw ConfigurationException(message);
    }
    if (!parent->exists()) {
        String message(SSTR("directory for accounting file ("));
        message.append(parent->getPath()).append(SSTR(") doesn't exist"));
        throw ConfigurationException(message);
    }
}

AccountingFileConfig::AccountingFileConfig(Ptr<StringObject> command)
{
    initialize();
    _command = command;
}

Ptr<AccountingFileConfig> AccountingFileConfig::newBinaryOutput()
{
    // The typed null pointer selects the file constructor rather than the command one. The file
    // itself comes later through setFile.
    Ptr<AccountingFileConfig> config(new AccountingFileConfig(Ptr<File>()));
    config->_csv = false;
    // Needed because initialize leaves the count at 0, which is a configured value and distinct
    // from unset.
    config->_rotateCount = kRotateCountUnset;
    config->_moveInterval = 300;
    config->_maxSize = 52428800;
    config->_sync = true;
    return config;
}

// Runs in both constructors and assigns over the member initializers in the header, so a changed
// default takes effect only if it is changed here.
void AccountingFileConfig::initialize()
{
    _sync = false;
    _maxSize = 262144000;
    _retryInterval = 300;
    _csv = true;
    _worldReadable = false;
    _autoRotation = true;
    _rotateCount = 0;
    _moveInterval = 86400;
    _countMovedRecords = false;
    // Eight days in seconds (8 * 86400); -1 stands for never.
    _deleteAfter = 691200;
    _isoTimes = true;
    _records = new StringMap();
    _allFields = new StringMap();
    _recordFields = new StringMap();
    // Gives each type a set of valid names for lookup and an ordered list of the fields to write.
    // The lists are fresh for each object, so configuring one output leaves the others alone.
    for (const RecordType& t : kRecordTypes) {
        Ptr<StringSet> names(new StringSet());
        Ptr<LinkedList> all = splitStored(t.all);
        for (Ptr<ListIterator> it = all->iterator(); it->hasNext();)
            names->add(Ptr<StringObject>(it->next())->getString());
        _allFields->put(t.shortName, Ptr<Object>(names));
        _recordFields->put(t.shortName, Ptr<Object>(splitStored(t.defaults)));
    }
    // Deliveries and bounces are selected until a records directive replaces the choice. The map
    // entries point to the lists held in _recordFields, not to copies.
    _records->put("d", _recordFields->get("d"));
    _records->put("b", _recordFields->get("b"));
}

void AccountingFileConfig::requireFile(const StringDsc& name) const
{
    if (!_file)
        throw UnsupportedWithPipe(name);
}

void AccountingFileConfig::setMaxSize(int64_t bytes)
{
    if (bytes < 1048576)
        throw ConfigurationException(SSTR("invalid maximum size"));
    _maxSize = bytes;
}

// A directive line; name as written.
struct AccountingFileConfig::Directives {
    // Lives only for one call of a handler: the name and arguments are references to the caller's,
    // and the file system is a plain pointer kept alive by the parameter of set.
    struct Line {
        const StringDsc& name;
        StringDsc value;
        const ArgList& args;
        FileSystem* fileSystem;
    };
    struct Entry {
        const char* name;
        bool needsFile;  // refused for an output without a file
        // A plain function pointer, so handlers can't capture anything and get all they need
        // through the two parameters.
        void (*apply)(AccountingFileConfig& config, const Line& line);
    };
    static const Entry table[];
};

// A new directive needs only an entry here: set and directiveNames both read this table. The
// handlers may assign private members because Directives is nested in the class. Any handler that
// dereferences _file must have needsFile set.
const AccountingFileConfig::Directives::Entry AccountingFileConfig::Directives::table[] = {
    {"delete-after", true,
     [](AccountingFileConfig& c, const Line& line) {
         StringParser parser(line.value);
         uint32_t seconds = parser.scanNeverOrTimeInterval();
         // The largest unsigned value means "never" and has to be handled before the range check,
         // which would otherwise reject it as too large.
         if (seconds == UINT32_MAX) {
             c._deleteAfter = -1;
             return;
         }
         // Keeps the cast below from overflowing. Together with the whole-day rule the longest
         // interval is 24855 days, or 2147472000 seconds.
         if (seconds > static_cast<uint32_t>(INT32_MAX))
             throw ParseException(SSTR("time interval too large"));
         // Only whole days pass: 172800 is accepted as two days, 90000 is refused. Zero passes
         // too.
         if (seconds % 86400 != 0)
             throw ConfigurationException(SSTR("delete-after resolution is in days"));
         c._deleteAfter = static_cast<int32_t>(seconds);
     }},
    {"count-moved-records", true,
     [](AccountingFileConfig& c, const Line& line) { c._countMovedRecords = cfgvalue::booleanValue(line.value); }},
    {"move-to", true, [](AccountingFileConfig& c, const Line& line) { c.setMoveTo(line.value, *line.fileSystem); }},
    {"move-interval", true,
     [](AccountingFileConfig& c, const Line& line) { c._moveInterval = cfgvalue::intervalValue(line.value); }},
    {"max-size", true,
     [](AccountingFileConfig& c, const Line& line) {
         StringParser parser(line.value);
         // At most 4294967295 times 2^30: always within 63 bits.
         c.setMaxSize(static_cast<int64_t>(parser.scanSize()));
     }},
    {"iso-times", false,
     [](AccountingFileConfig& c, const Line& line) { c._isoTimes = cfgvalue::booleanValue(line.value); }},
    {"records", false, [](AccountingFileConfig& c, const Line& line) { c.setRecords(line.value); }},
    {"record-fields", false,
     [](AccountingFileConfig& c, const Line& line) { c.setRecordFields(line.value, cfgvalue::second(line.args)); }},
    {"retry-interval", false,
     [](AccountingFileConfig& c, const Line& line) {
         // The reverse of needsFile, which can only refuse outputs without a file, so this check
         // sits in the handler.
         if (c._file)
             throw ConfigurationException(quoted("", line.name, " not supported when not writing to a pipe"));
         c._retryInterval = cfgvalue::intervalValue(line.value);
     }},
    {"sync", true, [](AccountingFileConfig& c, const Line& line) { c._sync = cfgvalue::booleanValue(line.value); }},
    {"world-readable", true,
     [](AccountingFileConfig& c, const Line& line) { c._worldReadable = cfgvalue::booleanValue(line.value); }},
};

void AccountingFileConfig::set(const StringDsc& name, const ArgList& args, Ptr<FileSystem> fileSystem)
{
    StringDsc value = cfgvalue::first(args);
    const Directives::Entry* directive = findDirective(Directives::table, name);
    if (!directive)
        throw ParseException(SSTR("unknown directive"));
    // Checked before the handler runs, so a refused directive changes nothing and its value is not
    // parsed.
    if (directive->needsFile)
        requireFile(name);
    directive->apply(*this, Directives::Line{name, value, args, fileSystem.get()});
}

std::vector<std::string_view> AccountingFileConfig::directiveNames()
{
    return directiveNamesOf(Directives::table);
}

// Relies on the table's needsFile flag for a non-null _file. The member is assigned after the last
// check, so a refused path keeps the earlier directory.
void AccountingFileConfig::setMoveTo(const StringDsc& path, FileSystem& fileSystem)
{
    Ptr<File> directory = fileSystem.newFile(path);
    if (directory->getName().length == 0)
        throw ConfigurationException(SSTR("no directory specified"));
    Ptr<File> parent = _file->getParentFile();
    if (parent && parent->equals(Ptr<Object>(directory)))
        throw ConfigurationException(SSTR("move-to directory must be different from where the file is created"));
    String shown = directory->getPath();
    if (!directory->isAbsolute())
        throw ConfigurationException(quoted("move-to path ", shown, " is not absolute"));
    if (!directory->exists())
        throw ConfigurationException(quoted("move-to directory ", shown, " does not exist"));
    if (!directory->isDirectory())
        throw ConfigurationException(quoted("move-to directory ", shown, " is not a directory"));
    _moveTo = directory;
}

void AccountingFileConfig::setRecords(const StringDsc& list)
{
    Ptr<LinkedList> names = parseList(list);
    // An empty or all-blank value gives an empty list, which would otherwise deselect every record
    // type.
    if (names->size() == 0)
        throw ConfigurationException(SSTR("No records configured"));
    // Resolve every name first so a bad one leaves the selection unchanged.
    Ptr<LinkedList> types(new LinkedList());
    for (Ptr<ListIterator> it = names->iterator(); it->hasNext();)
        types->addLast(Ptr<Object>(
            new StringObject(unaliasRecordName(Ptr<StringObject>(it->next())->getString()))));
    _records->clear();
    // Takes the current field lists, so an earlier record-fields directive is honoured. Names for
    // the same type, as in "d,delivery", end up under one key.
    for (Ptr<ListIterator> it = types->iterator(); it->hasNext();) {
        const CString& type = Ptr<StringObject>(it->next())->getString();
        _records->put(type, _recordFields->get(type));
    }
}

// Collects the wanted fields and the "!" exclusions in one pass, then filters, so an exclusion
// works wherever it stands. For type d, "!vmta,*,header_X-Job" gives the default fields without
// vmta, followed by header_X-Job. Nothing is stored until every field has been checked, so an
// error leaves the previous list in place.
void AccountingFileConfig::setRecordFields(const StringDsc& record, const StringDsc& list)
{
    String type = unaliasRecordName(record);
    Ptr<LinkedList> given = parseList(list);
    Ptr<LinkedList> fields(new LinkedList());
    Ptr<StringSet> excluded(new StringSet());
    for (Ptr<ListIterator> it = given->iterator(); it->hasNext();) {
        Ptr<Object> element = it->next();
        const CString& field = Ptr<StringObject>(element)->getString();
        if (field.equals("*")) {
            // Expands to the built-in defaults, not to the list set by an earlier directive for
            // the same type.
            fields->addAll(defaultFields(type));
        } else if (field.startsWith("!")) {
            StringDsc rest = field.substring(1);
            // Exclusions are validated as well, so a mistyped one is reported instead of having no
            // effect. The message shows the name without its "!".
            checkValidField(type, rest);
            excluded->add(rest);
        } else {
            checkValidField(type, field);
            fields->addLast(element);
        }
    }
    Ptr<LinkedList> result(new LinkedList());
    for (Ptr<ListIterator> it = fields->iterator(); it->hasNext();) {
        Ptr<Object> element = it->next();
        if (!excluded->contains(Ptr<StringObject>(element)->getString()))
            result->addLast(element);
    }
    _recordFields->put(type, Ptr<Object>(result));
    // Replaces the list only for a type that is already selected; an unconditional put would
    // switch the record type on.
    if (_records->get(type))
        _records->put(type, Ptr<Object>(result));
}

// Ignores case and returns the table's own spelling, so "Bounce" and "B" both give "b". Callers
// use the result as a map key and in exact comparisons.
String AccountingFileConfig::unaliasRecordName(const StringDsc& name)
{
    for (const RecordType& t : kRecordTypes)
        if (name.equalsIgnoreCase(t.shortName) || name.equalsIgnoreCase(t.longName))
            return String(t.shortName);
    throw ConfigurationException(quoted("Invalid record ", name, " specified"));
}

Ptr<LinkedList> AccountingFileConfig::allFields(const StringDsc& type)
{
    const RecordType* t = findType(type);
    return t ? splitStored(t->all) : Ptr<LinkedList>();
}

Ptr<LinkedList> AccountingFileConfig::defaultFields(const StringDsc& type)
{
    const RecordType* t = findType(type);
    return t ? splitStored(t->defaults) : Ptr<LinkedList>();
}

// Separates items at commas and drops blanks around them. "a , b" gives two items, "a b" fails for
// the missing comma and "a," for the dangling one. Blank text gives an empty list. Two commas in a
// row give an empty item, which the record and field checks then refuse.
Ptr<LinkedList> AccountingFileConfig::parseList(const StringDsc& text)
{
    Ptr<LinkedList> result(new LinkedList());
    int i = 0;
    while (i < text.length && isBlank(text[i]))
        ++i;
    if (i == text.length)
        return result;
    for (;;) {
        int start = i;
        while (i < text.length && !isBlank(text[i]) && text[i] != ',')
            ++i;
        result->addLast(Ptr<Object>(new StringObject(text.substring(start, i))));
        while (i < text.length && isBlank(text[i]))
            ++i;
        if (i == text.length)
            return result;
        if (text[i] != ',')
            throw ParseException(SSTR("Syntax error: comma missing"));
        ++i;
        while (i < text.length && isBlank(text[i]))
            ++i;
        if (i == text.length)
            throw ParseException(SSTR("Syntax error: dangling comma"));
    }
}

// Expects the short, lower-case type name that unaliasRecordName returns. Accepts a fixed field of
// the type or a header_ or arf_ pattern, whose remainder must consist of header-name characters:
// header_X-Job is checked as "X-Job".
void AccountingFileConfig::checkValidField(const StringDsc& type, const StringDsc& field) const
{
    Ptr<StringSet> names(_allFields->get(type));
    if (names && names->contains(field))
        return;
    StringDsc rest;
    bool pattern = false;
    // All types except tq, whose records take fixed fields only.
    bool headerType = type.equals("d") || type.equals("b") || type.equals("t") || type.equals("r") ||
                      type.equals("rb") || type.equals("rs") || type.equals("f");
    if (headerType && field.startsWithIgnoreCase("header_")) {
        rest = field.substring(7);
        pattern = true;
    } else if (type.equals("f") && field.startsWithIgnoreCase("arf_")) {
        rest = field.substring(4);
        pattern = true;
    }
    if (!pattern)
        throw ConfigurationException(quoted("Invalid field ", field, " specified"));
    try {
        kHeaderNameChars.checkContains(rest, SSTR("in header name"));
    } catch (const ParseException& e) {
        // Turns the parser's error into a configuration error that names the whole field and keeps
        // the reason.
        String message = quoted("Invalid field ", field, " specified: ");
        message.append(e.getMessage());
        throw ConfigurationException(message);
    }
}

Ptr<LinkedList> AccountingFileConfig::listFiles() const
{
    Ptr<LinkedList> result(new LinkedList());
    if (!_file)
        return result;
    Ptr<File> parent = _file->getParentFile();
    if (!parent)
        return result;
    Ptr<LinkedList> all = parent->listFiles();
    // A null listing is treated like an empty directory, so callers get a list in every case.
    if (!all)
        return result;
    for (Ptr<ListIterator> it = all->iterator(); it->hasNext();) {
        Ptr<Object> element = it->next();
        if (ownsFileName(Ptr<File>(element)->getName()))
            result->addLast(element);
    }
    return result;
}

namespace {

// Whether text holds only digits, at least min of them.
bool allDigits(const StringDsc& text, int min)
{
    if (text.length < min)
        return false;
    for (int i = 0; i < text.length; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

}  // namespace

bool AccountingFileConfig::ownsFileName(const StringDsc& name) const
{
    if (!_file)
        return false;
    String own = _file->getName();
    if (name.equals(own))
        return true;
    // The length test comes first so that the index stays in range and at least one digit follows
    // the dot. For "acct.csv", "acct.csv.12" matches and "acct.csv." does not.
    if (name.length > own.length + 1 && name.startsWith(own) && name[own.length] == '.' &&
        allDigits(name.substring(own.length + 1), 1))
        return true;
    if (!_csv)
        return false;
    // <stem>-YYYY-MM-DD-NNNN<extension>
    String stem = _file->getNameWithoutExtension();
    String extension = _file->getExtension();
    // 16 is the shortest middle part: 12 characters for "-YYYY-MM-DD-" plus four digits. Requiring
    // it also keeps stem and extension from overlapping in the name and makes the fixed positions
    // below valid.
    if (name.length < stem.length + extension.length + 16 || !name.startsWith(stem) || !name.endsWith(extension))
        return false;
    StringDsc middle = name.substring(stem.length, name.length - extension.length);
    // The date parts are tested for digits and position, not for being a real date. The last part
    // is open-ended, so numbers above 9999 still match.
    return middle[0] == '-' && allDigits(middle.substring(1, 5), 4) && middle[5] == '-' &&
           allDigits(middle.substring(6, 8), 2) && middle[8] == '-' && allDigits(middle.substring(9, 11), 2) &&
           middle[11] == '-' && allDigits(middle.substring(12), 4);
}
