/*
 * Answers a recipient listing request with one rsp document that doListQueue fills directly
 * through the response stream. The request's parameters become its arguments, and a request to
 * pause is first checked against the client's access level. The opening tags are written before
 * the outcome is known, so a refusal or failure is reported as a fail element inside the document.
 */
#include "console/ListQueueServlet.h"

#include "config/HttpAccess.h"
#include "config/OvConfig.h"
#include "control/CommandThread.h"
#include "xml/Xml.h"

namespace {

const char pauseDenied[] = "Pausing queues requires admin access to the console";

bool isAdmin(HttpServletRequest& request)
{
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    // Without a current configuration the client does not count as admin.
    return config && config->getHttpAccess(request.getRemoteAddr()).level == HttpAccess::LEVEL_ADMIN;
}

}  // namespace

void ListQueueServlet::serviceXml(HttpServletRequest& request, HttpServletResponse& response)
{
    response.setContentType(SSTR("text/xml"));
    ServletOutputStream& out = response.getOutputStream();
    ArgList args;
    pars2args(request, args);
    // The listing pauses on the mere presence of the argument.
    bool pauseAsked = args.find(SSTR("pause")) != nullptr;

    out.write(SSTR("<rsp><data>"));
    String failure;
    bool failed = false;
    // Checked before doListQueue is called, since that call does the pausing. A listing without
    // the argument needs no admin level here.
    if (pauseAsked && !isAdmin(request)) {
        String line("Refused to pause queues for the recipient listing of WWW console client ");
        line.append(request.getRemoteAddr().toString()).append(": admin access required");
        CommandThread::logLine(line);
        failure = pauseDenied;
        failed = true;
    } else {
        try {
            // The busy-queue message is not shown here.
            CommandThread::doListQueue(out, args);
        } catch (const CommandException& e) {
            failure = e.getMessage();
            failed = true;
        }
    }
    out.write(SSTR("</data>"));
    if (failed) {
        String fail("<fail>");
        // The failure text is encoded because it may hold characters that are markup in XML.
        fail.append(Xml::encode(failure)).append("</fail>");
        out.write(fail);
    } else {
        out.write(SSTR("<succ></succ>"));
    }
    out.write(SSTR("</rsp>"));
}

void ListQueueServlet::serviceHtml(HttpServletRequest&, HttpServletResponse& response)
{
    showError(SSTR("Only XML format supported"), response);
}
