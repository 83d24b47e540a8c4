// The console home page (the empty path).
#pragma once

#include "console/HttpServlet.h"
#include "lang/String.h"
#include "xml/XmlProcessor.h"

class HomeServlet : public WebuiServlet {
public:
    // The page's rsp-shaped document.
    static void serializeHomeData(XmlProcessor& out);
    void serviceHtml(HttpServletRequest& request, HttpServletResponse& response) override;

    // The domain's rcp as a whole percentage of data.spool.totalRcp.
    static String getPctOfQueue(XmlNode* domain, XmlNode* root);
    static String getBuildDate();
    // Operating system name, release and version and the machine type.
    static String getPlatform();
    // The support link's address: the support mailbox with the body
    // prefilled, percent-encoded.
    static String getSupportHref();
    static const char supportAddress[];
};
