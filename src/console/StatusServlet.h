// The console page "status".
#pragma once

#include "console/HttpServlet.h"
#include "lang/String.h"
#include "xml/XmlProcessor.h"

class StatusServlet : public WebuiServlet {
public:
    // The page's rsp-shaped document.
    static void serializeStatus(XmlProcessor& out);
    void serviceXml(HttpServletRequest& request, HttpServletResponse& response) override;
    void serviceHtml(HttpServletRequest& request, HttpServletResponse& response) override;

    // "stopping" when data.status.shuttingDown is not 0, else "running".
    static String getStatus(XmlNode* root);
    // The time from data.status.startupTime to data.status.timeNow as
    // days, hours, minutes and seconds; empty when either is missing or
    // unreadable or the clock went back.
    static String getUptime(XmlNode* root);
};
