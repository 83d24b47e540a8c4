// The configuration editor, the debug page and the local-address list: access
// levels, the anti-forgery token and origin check, saving with restoration
// of the file when the new text cannot be put into force, secrets kept out
// of the form, the failure of a debug command, and the address document.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "console/ConsoleTestSupport.h"
#include "console/DebugServlet.h"
#include "console/EditConfigServlet.h"
#include "console/FormToken.h"
#include "console/LocalIpsServlet.h"
#include "lang/Exception.h"
#include "queue/RegistryFixture.h"
#include "runtime/WorkerTestSupport.h"
#include "util/DebugCmd.h"

namespace {

using consoletest::Answer;
using consoletest::parseAnswer;
using consoletest::runServlet;
using consoletest::str;

const char kHost[] = "console.test:8080";
const char kOrigin[] = "http://console.test:8080";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// No issue time is passed here, unlike in the token test below, because the servlets check the
// token against the clock. The client must be the address the request is then run from, since a
// token holds only for the form and client it was issued to.
std::string tokenFor(const char* form, const char* client = "127.0.0.1")
{
    return str(FormToken::issue(StringDsc(form), IpAddress(StringDsc(client))));
}

// A multipart POST of fields to path, with extra header lines.
std::string post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                 const std::string& headers)
{
    // Nothing is escaped, so no field value may contain this text after a line break and two
    // dashes, or the body would be split in the wrong place.
    const std::string boundary = "XyZbOuNdArY";
    std::string body;
    // Each value goes in raw between the blank line and one CRLF that belongs to the next
    // delimiter. A text that ends in its own line breaks keeps them, which the byte-for-byte save
    // test relies on.
    for (const auto& [name, value] : fields)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    body += "--" + boundary + "--\r\n";
    // The extra headers stand directly before Content-Type, so each of them must bring its own
    // CRLF. The length is taken after the closing delimiter was added, because that delimiter is
    // part of the body.
    return "POST /" + path + " HTTP/1.0\r\nHost: " + kHost + "\r\n" + headers +
           "Content-Type: multipart/form-data; boundary=" + boundary +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ------------------------------------------------------------- form token

TEST(FormTokenTest, OnlyTheIssuedTokenOfThatFormAndClientWithinItsLifetime)
{
    // Both the issue time and the time of checking are passed in, so the limits can be tested to
    // the second without waiting or depending on the clock.
    const IpAddress client(SSTR("127.0.0.1"));
    const int64_t issued = 1700000000;
    String token = FormToken::issue(SSTR("editConfig"), client, issued);
    EXPECT_TRUE(FormToken::verify(SSTR("editConfig"), client, token, issued));
    // The lifetime is inclusive: a token is still good exactly lifetimeSeconds after its issue,
    // and the "expired" case below fails one second later.
    EXPECT_TRUE(FormToken::verify(SSTR("editConfig"), client, token, issued + FormToken::lifetimeSeconds));

    std::string t = str(token);
    // The last digit of the MAC becomes '1' if it was '0' and '0' otherwise, so the copy differs
    // from the token in exactly one character.
    std::string flipped = t;
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    std::string lower = Answer::lower(t);
    // A token is the issue time, a dot and the MAC. This one reads 1700000001 but carries the MAC
    // made for 1700000000, so it is refused only if the MAC covers the time.
    std::string retimed = std::to_string(issued + 1) + t.substr(t.find('.'));
    struct Case {
        const char* what;
        const char* form;
        const char* client;
        std::string token;
        int64_t now;
    };
    // Each case departs in one point from the call accepted above, so a failure names the check
    // that is missing. Times ahead of the clock are refused once they exceed clockSkewSeconds,
    // here by one second.
    for (const Case& c : {
             Case{"other form", "debug", "127.0.0.1", t, issued},
             Case{"other client", "editConfig", "127.0.0.2", t, issued},
             Case{"changed MAC", "editConfig", "127.0.0.1", flipped, issued},
             Case{"changed time", "editConfig", "127.0.0.1", retimed, issued},
             Case{"expired", "editConfig", "127.0.0.1", t, issued + FormToken::lifetimeSeconds + 1},
             Case{"from the future", "editConfig", "127.0.0.1", t, issued - FormToken::clockSkewSeconds - 1},
             Case{"lower-case hex", "editConfig", "127.0.0.1", lower, issued},
             Case{"empty", "editConfig", "127.0.0.1", "", issued},
             Case{"no time", "editConfig", "127.0.0.1", t.substr(t.find('.')), issued},
             Case{"cut", "editConfig", "127.0.0.1", t.substr(0, t.size() - 1), issued},
             Case{"not digits", "editConfig", "127.0.0.1", "-1" + t.substr(t.find('.')), issued},
         }) {
        EXPECT_FALSE(FormToken::verify(StringDsc(c.form), IpAddress(StringDsc(c.client)),
                                       StringDsc(c.token.c_str()), c.now))
            << c.what;
    }
}

TEST(FormTokenTest, OriginOrRefererMustNameTheHost)
{
    // A null pointer stands for a header that was not sent, which is not the same as an empty one.
    struct Case {
        const char* host;
        const char* origin;
        const char* referer;
        bool same;
    };
    // The Host header carries no scheme, so http and https both pass, in any letter case, while
    // ftp does not. The last case has an empty host on both sides: they are equal, yet must not
    // count as the same origin.
    for (const Case& c : {
             Case{"h.test:8080", "http://h.test:8080", nullptr, true},
             Case{"h.test:8080", "HTTPS://H.test:8080", nullptr, true},
             Case{"h.test:8080", nullptr, "http://h.test:8080/editConfig", true},
             Case{"h.test:8080", nullptr, "http://h.test:8080", true},
             // Origin decides when both are there.
             Case{"h.test:8080", "http://evil.test", "http://h.test:8080/", false},
             Case{"h.test:8080", "null", nullptr, false},
             Case{"h.test:8080", "http://h.test:80801", nullptr, false},
             Case{"h.test", "http://h.test.evil.test", nullptr, false},
             Case{"h.test:8080", nullptr, "http://h.test:8080.evil.test/", false},
             Case{"h.test:8080", "ftp://h.test:8080", nullptr, false},
             Case{"h.test:8080", nullptr, nullptr, false},
             Case{nullptr, "http://h.test:8080", nullptr, false},
             Case{"", "http://", nullptr, false},
         }) {
        // Null stays a null Ptr instead of becoming an empty string, so that sameOrigin can tell
        // an absent header from an empty one.
        auto make = [](const char* v) { return v ? StringObject::New(StringDsc(v)) : Ptr<StringObject>(); };
        Ptr<StringObject> host = make(c.host), origin = make(c.origin), referer = make(c.referer);
        EXPECT_EQ(c.same, FormToken::sameOrigin(host.get(), origin.get(), referer.get()))
            << (c.host ? c.host : "-") << " " << (c.origin ? c.origin : "-") << " " << (c.referer ? c.referer : "-");
    }
}

// ---------------------------------------------------------------- secrets

const char kSecretConfig[] =
    "# password here is a comment\r\n"
    "<smtp-user alice>\r\n"
    "  password \"a b\"\"c\" # alice's\r\n"
    "</smtp-user>\r\n"
    "<smtp-user bob>\r\n"
    "  Password bobpw\r\n"
    "</smtp-user>\n"
    "<domain x.test>\n"
    "  auth-username u\n"
    "  auth-password dompw#note\n"
    "</domain>\n"
    "<kvss>\n\tauth-key k1\n</kvss>\n"
    "<gm-imprinter>\nimprinter-password gm\n</gm-imprinter>\n"
    "password\n";

// Masking must replace the value alone: line endings, indentation, the spelling of the directive
// and trailing comments stay. Restoring then needs only the enclosing block and the directive name
// to find the value again.
TEST(ConfigSecretsTest, MaskedValuesComeBackFromTheSameDirectiveInTheSameBlock)
{
    // The text covers quoted and bare values, CRLF and LF, tabs, a '#' directly after a value, a
    // comment that begins with a directive's name, and a final directive with no value, which is
    // left as it is.
    String masked = EditConfigServlet::maskSecrets(StringDsc(kSecretConfig));
    std::string m = str(masked);
    // The adjacent quoted pieces "a b""c" form one argument and give one placeholder. In
    // "dompw#note" the value ends at the '#', so the note stays readable.
    EXPECT_EQ("# password here is a comment\r\n"
              "<smtp-user alice>\r\n"
              "  password ******** # alice's\r\n"
              "</smtp-user>\r\n"
              "<smtp-user bob>\r\n"
              "  Password ********\r\n"
              "</smtp-user>\n"
              "<domain x.test>\n"
              "  auth-username u\n"
              "  auth-password ********#note\n"
              "</domain>\n"
              "<kvss>\n\tauth-key ********\n</kvss>\n"
              "<gm-imprinter>\nimprinter-password ********\n</gm-imprinter>\n"
              "password\n",
              m);
    // The last secret is searched with its newline because "gm" alone also occurs in the block
    // name gm-imprinter, which rightly stays.
    for (const char* secret : {"a b", "bobpw", "dompw", "k1", "gm\n"})
        EXPECT_FALSE(contains(m, secret)) << secret;

    // Unchanged: the very file comes back.
    EXPECT_EQ(kSecretConfig, str(EditConfigServlet::restoreSecrets(masked, StringDsc(kSecretConfig))));

    // Blocks moved and a value typed anew: each placeholder takes its own
    // block's value, a new value stays.
    std::string edited = "<smtp-user bob>\npassword ********\n</smtp-user>\n"
                         "<domain x.test>\nauth-password fresh\n</domain>\n"
                         "<smtp-user alice>\npassword ********\n</smtp-user>\n";
    // The blocks are in another order than in the saved file, so matching by position would swap
    // the two passwords. Bob's directive is "Password" in the saved file and "password" here, so
    // names match ignoring case. Alice's value returns with its quotes as written, since it would
    // otherwise be read as something else.
    EXPECT_EQ("<smtp-user bob>\npassword bobpw\n</smtp-user>\n"
              "<domain x.test>\nauth-password fresh\n</domain>\n"
              "<smtp-user alice>\npassword \"a b\"\"c\"\n</smtp-user>\n",
              str(EditConfigServlet::restoreSecrets(StringDsc(edited.c_str()), StringDsc(kSecretConfig))));
}

// A placeholder that cannot be resolved must stop the save, or the asterisks themselves would be
// stored as the password.
TEST(ConfigSecretsTest, APlaceholderWithoutASavedValueIsRefused)
{
    // The block is unknown in the first text. In the second the placeholder is the second
    // auth-password of a block that has only one saved. In the third the directive stands outside
    // any block, where no auth-password was saved.
    for (const char* uploaded : {"<smtp-user carol>\npassword ********\n</smtp-user>\n",
                                 "<domain x.test>\nauth-password dompw\nauth-password ********\n</domain>\n",
                                 "auth-password ********\n"}) {
        // Reaching ADD_FAILURE means nothing was thrown. It records the failure and the loop goes
        // on to the next text.
        try {
            EditConfigServlet::restoreSecrets(StringDsc(uploaded), StringDsc(kSecretConfig));
            ADD_FAILURE() << uploaded;
        } catch (const ConfigurationException& e) {
            EXPECT_TRUE(contains(str(e.getMessage()), "placeholder")) << str(e.getMessage());
            // The message is meant to be shown, so it may name the problem but must not quote the
            // saved value.
            EXPECT_FALSE(contains(str(e.getMessage()), "dompw"));
        }
    }
}

// ----------------------------------------------------------------- editor

const std::string kBase = "host-name mx.example.com\nlog-file /var/log/orvn/orvn.log\nspool /var/spool/orvn-q\n";
const std::string kAccess = kBase + "http-access 127.0.0.1 admin\nhttp-access 127.0.0.2 monitor\n";

// Publishes a configuration read from a temporary directory and runs the editor on that same file.
// Tests send requests through save() or runServlet, then compare the file with the text read at
// the start, the captured log lines and the number of reloads. What a reload does is set for each
// test through onReload.
class EditorTest : public testing::Test {
protected:
    EditorTest()
    {
        // The members are already built when this body runs, so the file has been written by
        // loadTestConfig before its text is read as the original.
        gLog = &gMainLog;
        path = dir.root + "/r/config";
        original = TempDir::readFile(path);
    }

    // The name the editor gives its temporary copy beside the file. No test may find it left
    // behind, whether the save succeeded or not.
    std::string tmpPath() const { return path + ".tmp"; }
    std::string headers() const { return std::string("Origin: ") + kOrigin + "\r\n"; }
    // The client is used both for the token and as the address of the request, so the two agree. A
    // failure seen through this helper therefore comes from the access level, the text, the write
    // or the reload, not from the token.
    Answer save(HttpServlet& servlet, const std::string& text, const char* client = "127.0.0.1")
    {
        return parseAnswer(runServlet(
            servlet, post("editConfig", {{"formToken", tokenFor("editConfig", client)}, {"file", text}}, headers()),
            client));
    }
    // Searches everything logged since the test began, so counts add up over several requests in
    // one test.
    std::vector<std::string> logged(const std::string& part)
    {
        std::vector<std::string> found;
        for (const std::string& line : capture.lines())
            if (contains(line, part))
                found.push_back(line);
        return found;
    }

    // The order of these members matters: published is initialised from dir, and destruction runs
    // backwards, so the configuration goes before its directory and keep goes last.
    KeepMainLog keep;
    MainLogCapture capture;
    ConfigDir dir;
    PublishedConfig published{loadTestConfig(dir, kAccess + "<smtp-user alice>\n"
                                                            "password s3cr&t\n</smtp-user>\n")};
    std::string path;
    std::string original;
    // Raised before onReload runs, so a reload that throws is counted too.
    int reloads = 0;
    // Looked up at each reload, so a test can replace it after the editor was built, either to
    // read the file at that moment or to throw.
    std::function<void()> onReload = [] {};
    EditConfigServlet editor{[this] {
        ++reloads;
        onReload();
    }};
};

// The form is the only place where the file's text leaves the server, so it must hold the
// placeholder and a token that the following save will accept.
TEST_F(EditorTest, TheFormShowsTheFileWithoutItsSecrets)
{
    Answer a = parseAnswer(runServlet(editor, "GET /editConfig HTTP/1.0\r\n\r\n"));
    ASSERT_EQ("HTTP/1.1 200 Ok", a.statusLine);
    EXPECT_TRUE(contains(a.body, "<title>Oravane monitoring</title>"));
    EXPECT_TRUE(contains(a.body, "<form action=\"editConfig\" method=\"post\" enctype=\"multipart/form-data\">"));
    EXPECT_TRUE(contains(a.body, "password ********\n"));
    // Only the part before the '&' is searched, because in HTML the character would appear escaped
    // and the full password would not be found even if it were there.
    EXPECT_FALSE(contains(a.body, "s3cr"));
    EXPECT_TRUE(contains(a.body, "http-access 127.0.0.1 admin\n"));
    // The menu lists Domains before Queues, none selected.
    EXPECT_LT(a.body.find(">Domains<"), a.body.find(">Queues<"));
    EXPECT_FALSE(contains(a.body, "selected"));
    size_t at = a.body.find("name=\"formToken\" value=\"");
    ASSERT_NE(std::string::npos, at);
    // 24 is the length of the text searched for, from name= to the quote that opens the value: 5 +
    // 11 + 1 + 6 + 1. The token runs from there to the next quote.
    size_t begin = at + 24;
    std::string token = a.body.substr(begin, a.body.find('"', begin) - begin);
    EXPECT_TRUE(FormToken::verify(SSTR("editConfig"), IpAddress(SSTR("127.0.0.1")), StringDsc(token.c_str()),
                                  static_cast<int64_t>(::time(nullptr))));
}

TEST_F(EditorTest, AMonitorIsRefusedForEveryMethod)
{
    // The POST has a token issued to this very client and the right origin, so only the access
    // level can refuse it.
    for (const std::string& raw : {std::string("GET /editConfig HTTP/1.0\r\n\r\n"),
                                   post("editConfig", {{"formToken", tokenFor("editConfig", "127.0.0.2")},
                                                       {"file", "x\n"}},
                                        headers())}) {
        Answer a = parseAnswer(runServlet(editor, raw, "127.0.0.2"));
        EXPECT_TRUE(contains(a.body, "Access denied.")) << a.body;
        EXPECT_FALSE(contains(a.body, "s3cr"));
    }
    // One line for the GET and one for the POST.
    EXPECT_EQ(2u, logged("Configuration edit attempt from 127.0.0.2 rejected").size());
    EXPECT_EQ(original, TempDir::readFile(path));
    EXPECT_EQ(0, reloads);
}

// Owner, group and permission bits of the file at path.
std::string ownerAndMode(const std::string& path)
{
    // The zeroed structure gives "0:0 0" if stat fails. The mask keeps the permission, set-id and
    // sticky bits and drops the file type, and the result is printed in decimal, so 0640 reads
    // 416.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode & 07777);
}

TEST_F(EditorTest, ASaveIsWrittenByteForByteKeepingOwnerAndModeAndReloaded)
{
    ::chmod(path.c_str(), 0640);
    // Only root may give a file away, so otherwise the test covers the mode alone. The ids are
    // unlike those of the running process, so a newly created file has them only if the editor
    // sets them.
    if (::geteuid() == 0) {
        ASSERT_EQ(0, ::chown(path.c_str(), 4321, 4322));
    }
    const std::string kept = ownerAndMode(path);
    // LF and CRLF are mixed and the text ends in an empty line, so any tidying of line ends or of
    // the tail would show.
    std::string text = kAccess + "host-name other.example.com\r\n<smtp-user alice>\r\npassword ********\r\n"
                                 "</smtp-user>\r\n\r\n";
    std::string onDisk;
    // Reads the file from inside the reload, which shows that the new text is in place before the
    // reload starts and not just after the request.
    onReload = [&] { onDisk = TempDir::readFile(path); };
    Answer a = save(editor, text);
    EXPECT_TRUE(contains(a.body, "<p>Configuration saved.</p>")) << a.body;
    EXPECT_EQ(1, reloads);
    // The secret is back, every other byte as sent.
    std::string expected = kAccess + "host-name other.example.com\r\n<smtp-user alice>\r\npassword s3cr&t\r\n"
                                     "</smtp-user>\r\n\r\n";
    EXPECT_EQ(expected, onDisk);
    EXPECT_EQ(expected, TempDir::readFile(path));
    EXPECT_EQ(kept, ownerAndMode(path));
    EXPECT_FALSE(std::filesystem::exists(tmpPath()));
    EXPECT_EQ(1u, logged("Processing configuration upload from 127.0.0.1").size());
    // The upload is logged with the sender's address but without its text, which can contain
    // secrets.
    EXPECT_TRUE(logged("other.example.com").empty());
}

// Whatever the reload throws, the old text must return, since the file would otherwise hold a
// configuration that could not be put in force. Each failing save replaces the file twice, once
// with the upload and once with the old text, and owner and mode must survive both.
TEST_F(EditorTest, AFailedReloadPutsTheFileBack)
{
    ::chmod(path.c_str(), 0640);
    const std::string kept = ownerAndMode(path);
    struct Case {
        const char* what;
        std::function<void()> fail;
        const char* shown;
    };
    // A configuration error and an I/O error are thrown in turn, so a handler for the first type
    // alone would leave the second upload in place. For the I/O error only the text before the
    // status is compared.
    for (const Case& c : {
             Case{"load", [] { throw ConfigurationException(SSTR("Parse error in line 1: bad")); },
                  "<b>Error: </b>Parse error in line 1: bad"},
             Case{"other failure", [] { throw IOException(SSTR("Cannot read"), ENOENT); }, "Cannot read, status = "},
         }) {
        onReload = c.fail;
        Answer a = save(editor, "this is no configuration\n");
        EXPECT_TRUE(contains(a.body, c.shown)) << c.what << "\n" << a.body;
        EXPECT_EQ(original, TempDir::readFile(path)) << c.what;
        EXPECT_EQ(kept, ownerAndMode(path)) << c.what;
        EXPECT_FALSE(std::filesystem::exists(tmpPath())) << c.what;
    }
}

// Each submission comes from an admin address with a well-formed body, so only the token or the
// origin can be the cause. The page, the log, the file and the reload count must all agree that
// nothing happened.
TEST_F(EditorTest, ForgedOrStaleSubmissionsChangeNothing)
{
    struct Case {
        const char* what;
        std::string token;
        std::string headers;
        const char* reason;
    };
    // Used for every case whose token is not at fault, and again in the accepted save at the end,
    // so being sent with refused requests does not use it up.
    std::string good = tokenFor("editConfig");
    for (const Case& c : {
             Case{"no token", "", headers(), "form token missing"},
             Case{"other form's token", tokenFor("debug"), headers(), "form token invalid"},
             Case{"other client's token", tokenFor("editConfig", "127.0.0.9"), headers(), "form token invalid"},
             Case{"foreign origin", good, "Origin: http://evil.test\r\n", "request not sent from this console"},
             Case{"foreign referer", good, "Referer: http://evil.test/editConfig\r\n",
                  "request not sent from this console"},
             Case{"neither header", good, "", "Origin and Referer missing"},
         }) {
        std::vector<std::pair<std::string, std::string>> fields{{"file", "host-name evil.example.com\n"}};
        // An empty token here means that the field is left out of the body altogether, not sent
        // with no value.
        if (!c.token.empty())
            fields.emplace_back("formToken", c.token);
        Answer a = parseAnswer(runServlet(editor, post("editConfig", fields, c.headers)));
        EXPECT_TRUE(contains(a.body, "<b>Error: </b>Configuration not saved: ")) << c.what << "\n" << a.body;
        std::vector<std::string> refusals = logged("Configuration upload from 127.0.0.1 refused: ");
        ASSERT_FALSE(refusals.empty()) << c.what;
        // The log keeps the refusals of earlier cases too, so the newest line is the one compared
        // with this case's reason.
        EXPECT_TRUE(contains(refusals.back(), std::string("refused: ") + c.reason)) << c.what << refusals.back();
    }
    EXPECT_EQ(original, TempDir::readFile(path));
    EXPECT_FALSE(std::filesystem::exists(tmpPath()));
    EXPECT_EQ(0, reloads);
    // The text of a refused upload must not reach the log either.
    EXPECT_TRUE(logged("evil.example.com").empty());
    // A referer of this console is enough without an Origin.
    Answer a = parseAnswer(runServlet(
        editor, post("editConfig", {{"formToken", good}, {"file", original}},
                     std::string("Referer: ") + kOrigin + "/editConfig\r\n")));
    EXPECT_TRUE(contains(a.body, "Configuration saved.")) << a.body;
}

TEST_F(EditorTest, CancelAndMissingFile)
{
    // Cancel is sent without a token, Origin or Referer and is still answered as a cancel, because
    // it changes nothing. The label is compared ignoring case.
    for (const char* label : {"Cancel", "CANCEL"}) {
        Answer a = parseAnswer(runServlet(editor, post("editConfig", {{"submit", label}, {"file", "x"}}, "")));
        EXPECT_TRUE(contains(a.body, "<p>Configuration not saved.</p>")) << label;
    }
    // Token and origin are valid here, so the request gets as far as the missing field. The quotes
    // around its name arrive escaped in the page.
    Answer a = parseAnswer(runServlet(
        editor, post("editConfig", {{"formToken", tokenFor("editConfig")}, {"submit", "Save"}}, headers())));
    EXPECT_TRUE(contains(a.body, "<b>Error: </b>Parameter &#x27;file&#x27; missing")) << a.body;
    EXPECT_EQ(original, TempDir::readFile(path));
    EXPECT_EQ(0, reloads);
}

TEST_F(EditorTest, ASaveReplacesTheFileWhole)
{
    // A reader that opened the file before the save reads the old text to
    // its end: the new text is a new file, never written into the old one.
    std::ifstream before(path, std::ios::binary);
    // The smtp-user block is left out, so there is no placeholder to restore and the file must
    // equal the sent text exactly.
    std::string text = kAccess + "host-name other.example.com\n";
    std::string onDisk;
    onReload = [&] { onDisk = TempDir::readFile(path); };
    Answer a = save(editor, text);
    EXPECT_TRUE(contains(a.body, "<p>Configuration saved.</p>")) << a.body;
    EXPECT_EQ(text, onDisk);
    // Nothing was read through this stream before the save, so the old text comes from the file it
    // still holds open and not from a buffer.
    EXPECT_EQ(original, std::string(std::istreambuf_iterator<char>(before), std::istreambuf_iterator<char>()));
    EXPECT_FALSE(std::filesystem::exists(tmpPath()));
}

// A temporary file left by an interrupted save must neither block the next one nor be written
// through. If it is a link, opening it for writing would overwrite the file it points to, here
// victim.
TEST_F(EditorTest, ALeftoverTemporaryFileIsReplaced)
{
    const std::string victim = dir.root + "/victim";
    TempDir::writeFile(victim, "not to be touched\n");
    struct Case {
        const char* what;
        std::function<void()> leave;
    };
    for (const Case& c : {
             Case{"a file", [&] { TempDir::writeFile(tmpPath(), "earlier copy\n"); }},
             Case{"a link", [&] { std::filesystem::create_symlink(victim, tmpPath()); }},
         }) {
        c.leave();
        std::string text = kAccess + "# after " + c.what + "\n";
        Answer a = save(editor, text);
        EXPECT_TRUE(contains(a.body, "<p>Configuration saved.</p>")) << c.what << "\n" << a.body;
        EXPECT_EQ(text, TempDir::readFile(path)) << c.what;
        // symlink_status looks at the link itself. A plain exists() follows links and would report
        // one with a missing target as gone.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmpPath()))) << c.what;
    }
    EXPECT_EQ("not to be touched\n", TempDir::readFile(victim));
    EXPECT_EQ(2, reloads);
}

// When the configuration is a symbolic link, renaming a new file over its name would turn the link
// into a plain file and leave the target with the old text. The replacement therefore has to
// happen at the target.
TEST_F(EditorTest, ALinkedConfigurationIsReplacedThroughTheLink)
{
    const std::string target = dir.root + "/real/config";
    std::filesystem::create_directory(dir.root + "/real");
    std::filesystem::rename(path, target);
    // The target is relative to the directory of the link, so "../real/config" seen from r leads
    // to the real directory next to it. Reading it back unchanged later shows that the link was
    // not made anew.
    std::filesystem::create_symlink("../real/config", path);
    ::chmod(target.c_str(), 0640);
    const std::string kept = ownerAndMode(target);

    std::string text = kAccess + "host-name linked.example.com\n";
    Answer a = save(editor, text);
    EXPECT_TRUE(contains(a.body, "<p>Configuration saved.</p>")) << a.body;
    // A failed reload puts the text back the same way.
    onReload = [] { throw ConfigurationException(SSTR("Parse error in line 1: bad")); };
    a = save(editor, "this is no configuration\n");
    EXPECT_TRUE(contains(a.body, "Parse error in line 1: bad")) << a.body;

    EXPECT_EQ("../real/config", std::filesystem::read_symlink(path).string());
    // The first save's text, not the original one: the failed second save goes back to what was
    // there just before it.
    EXPECT_EQ(text, TempDir::readFile(target));
    EXPECT_EQ(kept, ownerAndMode(target));
    // The temporary file could have been made beside the target or beside the link, so both places
    // are checked.
    EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmpPath())));
}

