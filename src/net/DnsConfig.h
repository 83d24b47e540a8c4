// The local host name, the local domain and the name servers of the
// system's resolver configuration.
#pragma once

#include "io/LineReader.h"
#include "io/TraceSink.h"
#include "lang/String.h"
#include "net/LocalAddresses.h"

// The system's resolver configuration file.
#define RESOLV_CONF_PATH "/etc/resolv.conf"

// Fills hostName (gethostname, completed with the domain), domain and
// nameServers from the host name and the resolver file at path.
// A nameserver line whose word is not an IPv4 address (an IPv6 server, or
// no word) is skipped with a warning to warnings (null: the process log,
// else the system log); when lines were skipped and no IPv4 server is left,
// the first skipped word's ParseException is thrown. No nameserver line at
// all leaves the list empty. IOException "Error getting host name"; the
// file layer's exceptions when the file cannot be opened.
void getDnsConfig(String& hostName, String& domain, List<IpAddrItem>& nameServers,
                  Ptr<TraceSink> warnings = nullptr, const CString& path = SSTR(RESOLV_CONF_PATH));

// The part of getDnsConfig that reads the resolver lines: the first word
// of a domain or search line, and the name servers in order. The reader is
// closed at the end, also on failure.
void readResolverConfig(LineReader& lines, String& domain, List<IpAddrItem>& nameServers,
                        Ptr<TraceSink> warnings = nullptr);

// The last steps of getDnsConfig: one trailing '.' leaves each value, the
// host name is qualified with the domain, and an empty domain becomes what
// follows the first '.' of the host name.
void completeHostAndDomain(String& hostName, String& domain);

// name unchanged when it is empty, contains a '.', begins with '[' or when
// domain is empty; otherwise name + "." + domain.
String qualifyDomain(const CString& name, const StringDsc& domain);
