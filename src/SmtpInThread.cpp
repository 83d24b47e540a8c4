#include "SmtpInThread.h"

#include "OvConfig.h"
#include "SourceSettings.h"
#include "VirtualMta.h"
#include "lang/Exception.h"
#include "lang/Format.h"
#include "ov.h"

namespace {

// The host name the refusal names: that of the connection's virtual MTA when
// there is one, else the global one for the local address.
String refusalHostName(TcpSocket& connection, const StringDsc& sourceName)
{
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    if (!config)
        return String("localhost");
    IpAddress local = connection.getLocalAddress();
    try {
        SourceSettings settings = config->getSourceSettings(sourceName, connection.getRemoteAddress());
        const String& vmtaName = settings.defaultVirtualMta.value;
        Ptr<VirtualMta> vmta = vmtaName.equalsIgnoreCase(SSTR("by-smtp-source-ip"))
                                   ? config->getVirtualMtaByAddress(local)
                                   : config->getSpecificVirtualMta(vmtaName);
        if (vmta)
            return vmta->getHostname(local);
    } catch (const RuntimeException&) {
        // An unknown source or a virtual MTA without host name: the global
        // name still answers the client.
    }
    return config->getHostnameByAddress(local);
}

}  // namespace

void SmtpInThread::handleOutOfWorkers(TcpSocket& connection, const StringDsc& sourceName)
{
    String local = connection.getLocalAddress().toString();
    String line;
    Format(line, "Unable to handle incoming SMTP connection to %s:%d: out of connection slots", local.c_str(),
           connection.getLocalPort());
    Ptr<TraceSink> sink(gMainLog.getTraceSink());
    sink->write(line);

    String reply("421 ");
    reply.append(refusalHostName(connection, sourceName));
    reply.append(" out of connection slots\r\n");
    connection.write(reply.pointer, reply.length);
}
