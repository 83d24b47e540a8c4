// The console path "listQueue": the recipient listing of the command channel
// over HTTP, as the same rsp-shaped XML. XML only.
#pragma once

#include "console/HttpServlet.h"
#include "lang/String.h"

class ListQueueServlet : public WebuiServlet {
public:
    // "<rsp><data>", the msg elements, "</data>", then "<succ></succ>" or
    // "<fail>" with the listing's failure text, and "</rsp>". Pausing needs
    // the admin level: a lower client giving "pause" (any value) gets fail, the refusal
    // is logged and nothing is paused.
    void serviceXml(HttpServletRequest& request, HttpServletResponse& response) override;
    // The error page "Only XML format supported".
    void serviceHtml(HttpServletRequest& request, HttpServletResponse& response) override;
};
