/*
 * Answers with one ip element for each local address of the current configuration. The document is
 * gathered in a string first and written in one go; without addresses localIps is simply empty.
 */
#include "console/LocalIpsServlet.h"

#include "config/OvConfig.h"

void LocalIpsServlet::doGet(HttpServletRequest&, HttpServletResponse& response)
{
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    String document(SSTR("<rsp><localIps>"));
    const List<IpAddrItem>& addresses = config->getLocalAddresses();
    for (IpAddrItem* item = addresses.First(); item; item = addresses.Next(item))
        document.append(SSTR("<ip>")).append(item->address.toString()).append(SSTR("</ip>"));
    document.append(SSTR("</localIps><succ/></rsp>"));
    response.setContentType(SSTR("text/xml"));
    response.getOutputStream().write(document);
}
