/*
 * Lets an administrator edit the configuration file in a browser, with secret values masked when
 * shown and put back when saved. serviceHtml checks the client's access level, then sends GET to
 * showForm and POST to processForm; a ConfigurationException from either becomes the error page.
 * findSecrets is the common scanner: maskSecrets uses the positions it finds, restoreSecrets also
 * the keys that pair an uploaded directive with the saved one. A save holds one process-wide lock
 * while it reads the old text, writes the new one, reloads and, on failure, writes the old one
 * back.
 */
#include "console/EditConfigServlet.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/HttpAccess.h"
#include "config/OvConfig.h"
#include "console/FormToken.h"
#include "io/BufferedFile.h"
#include "io/FileHandle.h"
#include "io/LogFile.h"
#include "lang/Exception.h"
#include "lang/Mutex.h"
#include "lang/StringKey.h"
#include "runtime/ov_reload.h"
#include "xml/Xml.h"

namespace {

constexpr unsigned int kBlockSize = 8192;

// A directive whose value is a secret must be listed here: findSecrets passes over other names, so
// showForm would print their values as they stand in the file.
const char* const secretDirectives[] = {
    "password",            // <smtp-user>
    "auth-password",       // outbound SMTP authentication of a domain
    "imprinter-password",  // <gm-imprinter>
    "auth-key",            // <kvss>
};

bool blank(char c) { return c == ' ' || c == '\t'; }

// The end of the value token at begin: a double-quoted text ("" for a quote
// inside) or the bytes up to white space or "#".
int32_t tokenEnd(const StringDsc& text, int32_t begin, int32_t end)
{
    int32_t i = begin;
    if (text[i] == '"') {
        for (++i; i < end; ++i) {
            if (text[i] != '"')
                continue;
            // A doubled quote is stepped over as a pair. For "a""b" followed by a space, the
            // quotes at 2 and 3 are skipped, the one at 5 closes the text and 6 is returned.
            if (i + 1 < end && text[i + 1] == '"')
                ++i;
            else
                return i + 1;
        }
        // Without a closing quote the value runs to the end of the line, so the whole rest of the
        // line is masked.
        return end;
    }
    while (i < end && !blank(text[i]) && text[i] != '#')
        ++i;
    return i;
}

// One secret value of a configuration text: where it stands, and the
// directive, the enclosing blocks and the occurrence that identify it.
struct Secret {
    // begin and end are byte offsets into the scanned text, end being one past the value; the
    // quotes of a quoted value lie inside the range.
    int32_t begin;
    int32_t end;
    // Pairs a directive of the uploaded text with one of the saved text; line numbers cannot do
    // that, because an edit may move lines.
    std::string key;
    std::string directive;
    int line;
};

// Scans line by line, keeping a stack of the open blocks, and takes at most one secret from a
// line. The results come in text order without overlap, which both callers need to copy the text
// between them in one pass.
std::vector<Secret> findSecrets(const StringDsc& text)
{
    std::vector<Secret> found;
    std::vector<std::pair<std::string, std::string>> blocks;  // tag name, "name value"
    // Counts how often each key, still without its number, has occurred in the whole text; two
    // blocks with the same name and value therefore share one count.
    std::map<std::string, int> seen;
    int line = 0;
    for (int32_t pos = 0; pos < text.length;) {
        int32_t lf = text.indexOf('\n', pos);
        int32_t next = lf < 0 ? text.length : lf + 1;
        int32_t end = lf < 0 ? text.length : lf;
        // The carriage return is kept out of the line, so a text with CRLF line ends, as browsers
        // submit a textarea, gives the same keys as one with bare line feeds.
        if (end > pos && text[end - 1] == '\r')
            --end;
        ++line;
        int32_t i = pos;
        while (i < end && blank(text[i]))
            ++i;
        if (i < end && text[i] == '<') {
            bool closing = i + 1 < end && text[i + 1] == '/';
            int32_t innerBegin = i + (closing ? 2 : 1);
            int32_t innerEnd = end;
            // Searches backwards for the last ">" so that anything after the tag is ignored; a
            // line without one is taken as a tag up to its end.
            while (innerEnd > innerBegin && text[innerEnd - 1] != '>')
                --innerEnd;
            if (innerEnd > innerBegin)
                --innerEnd;  // before the ">"
            else
                innerEnd = end;
            StringDsc inner = StringDsc(text.pointer + innerBegin, innerEnd - innerBegin).trim();
            int32_t nameEnd = 0;
            while (nameEnd < inner.length && !blank(inner[nameEnd]))
                ++nameEnd;
            std::string name = lowerKey(StringDsc(inner.pointer, nameEnd));
            if (closing) {
                // Closes the innermost open block of that name together with any blocks left open
                // inside it. A closing tag that matches nothing leaves the stack alone.
                for (size_t b = blocks.size(); b > 0; --b) {
                    if (blocks[b - 1].first == name) {
                        blocks.resize(b - 1);
                        break;
                    }
                }
            } else {
                std::string value = lowerKey(inner.substring(nameEnd).trim());
                blocks.emplace_back(name, name + " " + value);
            }
        } else if (i < end && text[i] != '#') {
            int32_t nameEnd = i;
            while (nameEnd < end && !blank(text[nameEnd]))
                ++nameEnd;
            StringDsc name(text.pointer + i, nameEnd - i);
            int32_t v = nameEnd;
            while (v < end && blank(text[v]))
                ++v;
            // A directive with nothing or just a comment after it holds no value, so it is neither
            // reported nor counted as an occurrence.
            if (EditConfigServlet::isSecretDirective(name) && v < end && text[v] != '#') {
                std::string key;
                for (const auto& block : blocks)
                    key += block.second + "\n";
                key += lowerKey(name);
                // The count is taken before the number is appended, so it starts at 0 for each
                // key. The second auth-password within <domain a.com> gets the key "domain a.com",
                // a line feed, then "auth-password#1".
                const int occurrence = seen[key]++;
                key += '#';
                key += std::to_string(occurrence);
                found.push_back(Secret{v, tokenEnd(text, v, end), key, std::string(name.pointer, name.length), line});
            }
        }
        pos = next;
    }
    return found;
}

// An IOException as the error page shows it.
ConfigurationException asConfigurationError(const IOException& e) { return ConfigurationException(e.toString()); }

String reloadMessage(const Exception& e)
{
    if (dynamic_cast<const ConfigurationException*>(&e))
        return e.getMessage();
    return e.toString();
}

String joined(const char* text, const StringDsc& path)
{
    String s(text);
    s.append(path);
    return s;
}

// The file that path names, links followed.
String resolvedPath(const CString& path)
{
    // With a null buffer realpath allocates the result, which has to be freed once it is copied.
    // It fails for a missing file, so overwriteFile stops here instead of creating one.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        throw IOException(joined("Error obtaining information on file ", path), static_cast<uint32_t>(errno));
    String target(resolved);
    ::free(resolved);
    return target;
}

Mutex& saveLock()
{
    // Shared by all instances of the servlet, since they edit the same file; a lock per object
    // would not keep two of them apart.
    static Mutex lock;
    return lock;
}

}  // namespace

