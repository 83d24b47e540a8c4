/*
 * Loads private RSA keys from PEM files and picks the one for a domain. DomainKeyList::add reads
 * the file and builds a DomainKey, whose constructor does the validation, so a key that fails it
 * never enters the list. The list keeps the order of the add calls, and get depends on it because
 * the first match wins.
 */
#include "config/DomainKey.h"

#include "config/EmailAddress.h"
#include "config/OvConfig.h"
#include "lang/CharSet.h"
#include "lang/Exception.h"

DomainKey::DomainKey(const StringDsc& selector, const StringDsc& domain, const StringDsc& source, const StringDsc& pem)
{
    checkSelector(selector);
    // "*" is no domain name but the wildcard that get matches with every non-empty domain, so it
    // bypasses the domain check.
    if (!domain.equals(SSTR("*")))
        EmailAddress::checkValidDomain(domain);
    _selector = selector;
    _domain = domain;
    _source = source;
    _key = PrivateKey::readPem(pem);
    if (!_key->isRsa())
        throw ConfigurationException(SSTR("key is not a private RSA key"));
    // getSize reads _key, so it can be called only after the key is loaded.
    int bits = getSize();
    if (bits < 512) {
        String message(SSTR("key too small ("));
        message.append(bits).append(" bits)");
        throw ConfigurationException(message);
    }
    _key->checkPair();
}

DomainKey::~DomainKey() = default;

void DomainKey::checkSelector(const StringDsc& selector)
{
    static const CharSet selectorChars("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.");
    if (selector.isEmpty())
        throw ConfigurationException(SSTR("invalid empty selector"));
    // Rethrown so that a bad character and an empty selector reach the caller as the same
    // exception type.
    try {
        selectorChars.checkContains(selector);
    } catch (const ParseException& e) {
        throw ConfigurationException(e.getMessage());
    }
}

int DomainKey::getSize() const
{
    return _key->getSize();
}

DomainKeyList::DomainKeyList() : _keys(new LinkedList()) {}

DomainKeyList::~DomainKeyList() = default;

void DomainKeyList::add(const ArgList& args, Ptr<FileSystem> files, Ptr<TraceSink> warnings)
{
    ArgList::Arg* arg = args.first();
    String selector(arg ? StringDsc(arg->value) : StringDsc());
    arg = args.next(arg);
    String domain(arg ? StringDsc(arg->value) : StringDsc());
    arg = args.next(arg);
    String file(arg ? StringDsc(arg->value) : StringDsc());
    if (file.isEmpty())
        throw ConfigurationException(SSTR("file name missing"));

    // Lines are joined again with a line feed after each, so the text ends in one even if the file
    // does not.
    String pem;
    try {
        Ptr<LineReader> reader = files->newBoundedLineReader(file, DomainKey::maxFileSize);
        String line;
        while (reader->readLine(line))
            pem.append(line).append('\n');
        reader->close();
    } catch (const IOException& e) {
        String message(SSTR("Error reading from file \""));
        message.append(file).append("\": ").append(e.toString());
        throw ConfigurationException(message);
    }
    // Built outside the try block: validation errors pass through unchanged, without the
    // file-reading prefix.
    Ptr<DomainKey> key(new DomainKey(selector, domain, file, pem));
    // Warnings never refuse a key. One of 768 bits passes the constructor's minimum of 512 and is
    // added, with a warning if there is a sink.
    if (warnings) {
        if (key->getSize() < 1024) {
            String warning(SSTR("domain key "));
            warning.append(file).append(SSTR(" has ")).append(key->getSize());
            warning.append(SSTR(" bits; verifiers reject signatures made with keys under 1024 bits"));
            warnings->write(warning);
        }
        if (OvConfig::warnIfReadableByOthers(files->newFile(file), Ptr<TraceSink>())) {
            String warning(SSTR("domain key "));
            warning.append(file).append(SSTR(" is readable by others than root and the group orvn"));
            warnings->write(warning);
        }
    }
    _keys->addLast(Ptr<Object>(key.get()));
}

// Returns the first key whose domain is "*", equals the given one or is a parent of it, or null if
// there is none. A "*" key hides all keys added after it.
Ptr<DomainKey> DomainKeyList::get(const StringDsc& domain) const
{
    if (domain.isEmpty())
        return Ptr<DomainKey>();
    Ptr<ListIterator> it = _keys->iterator();
    while (it->hasNext()) {
        Ptr<DomainKey> key(it->next());
        const String& keyDomain = key->_domain;
        if (keyDomain.equals(SSTR("*")) || domain.equalsIgnoreCase(keyDomain))
            return key;
        // The dot test keeps matches on label boundaries. For key "example.com" (n = 11),
        // "mail.example.com" has its dot at 16 - 11 - 1 = 4 and matches; "badexample.com" has a
        // "d" at index 2 and does not. The length test comes first to keep the index from going
        // negative.
        int n = keyDomain.length;
        if (domain.length > n && domain.pointer[domain.length - n - 1] == '.' &&
            domain.substring(domain.length - n).equalsIgnoreCase(keyDomain))
            return key;
    }
    return Ptr<DomainKey>();
}

void DomainKeyList::dbgListKeys(Ptr<TraceSink> out, Ptr<StringSet> listed) const
{
    Ptr<ListIterator> it = _keys->iterator();
    while (it->hasNext()) {
        Ptr<DomainKey> key(it->next());
        // The set belongs to the caller, so passing the same one for several lists prints each key
        // file once overall.
        if (!listed->add(key->_source))
            continue;
        String line(key->_source);
        line.append(" (").append(key->getSize()).append(" bits)");
        out->write(line);
    }
}
