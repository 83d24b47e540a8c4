// The console page "vmtas".
#pragma once

#include "console/HttpServlet.h"
#include "xml/XmlProcessor.h"

class VmtasServlet : public WebuiServlet {
public:
    // The page's rsp-shaped document.
    static void serializeVmtas(XmlProcessor& out);
    void serviceXml(HttpServletRequest& request, HttpServletResponse& response) override;
    void serviceHtml(HttpServletRequest& request, HttpServletResponse& response) override;
};