EditConfigServlet::EditConfigServlet()
    : EditConfigServlet([] {
          ReloadStep step;
          reloadRunningConfig(step);
      })
{
}

EditConfigServlet::EditConfigServlet(Reloader reload) : _reload(std::move(reload)) {}

bool EditConfigServlet::isSecretDirective(const StringDsc& name)
{
    for (const char* secret : secretDirectives) {
        if (name.equalsIgnoreCase(secret))
            return true;
    }
    return false;
}

String EditConfigServlet::maskSecrets(const StringDsc& text)
{
    String masked;
    int32_t copied = 0;
    // Copies the text before each value, then the placeholder, and goes on behind the value. In
    // "password abc # x" the value is 9 to 12, giving "password ******** # x".
    for (const Secret& s : findSecrets(text)) {
        masked.append(StringDsc(text.pointer + copied, s.begin - copied)).append(SSTR(secretPlaceholder));
        copied = s.end;
    }
    masked.append(StringDsc(text.pointer + copied, text.length - copied));
    return masked;
}

String EditConfigServlet::restoreSecrets(const StringDsc& uploaded, const StringDsc& saved)
{
    std::map<std::string, StringDsc> values;
    // The map holds views into saved, not copies, so saved must stay unchanged until the result is
    // built.
    for (const Secret& s : findSecrets(saved))
        values[s.key] = StringDsc(saved.pointer + s.begin, s.end - s.begin);
    String restored;
    int32_t copied = 0;
    for (const Secret& s : findSecrets(uploaded)) {
        // A value the administrator typed stays: copied does not move, so the value goes out with
        // the next stretch of uploaded text.
        if (StringDsc(uploaded.pointer + s.begin, s.end - s.begin) != SSTR(secretPlaceholder))
            continue;
        auto value = values.find(s.key);
        // Happens when the directive was added, or its block renamed, with the placeholder still
        // in it. Throwing here keeps the placeholder from being written to the file as if it were
        // the value.
        if (value == values.end()) {
            String text("Line ");
            text.append(s.line).append(SSTR(": the value of ")).append(StringDsc(s.directive.c_str()));
            text.append(SSTR(" is the placeholder of a saved secret, but the saved file has none there; "
                             "please enter the value"));
            throw ConfigurationException(text);
        }
        restored.append(StringDsc(uploaded.pointer + copied, s.begin - copied)).append(value->second);
        copied = s.end;
    }
    restored.append(StringDsc(uploaded.pointer + copied, uploaded.length - copied));
    return restored;
}