// A link to a missing file makes opening fail with ENOENT for any user, root included, which
// taking away permissions would not do.
TEST_F(EditorTest, AnUnreadableFileIsShownAndLoggedByTheForm)
{
    std::filesystem::remove(path);
    std::filesystem::create_symlink(dir.root + "/gone", path);
    Answer a = parseAnswer(runServlet(editor, "GET /editConfig HTTP/1.0\r\n\r\n"));
    const std::string failure = "Error opening " + path + ", status = ENOENT";
    EXPECT_EQ("HTTP/1.1 200 Ok", a.statusLine);
    EXPECT_TRUE(contains(a.body, "<b>Error: </b>" + failure)) << a.body;
    // Without a form, this page offers no way to save an empty text over a file that could not be
    // read.
    EXPECT_FALSE(contains(a.body, "<form"));
    EXPECT_EQ(1u, logged("Error reading configuration file: " + failure).size());
}

// Limits the size of files during its n-th replacement, as a full disk
// would, so that writing the temporary file fails part-way.
class LimitedEditor : public EditConfigServlet {
public:
    // failing counts calls from 1. Within one save the first call writes the upload and the
    // second, made only after a failed reload, writes the old text back.
    LimitedEditor(Reloader reload, int failing) : EditConfigServlet(std::move(reload)), _failing(failing) {}
    void overwriteFile(const CString& path, Ptr<StringObject> text) override
    {
        // Every call is counted, and all but the chosen one go straight to the real function.
        if (++_calls != _failing) {
            EditConfigServlet::overwriteFile(path, text);
            return;
        }
        struct rlimit saved {};
        getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit limit = saved;
        // Only the soft limit is lowered, so it can be raised again without privileges. Writing
        // past 8 bytes then fails, so the text must be longer than that for the failure to occur.
        limit.rlim_cur = 8;
        // Exceeding the limit raises SIGXFSZ, which by default ends the process. Ignoring it first
        // makes the write return EFBIG instead.
        void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limit);
        // The limit holds for the whole process, so it must be lifted on the failing path too, or
        // later writes of this test program would fail as well. It is lifted before the signal
        // handling is put back.
        try {
            EditConfigServlet::overwriteFile(path, text);
        } catch (...) {
            setrlimit(RLIMIT_FSIZE, &saved);
            signal(SIGXFSZ, previous);
            throw;
        }
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previous);
    }

