/*
 * Works out the host name, the domain and the IPv4 name servers. getDnsConfig takes the name from
 * the system, then readResolverConfig adds what the resolver file says, and completeHostAndDomain
 * lets host name and domain fill each other's gaps. The last step must follow the reading, because
 * it needs the domain found there.
 */
#include "net/DnsConfig.h"

#include <cerrno>
#include <unistd.h>

#include "io/FileLineReader.h"
#include "io/LogFile.h"
#include "lang/Exception.h"

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The word at pos after blanks and tabs; pos moves behind it.
StringDsc nextWord(const String& line, int& pos)
{
    while (pos < line.length && isBlank(line[pos]))
        pos++;
    int start = pos;
    while (pos < line.length && !isBlank(line[pos]))
        pos++;
    return StringDsc(line.pointer + start, pos - start);
}

void warn(const Ptr<TraceSink>& warnings, const String& text)
{
    if (warnings) {
        warnings->write(text);
    } else if (gLog) {
        // The text quotes a word from the file, so it goes through "%s"; a percent sign in it must
        // not act as a format.
        gLog->Write("WARNING: %s", text.c_str());
    } else {
        gSysLog.Write(SysLog::SevWarning, "%s", text.c_str());
    }
}

void removeTrailingDot(String& text)
{
    if (text.length > 0 && text[text.length - 1] == '.')
        text.SetLength(text.length - 1);
}

void readLines(LineReader& lines, String& domain, List<IpAddrItem>& nameServers,
               const Ptr<TraceSink>& warnings)
{
    bool haveSkipped = false;
    String firstError;
    String line;
    while (lines.readLine(line)) {
        int pos = 0;
        StringDsc keyword = nextWord(line, pos);
        if (keyword.equalsIgnoreCase("domain") || keyword.equalsIgnoreCase("search")) {
            StringDsc word = nextWord(line, pos);
            // The first word found wins. A keyword without a word leaves domain empty, so a later
            // line can still set it.
            if (domain.isEmpty())
                domain = word;
        } else if (keyword.equalsIgnoreCase("nameserver")) {
            StringDsc word = nextWord(line, pos);
            try {
                nameServers.Append(new IpAddrItem(IpAddress(word)));
            } catch (const ParseException& e) {
                // An IPv6 server does not spoil the IPv4 ones.
                String text("resolver configuration: skipping nameserver \"");
                text.append(word).append("\": not an IPv4 address");
                warn(warnings, text);
                if (!haveSkipped) {
                    haveSkipped = true;
                    firstError = e.getMessage();
                }
            }
        }
    }
    // One usable server is enough to go on; only an empty list turns the first skipped line into a
    // failure.
    if (haveSkipped && nameServers.IsEmpty())
        throw ParseException(firstError);
}

}  // namespace

String qualifyDomain(const CString& name, const StringDsc& domain)
{
    // The test for an empty name stands first, so that name[0] is read only when there is a
    // character.
    if (name.isEmpty() || name.indexOf('.') >= 0 || name[0] == '[' || domain.isEmpty())
        return String(name);
    String result(name);
    result.append('.').append(domain);
    return result;
}

void readResolverConfig(LineReader& lines, String& domain, List<IpAddrItem>& nameServers,
                        Ptr<TraceSink> warnings)
{
    try {
        readLines(lines, domain, nameServers, warnings);
    } catch (...) {
        lines.close();
        throw;
    }
    lines.close();
}

void completeHostAndDomain(String& hostName, String& domain)
{
    // The dots must go first: "mail." would otherwise count as qualified already. "mail." with the
    // domain "example." becomes "mail.example".
    removeTrailingDot(hostName);
    removeTrailingDot(domain);
    hostName = qualifyDomain(hostName, domain);
    if (domain.isEmpty()) {
        int dot = hostName.indexOf('.');
        if (dot >= 0)
            domain = hostName.substring(dot + 1);
    }
}

void getDnsConfig(String& hostName, String& domain, List<IpAddrItem>& nameServers,
                  Ptr<TraceSink> warnings, const CString& path)
{
    hostName = StringDsc();
    // An old value left here would keep readLines from taking the file's domain.
    domain = StringDsc();
    nameServers.Drop();
    char name[512];
    if (gethostname(name, sizeof(name)) != 0)
        throw IOException(SSTR("Error getting host name"), static_cast<uint32_t>(errno));
    // gethostname need not terminate a name it had to truncate.
    name[sizeof(name) - 1] = '\0';
    hostName = name;
    Ptr<FileLineReader> reader(new FileLineReader(path));
    readResolverConfig(*reader, domain, nameServers, warnings);
    completeHostAndDomain(hostName, domain);
}
