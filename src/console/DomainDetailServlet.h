// The console page "domainDetail": one destination domain (or every domain
// of a pattern) across all its queues, with the totals, each queue's share
// of the recipients and the queues' recent errors merged, newest first.
#pragma once

#include "console/HttpServlet.h"
#include "xml/XmlProcessor.h"

class DomainDetailServlet : public WebuiServlet {
public:
    // The page's rsp-shaped document: data with one queue element per queue
    // (without events), the name, the totals and the merged events.
    // ServletException "Required parameter 'domain' missing" or "Invalid
    // domain name pattern: ...".
    static void serializeData(HttpServletRequest& request, XmlProcessor& out);
    void serviceHtml(HttpServletRequest& request, HttpServletResponse& response) override;
};