void EditConfigServlet::serviceHtml(HttpServletRequest& request, HttpServletResponse& response)
{
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    IpAddress client = request.getRemoteAddr();
    // Comes before the method is looked at, so a client below the admin level gets neither the
    // text nor a save.
    if (config->getHttpAccess(client).level != HttpAccess::LEVEL_ADMIN) {
        String line("Configuration edit attempt from ");
        line.append(client.toString()).append(SSTR(" rejected"));
        writeLogText(line);
        showAccessDeniedError(response);
        return;
    }
    String method = request.getMethod();
    try {
        if (method.equalsIgnoreCase("get")) {
            showForm(request, response);
        } else if (method.equalsIgnoreCase("post")) {
            processForm(request, response);
        } else {
            refuseMethod(method);
        }
    } catch (const ConfigurationException& e) {
        showError(e.getMessage(), response);
    }
}

void EditConfigServlet::showForm(HttpServletRequest& request, HttpServletResponse& response)
{
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    String text;
    try {
        text = readFile(config->getConfigFile());
    } catch (const IOException& e) {
        String line("Error reading configuration file: ");
        line.append(e.toString());
        writeLogText(line);
        throw asConfigurationError(e);
    }

    String page(SSTR("<p>The configuration file is displayed in the text box below.<br />\n"
                     "Once you have completed your changes, be sure to save them by clicking<br />\n"
                     "on the button below.</p>\n"
                     "<form action=\"editConfig\" method=\"post\" enctype=\"multipart/form-data\">\n"));
    page.append(FormToken::hiddenField(SSTR(formName), request.getRemoteAddr())).append('\n');
    // No wrapping through the style: the wrap attribute is not XHTML. The
    // line feed after the start tag keeps a leading empty line of the file,
    // which the browser would otherwise drop.
    page.append(SSTR("<textarea name=\"file\" cols=\"80\" rows=\"30\" class=\"config\" "
                     "style=\"width:100%; height:75%; white-space:pre; overflow:auto\">\n"));
    // Masking has to come before encoding: findSecrets needs the raw "<" and quotes to recognise
    // blocks and values, which the encoded text no longer has.
    page.append(Xml::encode(maskSecrets(text)));
    page.append(SSTR("</textarea>\n<br />\n"
                     "<input type=\"submit\" name=\"submit\" value=\"Save\" />\n"
                     "<input type=\"submit\" name=\"submit\" value=\"Cancel\" />\n"
                     "</form>\n<p>&nbsp;</p>\n"));

    // Output begins once the page text is complete, so a file that cannot be read leads to the
    // error page and not to half a form.
    ServletOutputStream& out = response.getOutputStream();
    response.setContentType(SSTR("text/html"));
    writeFrameStart(out, SSTR("monitoring"), MenuEntry::None, true);
    out.write(page);
    writeFrameEnd(out);
}