private:
    int _failing;
    int _calls = 0;
};

// The upload is 26 bytes long and so hits the 8-byte limit in the first write. As the new text
// goes to the temporary file first, the configuration is untouched, and the reload must not run at
// all.
TEST_F(EditorTest, AFailedWriteLeavesTheFileAsItWas)
{
    ::chmod(path.c_str(), 0640);
    const std::string kept = ownerAndMode(path);
    LimitedEditor failing([this] { ++reloads; }, 1);
    Answer a = save(failing, "host-name new.example.com\n");
    EXPECT_TRUE(contains(a.body, "<b>Error: </b>Error writing " + tmpPath() + ", status = EFBIG")) << a.body;
    EXPECT_EQ(original, TempDir::readFile(path));
    EXPECT_EQ(kept, ownerAndMode(path));
    EXPECT_FALSE(std::filesystem::exists(tmpPath()));
    EXPECT_EQ(0, reloads);
}

TEST_F(EditorTest, AFailedRestoreIsLoggedAndLeavesAWholeFile)
{
    // The restore writes this text, so it has to be longer than the 8 bytes the limited call
    // allows.
    ASSERT_GT(original.size(), 8u);
    // The throwing reload brings about the restore, and 2 makes exactly that second write fail
    // while the upload is written normally.
    LimitedEditor failing([] { throw ConfigurationException(SSTR("Parse error in line 1: bad")); }, 2);
    const std::string text = "no configuration\n";
    Answer a = save(failing, text);
    // The page shows why the reload failed. The failure of the restore is reported in the log only
    // and does not replace that message.
    EXPECT_TRUE(contains(a.body, "<b>Error: </b>Parse error in line 1: bad")) << a.body;
    EXPECT_EQ(1u, logged("Error restoring configuration file: Error writing " + tmpPath() + ", status = EFBIG")
                      .size());
    // Neither text was cut: the file holds the upload the restore could
    // not replace.
    EXPECT_EQ(text, TempDir::readFile(path));
    EXPECT_FALSE(std::filesystem::exists(tmpPath()));
}

