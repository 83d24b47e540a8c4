// The console page "editConfig": shows the main configuration file in a
// form and saves, loads and activates what an administrator sends back,
// restoring the file when the new text cannot be put into force.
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

    // Deletes the file; an IOException is ignored.
    virtual void tryDeleteFile(const CString& path);
    // Gives to exactly from's content, keeping to's owner and permission
    // bits; a failure while copying or cutting deletes to.
    virtual void copyFile(const CString& from, const CString& to);
    // Writes text over the existing file (not created when missing).
    virtual void overwriteFile(const CString& path, Ptr<StringObject> text);

    void showForm(HttpServletRequest& request, HttpServletResponse& response);
    void processForm(HttpServletRequest& request, HttpServletResponse& response);

    // path + ".tmp".
    static String tmpFileName(const StringDsc& path);
    // Creates the file exclusively (0600 before the umask) and closes it;
    // IOException "Error creating <path>" with the failure's status.
    static void createNewFile(const CString& path);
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
    // Copies from into to; a failure while copying or cutting deletes to
    // only when removeOnFailure.
    void copyContent(const CString& from, const CString& to, bool removeOnFailure);
    // Puts the copy back over the configuration file. A failure leaves the
    // file as far as it was written rather than deleting it: the copy stays
    // for the operator either way.
    bool restore(const CString& copy, const CString& path);

    Reloader _reload;
};
