// The console home page (the empty path).
#pragma once

#include "console/HttpServlet.h"
#include "xml/XmlProcessor.h"

class HomeServlet : public WebuiServlet {
public:
    // The page's rsp-shaped document.
    static void serializeHomeData(XmlProcessor& out);
    void serviceHtml(HttpServletRequest& request, HttpServletResponse& response) override;
};