TEST_F(EditorTest, OtherMethodsAndTheXmlForm)
{
    EXPECT_EQ("HTTP/1.0 400 Method \"PUT\" not supported",
              parseAnswer(runServlet(editor, "PUT /editConfig HTTP/1.0\r\n\r\n")).statusLine);
    EXPECT_EQ("HTTP/1.0 400 XML format not supported",
              parseAnswer(runServlet(editor, "GET /editConfig?format=xml HTTP/1.0\r\n\r\n")).statusLine);
}

// ------------------------------------------------------------- debug page

class ThrowingCmd : public DebugCmd {
public:
    // Constructing a command is enough to make it reachable through DebugCmd::Next, so the fixture
    // needs no separate registration.
    ThrowingCmd() : DebugCmd("test-throwing-cmd") {}
    // The angle brackets show whether the page escapes the text of an exception.
    bool Execute(String&, const ArgList&) const override { throw IllegalStateException(SSTR("broken <state>")); }
};

// Writes back each argument it receives as name=value; so a test can read from the page which
// parameters reached the command and which were held back.
class EchoCmd : public DebugCmd {
public:
    EchoCmd() : DebugCmd("test-echo-cmd") {}
    bool Execute(String& out, const ArgList& args) const override
    {
        for (ArgList::Arg* a = args.first(); a; a = args.next(a))
            out.append(a->name).append('=').append(a->value).append(';');
        return true;
    }
};

