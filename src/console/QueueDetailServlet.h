// The console page "queueDetail": one queue's counters, pause state, mode,
// last errors and every setting that applies to it. HTML only.
#pragma once

#include "console/HttpServlet.h"
#include "xml/XmlProcessor.h"

class QueueDetailServlet : public WebuiServlet {
public:
    // rsp/data with the queue's statistics record and its settings, for the
    // queue named by the parameter "queue". ServletException "Required
    // parameter 'queue' missing", "Invalid queue name: ..." or "Queue <name>
    // does not exist" before anything is written; no queue is made.
    static void serializeData(HttpServletRequest& request, XmlProcessor& out);
    void serviceXml(HttpServletRequest& request, HttpServletResponse& response) override;
    void serviceHtml(HttpServletRequest& request, HttpServletResponse& response) override;
};
