// The console page "debug": lists the registered debugging commands or runs
// one and shows its text output. Administrators only, and only with
// http-mgmt-debugging on; running a command takes the form's token.
#pragma once

#include "console/HttpServlet.h"

class DebugServlet : public WebuiServlet {
public:
    void serviceHtml(HttpServletRequest& request, HttpServletResponse& response) override;

    // The form's name in its anti-forgery token.
    static constexpr char formName[] = "debug";
    // The output for the command named command with args: the names of all
    // commands for "" and "?", the command's output, "unknown command
    // \"<name>\"", or the text of the failure of a command that throws.
    static String run(const StringDsc& command, const ArgList& args);
};