// Publishes a configuration with debugging over HTTP switched on and owns the two test commands,
// so they exist for the length of each test.
class DebugPageTest : public testing::Test {
protected:
    DebugPageTest() { gLog = &gMainLog; }

    Answer request(const std::string& raw, const char* client = "127.0.0.1")
    {
        return parseAnswer(runServlet(page, raw, client));
    }
    // Sends the command the accepted way, by POST with a valid token and origin. Lines in extra
    // follow the Origin header and each must end in CRLF.
    std::string run(const std::string& command, const std::string& extra = "")
    {
        return request(post("debug", {{"command", command}, {"formToken", tokenFor("debug")}},
                            std::string("Origin: ") + kOrigin + "\r\n" + extra))
            .body;
    }

    KeepMainLog keep;
    MainLogCapture capture;
    ConfigDir dir;
    PublishedConfig published{loadTestConfig(dir, kAccess + "http-mgmt-debugging yes\n")};
    ThrowingCmd throwing;
    EchoCmd echo;
    DebugServlet page;
};

TEST_F(DebugPageTest, ListsTheCommandsWithoutAToken)
{
    std::string names;
    // Passing null starts the walk and each command leads to the next. The names are joined in
    // that order with no newline at the end, just as the page is expected to print them.
    for (DebugCmd* cmd = DebugCmd::Next(nullptr); cmd; cmd = DebugCmd::Next(cmd))
        names += (names.empty() ? "" : "\n") + str(cmd->getName());
    ASSERT_TRUE(contains(names, "test-echo-cmd"));
    // No command and the command "?" both give the list. It needs no token, but the page includes
    // one in its form for the command that may follow.
    for (const char* target : {"debug", "debug?command=?"}) {
        Answer a = request(std::string("GET /") + target + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ("text/html", a.header("Content-Type"));
        // Finding the text at position 0 means the page begins with it, so nothing may be printed
        // ahead of the list.
        EXPECT_EQ(0u, a.body.find("<html><body><pre><font face=\"courier\">" + names + "</font></pre>")) << a.body;
        EXPECT_TRUE(contains(a.body, "name=\"formToken\"")) << target;
    }
}

TEST_F(DebugPageTest, RunsACommandOnlyWithTokenAndOrigin)
{
    // Found ignoring case; the token does not reach the command.
    std::string echoed = request(post("debug?x=<1>", {{"command", "TEST-Echo-Cmd"}, {"formToken", tokenFor("debug")}},
                                      std::string("Origin: ") + kOrigin + "\r\n"))
                             .body;
    EXPECT_EQ(0u, echoed.find("<html><body><pre><font face=\"courier\">")) << echoed;
    EXPECT_TRUE(contains(echoed, "command=TEST-Echo-Cmd;")) << echoed;
    // The parameter from the query string reaches the command beside the form fields. Of the two
    // semicolons the first ends the entity and the second is the command's own separator.
    EXPECT_TRUE(contains(echoed, "x=&lt;1&gt;;")) << echoed;
    EXPECT_FALSE(contains(echoed, "formToken")) << echoed;
    EXPECT_TRUE(contains(echoed, "</font></pre></body></html>")) << echoed;
    EXPECT_TRUE(contains(run("<b>\"x\""), "unknown command &quot;&lt;b&gt;&quot;x&quot;&quot;"));
    // An exception from a command becomes an error text in the page, with the brackets escaped,
    // and does not end the request.
    EXPECT_TRUE(contains(run("test-throwing-cmd"), "command &quot;test-throwing-cmd&quot; failed: broken &lt;state&gt;"));

    // A GET naming a command, a token issued for the editor's form, and a foreign origin. Each
    // would run the command if the check for it were left out.
    for (const std::string& raw : {std::string("GET /debug?command=test-echo-cmd HTTP/1.0\r\n\r\n"),
                                   post("debug", {{"command", "test-echo-cmd"}, {"formToken", tokenFor("editConfig")}},
                                        std::string("Origin: ") + kOrigin + "\r\n"),
                                   post("debug", {{"command", "test-echo-cmd"}, {"formToken", tokenFor("debug")}},
                                        "Origin: http://evil.test\r\n")}) {
        Answer a = request(raw);
        EXPECT_TRUE(contains(a.body, "<b>Error: </b>Command not run: ")) << a.body;
        // The echo command would have printed this, so its absence shows that the command did not
        // run.
        EXPECT_FALSE(contains(a.body, "command=")) << a.body;
    }
    size_t refused = 0;
    for (const std::string& line : capture.lines())
        refused += contains(line, "Debugging command over http from 127.0.0.1 refused: ");
    // Each match adds one. The unknown and the failing command above passed the checks and so do
    // not count as refusals.
    EXPECT_EQ(3u, refused);
}

TEST_F(DebugPageTest, RefusedWithoutAdminLevelOrTheSwitch)
{
    // A directory of its own, so writing the configuration without the switch does not overwrite
    // the one the fixture published.
    ConfigDir offDir;
    struct Case {
        const char* client;
        bool debugging;
    };
    // Each case fails a single condition: a monitor with debugging on, then an admin with a
    // configuration that lacks http-mgmt-debugging.
    for (const Case& c : {Case{"127.0.0.2", true}, Case{"127.0.0.1", false}}) {
        // Filled only in the pass without debugging and released at the end of that pass, so the
        // other one runs with the fixture's configuration.
        std::unique_ptr<PublishedConfig> off;
        if (!c.debugging)
            off.reset(new PublishedConfig(loadTestConfig(offDir, kAccess)));
        Answer a = request("GET /debug HTTP/1.0\r\n\r\n", c.client);
        EXPECT_TRUE(contains(a.body, "Access denied.")) << c.client;
        EXPECT_FALSE(contains(a.body, "test-echo-cmd"));
    }
    std::vector<std::string> lines = capture.lines();
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    // Each line was joined with a newline, and searching for it too makes the address match to its
    // end.
    EXPECT_TRUE(contains(all, "Denied access to debugging commands over http from 127.0.0.2\n")) << all;
    EXPECT_TRUE(contains(all, "Denied access to debugging commands over http from 127.0.0.1\n")) << all;
}

// ------------------------------------------------------- local addresses

TEST(LocalIpsTest, TheAddressesOfTheConfigurationInOrder)
{
    ConfigDir dir;
    LocalIpsServlet servlet;
    {
        // The block ends the life of this configuration before the next one is published. kBase
        // has no http-access line, so the address list is answered without any level granted.
        PublishedConfig published(loadTestConfig(dir, kBase));
        Answer a = parseAnswer(runServlet(servlet, "GET /getLocalIps HTTP/1.0\r\n\r\n"));
        EXPECT_EQ("text/xml", a.header("Content-Type"));
        EXPECT_EQ("<rsp><localIps></localIps><succ/></rsp>", a.body);
    }
    Ptr<OvConfig> config = loadTestConfig(dir, kBase);
    // The addresses are added before the configuration is published, and the document lists them
    // in this order. The file itself contributes none, as the empty list above shows.
    config->addLocalAddress(IpAddress(SSTR("10.1.2.3")));
    config->addLocalAddress(IpAddress(SSTR("127.0.0.1")));
    PublishedConfig published(config);
    EXPECT_EQ("<rsp><localIps><ip>10.1.2.3</ip><ip>127.0.0.1</ip></localIps><succ/></rsp>",
              parseAnswer(runServlet(servlet, "GET /getLocalIps HTTP/1.0\r\n\r\n")).body);
    // Only reading is offered. The POST has an empty body, so the refusal is about the method and
    // not about its content.
    EXPECT_EQ("HTTP/1.0 400 POST not supported",
              parseAnswer(runServlet(servlet, "POST /getLocalIps HTTP/1.0\r\nContent-Length: 0\r\n\r\n")).statusLine);
}

}  // namespace
