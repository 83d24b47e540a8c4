// The console pages "domains" and "topdomains": the destination domains with
// the most queued recipients or bytes (or the first by name), each summed over
// its queues or taken for one virtual MTA, with a form to change the view.
#pragma once

#include "console/HttpServlet.h"
#include "util/ArgList.h"
#include "xml/XmlProcessor.h"

class DomainsServlet : public WebuiServlet {
public:
    // Appends, in this order, each of domain "*", vmta "*", sort "rcpt",
    // connected "both", maxItems "10" and refresh "120" that is missing; a
    // parameter that is present keeps its value, even when empty.
    static void setDefaults(ArgList& args);
    // The page's rsp-shaped document: data with the title and the domain
    // records and succ with the listing's message, or an empty data and fail
    // with the listing's failure text.
    static void serializeDomains(ArgList& args, XmlProcessor& out);
    void serviceXml(HttpServletRequest& request, HttpServletResponse& response) override;
    void serviceHtml(HttpServletRequest& request, HttpServletResponse& response) override;
};
