// RSA signing keys named by "domain-key" directives, and the ordered key list
// of one configuration scope (the global one or a virtual MTA's).
#pragma once

#include "config/FileSystem.h"
#include "crypto/PrivateKey.h"
#include "io/TraceSink.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "util/ArgList.h"
#include "util/LinkedList.h"
#include "util/StringMap.h"

class DomainKey : public Object {
public:
    // The largest key file read (a 16384-bit PEM key is under 13 KiB).
    static constexpr int64_t maxFileSize = 64 * 1024;

    // Checks the selector and (unless it is "*") the domain, then reads the
    // PEM text: ConfigurationException "invalid empty selector", the
    // character text, "error reading private key: ...", "key is not a
    // private RSA key", "key too small (<n> bits)", "error reading private
    // key: private key does not match its public key" (the two halves of the
    // key do not belong together); the domain check's EmailDomainException
    // passes out unchanged.
    DomainKey(const StringDsc& selector, const StringDsc& domain, const StringDsc& source, const StringDsc& pem);
    ~DomainKey() override;

    DomainKey(const DomainKey&) = delete;
    DomainKey& operator=(const DomainKey&) = delete;

    // ConfigurationException for an empty selector or one with a character
    // outside a-z, A-Z, 0-9, "-", "_", ".".
    static void checkSelector(const StringDsc& selector);

    String getSelector() const { return _selector; }
    String getDomain() const { return _domain; }
    // The key file's name as written in the directive.
    String getSource() const { return _source; }
    // The signature length in bits.
    int getSize() const;
    Ptr<PrivateKey> getKey() const { return _key; }

private:
    friend class DomainKeyList;

    String _selector;
    String _domain;  // as written, or "*"
    String _source;
    Ptr<PrivateKey> _key;
};

class DomainKeyList {
public:
    DomainKeyList();
    ~DomainKeyList();
    DomainKeyList(const DomainKeyList&) = delete;
    DomainKeyList& operator=(const DomainKeyList&) = delete;

    // One "domain-key" line: selector, domain and key file from the first
    // three arguments (missing ones empty). ConfigurationException "file
    // name missing", "Error reading from file \"<file>\": <error>" (also
    // for a file larger than maxFileSize, which is not read), or what
    // the DomainKey constructor throws; nothing is appended then. Warns to
    // warnings (when given; the directive's warning sink, which names the
    // line) about a key under 1024 bits and a key file that others than root
    // and the group orvn may read.
    void add(const ArgList& args, Ptr<FileSystem> files, Ptr<TraceSink> warnings = Ptr<TraceSink>());
    // The first key whose domain is "*", equals domain (case ignored) or is
    // a parent domain of it; null for none or an empty domain.
    Ptr<DomainKey> get(const StringDsc& domain) const;
    // One line "<file> (<bits> bits)" per key whose file is not yet in
    // listed; adds the file to listed.
    void dbgListKeys(Ptr<TraceSink> out, Ptr<StringSet> listed) const;
    int size() const { return _keys->size(); }

private:
    Ptr<LinkedList> _keys;  // DomainKey in directive order
};
