// The console page "editConfig": shows the main configuration file in a
// form and saves, loads and activates what an administrator sends back,
// putting the old text back when the new one cannot be put into force.
// Saves take turns, and each replaces the file whole.
//
// The values of secret-bearing directives never leave the machine: the form
// shows secretPlaceholder in their place, and a saved line that still holds
// it gets the value back from the same directive at the same place of the
// file on disk.
#pragma once

#include <functional>

#include "console/HttpServlet.h"
#include "lang/String.h"
#include "lang/StringObject.h"

class EditConfigServlet : public WebuiServlet {
public:
    // Loads and activates the configuration files; throws when either fails.
    using Reloader = std::function<void()>;

    // With the system's one reload path.
    EditConfigServlet();
    explicit EditConfigServlet(Reloader reload);

    void serviceHtml(HttpServletRequest& request, HttpServletResponse& response) override;

    // Replaces the existing file (not created when missing) by one holding
    // text, whole (replaceFile, with the file's owner, group and permission
    // bits). Where path is a link, the file it names is replaced and the
    // link stays.
    virtual void overwriteFile(const CString& path, Ptr<StringObject> text);

    // A file that cannot be read is logged and shown on the error page, as
    // a failed save is.
    void showForm(HttpServletRequest& request, HttpServletResponse& response);
    void processForm(HttpServletRequest& request, HttpServletResponse& response);

    // The whole content of a file.
    static String readFile(const CString& path);

    // The form's name in its anti-forgery token.
    static constexpr char formName[] = "editConfig";
    static constexpr char secretPlaceholder[] = "********";
    // Directives whose value is a secret, compared without regard to case.
    static bool isSecretDirective(const StringDsc& name);
    // text with the value of every secret-bearing directive replaced by the
    // placeholder; everything else byte for byte.
    static String maskSecrets(const StringDsc& text);
    // uploaded with every secret value that is still the placeholder taken
    // from the same directive in the same block of saved (the n-th such
    // directive of that block for the n-th one); ConfigurationException
    // when saved has none there.
    static String restoreSecrets(const StringDsc& uploaded, const StringDsc& saved);

private:
    // Puts saved back over the configuration file; a failure is logged and
    // leaves the file as it is.
    void restore(const CString& path, const String& saved);

    Reloader _reload;
};
