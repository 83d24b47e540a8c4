/*
 * Serves the debug page in three stages: access check, token check for a command that is to run,
 * then output. serviceHtml collects the request parameters into an argument list and passes them
 * to run, which finds the command in the DebugCmd registry and returns plain text. The text
 * becomes HTML only in serviceHtml, so run has no tie to the page.
 */
#include "console/DebugServlet.h"

#include "config/HttpAccess.h"
#include "config/OvConfig.h"
#include "console/FormToken.h"
#include "io/LogFile.h"
#include "lang/Exception.h"
#include "util/DebugCmd.h"
#include "xml/Xml.h"

String DebugServlet::run(const StringDsc& command, const ArgList& args)
{
    String output;
    if (command.isEmpty() || command == SSTR("?")) {
        for (DebugCmd* cmd = DebugCmd::Next(nullptr); cmd; cmd = DebugCmd::Next(cmd)) {
            if (!output.isEmpty())
                output.append('\n');
            output.append(cmd->getName());
        }
        return output;
    }
    DebugCmd* cmd = DebugCmd::Find(command);
    if (!cmd) {
        output.append(SSTR("unknown command \"")).append(command).append('"');
        return output;
    }
    try {
        cmd->Execute(output, args);
    } catch (const IOException&) {
        // Input/output failures and interruptions go on to the caller. These handlers have to
        // stand before the general one, since the first handler that matches is taken.
        throw;
    } catch (const InterruptedException&) {
        throw;
    } catch (const std::exception& e) {
        // A failing command ends its own request only.
        output = StringDsc();
        output.append(SSTR("command \"")).append(cmd->getName()).append(SSTR("\" failed: "));
        output.append(exceptionText(e));
    }
    return output;
}

void DebugServlet::serviceHtml(HttpServletRequest& request, HttpServletResponse& response)
{
    response.setContentType(SSTR("text/html"));
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    IpAddress client = request.getRemoteAddr();
    // Both conditions are read from the one configuration object fetched above, and failing either
    // gives the same logged denial.
    if (config->getHttpAccess(client).level != HttpAccess::LEVEL_ADMIN || !config->getHttpMgmtDebugging()) {
        String line("Denied access to debugging commands over http from ");
        line.append(client.toString());
        writeLogText(line);
        showAccessDeniedError(response);
        return;
    }

    // Every parameter but the token goes to the command.
    ArgList args;
    for (Ptr<Iterator<String>> names = request.getParameterNames(); names->hasNext();) {
        String name = names->next();
        if (name.equalsIgnoreCase(FormToken::fieldName))
            continue;
        // A parameter without a value still reaches the command, with an empty one.
        Ptr<StringObject> value = request.getParameter(name);
        args.append(name, value ? StringDsc(value->getString()) : StringDsc());
    }
    ArgList::Arg* named = args.find(SSTR("command"));
    String command = named ? named->value : String();
    // This has to stay the same test as the one at the top of run. If run treated fewer names as a
    // listing, a command could execute without the token check below.
    const bool listing = command.isEmpty() || command == SSTR("?");
    if (!listing) {
        String refused = FormToken::refusal(request, SSTR(formName));
        if (!refused.isEmpty()) {
            String line("Debugging command over http from ");
            line.append(client.toString()).append(SSTR(" refused: ")).append(refused);
            writeLogText(line);
            String text("Command not run: ");
            text.append(refused).append(SSTR(". Please run it from the form of the debug page."));
            showError(text, response);
            return;
        }
    }

    ServletOutputStream& out = response.getOutputStream();
    out.write(SSTR("<html><body><pre><font face=\"courier\">"));
    // Command output may contain markup characters, so it is encoded before it goes inside the pre
    // element.
    String page = Xml::encode(run(command, args));
    page.append(SSTR("</font></pre>"));
    if (listing) {
        page.append(SSTR("<form action=\"debug\" method=\"post\"><p>Command: "
                         "<input type=\"text\" name=\"command\" size=\"40\" /> "));
        // The token is issued for the same form name that the refusal check uses; with different
        // names the form's own submissions would be refused.
        page.append(FormToken::hiddenField(SSTR(formName), client));
        page.append(SSTR(" <input type=\"submit\" value=\"Run\" /></p></form>"));
    }
    page.append(SSTR("</body></html>"));
    out.write(page);
}