void EditConfigServlet::processForm(HttpServletRequest& request, HttpServletResponse& response)
{
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    const String client = request.getRemoteAddr().toString();

    // Cancel is answered before the token check because it changes nothing; it works even from a
    // form whose token has expired.
    Ptr<StringObject> submit = request.getParameter(SSTR("submit"));
    if (submit && submit->getString().equalsIgnoreCase("cancel")) {
        showSuccess(SSTR("Configuration not saved."), response);
        return;
    }
    String refused = FormToken::refusal(request, SSTR(formName));
    if (!refused.isEmpty()) {
        String line("Configuration upload from ");
        line.append(client).append(SSTR(" refused: ")).append(refused);
        writeLogText(line);
        String text("Configuration not saved: ");
        text.append(refused).append(SSTR(". Please load the editor page again and repeat the change."));
        throw ConfigurationException(text);
    }

    String line("Processing configuration upload from ");
    line.append(client);
    writeLogText(line);

    Ptr<StringObject> file = request.getParameter(SSTR("file"));
    if (!file)
        throw ConfigurationException(SSTR("Parameter 'file' missing"));

    const String path = config->getConfigFile();
    // Saves take turns: each reads the file, replaces it and, when the new
    // text does not load, puts back the text it read.
    Mutex::Guard turn(saveLock());
    // Must be read under the lock: it supplies the masked secrets and is also the text put back on
    // failure. Read earlier, it could undo a save that finished in between.
    String saved;
    try {
        saved = readFile(path);
    } catch (const IOException& e) {
        throw asConfigurationError(e);
    }
    // If a placeholder cannot be resolved this throws before overwriteFile, so the file has not
    // been touched.
    Ptr<StringObject> text = StringObject::New(restoreSecrets(file->getString(), saved));
    try {
        overwriteFile(path, text);
    } catch (const IOException& e) {
        throw asConfigurationError(e);  // the file is as it was
    }
    try {
        // Loads what was just written, hence after overwriteFile, and still under the lock so that
        // no other save changes the file before the outcome is known.
        _reload();
    } catch (const Exception& e) {
        // Whatever stopped the load, the file must not keep a configuration
        // that is not in force.
        restore(path, saved);
        throw ConfigurationException(reloadMessage(e));
    }
    // The response needs no lock; a slow client must not keep other saves waiting.
    turn.release();
    showSuccess(SSTR("Configuration saved."), response);
}

String EditConfigServlet::readFile(const CString& path)
{
    BufferedFile in;
    in.open(path, 0, Ptr<SecurityAttr const>());
    String text;
    char* block = nullptr;
    unsigned int length = 0;
    while (in.getBlock(block, length, kBlockSize) && length > 0)
        text.append(StringDsc(block, static_cast<int32_t>(length)));
    in.close();
    return text;
}

void EditConfigServlet::restore(const CString& path, const String& saved)
{
    // A write failure is logged and not passed on, so processForm still reports why the reload
    // failed, which is what the administrator has to correct.
    try {
        overwriteFile(path, StringObject::New(saved));
    } catch (const IOException& e) {
        String failure("Error restoring configuration file: ");
        failure.append(e.toString());
        writeLogText(failure);
    }
}

void EditConfigServlet::overwriteFile(const CString& path, Ptr<StringObject> text)
{
    // A link stays; the file it names is replaced.
    const String target = resolvedPath(path);
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0)
        throw IOException(joined("Error obtaining information on file ", target), static_cast<uint32_t>(errno));
    // The mask keeps the permission, set-id and sticky bits and drops the file type: mode 0100640
    // becomes 0640.
    replaceFile(target, text->getString(), st.st_mode & 07777, &st);
}
