// The console pages "queues" and "topqueues": the queues with the most
// queued recipients or bytes (or the first by name), filtered by connection,
// pause and backoff state, with a form to change the view.
#pragma once

#include "console/HttpServlet.h"
#include "util/ArgList.h"
#include "xml/XmlProcessor.h"

class QueuesServlet : public WebuiServlet {
public:
    // Appends, in this order, each of queue "*/*", sort "rcpt", connected
    // "both", paused "both", mode "any", maxItems "10" and refresh "120"
    // that is missing; a parameter that is present keeps its value, even
    // when empty.
    static void setDefaults(ArgList& args);
    // The page's rsp-shaped document: data with the title and the queue
    // records and succ with the listing's message, or an empty data and fail
    // with the listing's failure text.
    static void serializeQueues(ArgList& args, XmlProcessor& out);
    void serviceXml(HttpServletRequest& request, HttpServletResponse& response) override;
    void serviceHtml(HttpServletRequest& request, HttpServletResponse& response) override;
};
