// The console page "status".
#pragma once

#include "console/HttpServlet.h"
#include "xml/XmlProcessor.h"

class StatusServlet : public WebuiServlet {
public:
    // The page's rsp-shaped document.
    static void serializeStatus(XmlProcessor& out);
    void serviceXml(HttpServletRequest& request, HttpServletResponse& response) override;
    void serviceHtml(HttpServletRequest& request, HttpServletResponse& response) override;
};
