// The console page "jobs".
#pragma once

#include "console/HttpServlet.h"
#include "xml/XmlProcessor.h"

class JobsServlet : public WebuiServlet {
public:
    // The page's rsp-shaped document.
    static void serializeJobs(XmlProcessor& out);
    void serviceXml(HttpServletRequest& request, HttpServletResponse& response) override;
    void serviceHtml(HttpServletRequest& request, HttpServletResponse& response) override;
};
