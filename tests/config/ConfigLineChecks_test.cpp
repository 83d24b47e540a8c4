// What one configuration line means at load: a table of configuration texts
// and the load's result, either its error (with file and line) or the
// values read and the warnings given. Every text follows the same three
// lines, so the first line of a case is line 4; "${root}" stands for the
// folder of the files, with its trailing "/".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "config/OvConfig.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"

namespace {

// A StringDsc carries a pointer and a length, so the copy takes exactly length bytes and does not
// look for a terminating zero.
std::string str(const StringDsc& s) { return std::string(s.pointer, size_t(s.length)); }

// Edits text in place. The search resumes behind the inserted text (at + with.size()), so a
// replacement that itself holds what is not expanded again. what must not be empty: an empty
// string is found at each position and the loop would not end.
void replaceAll(std::string& text, const std::string& what, const std::string& with)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// The line numbers in the expected errors and warnings count these three lines. Adding or removing
// one here shifts them throughout the table, so the rows would have to change along with it.
const char* const kHead = "host-name mta.example.com\nspool /var/spool/orvn\nlog-file /var/log/orvn/orvn.log\n";

// An aggregate with defaults for its last members, so a row that expects an error can stop after
// error. A row that sets included has to write out values and warnings first, even when they are
// empty braces, because the members are filled by position.
struct Row {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores, as GoogleTest demands of parameter names.
    const char* name;
    const char* config;  // after kHead
    const char* error;   // the whole load error; empty when the load succeeds
    // "key=value" checks after a successful load.
    std::vector<std::string> values = {};
    // The warnings of the configuration's lines ("WARNING (line ..."), all
    // of them, in order.
    std::vector<std::string> warnings = {};
    // Null means that no inc.conf is written. The text goes to the file as it stands: "${root}" is
    // not expanded in it, unlike in config, error and warnings.
    const char* included = nullptr;  // the text of ${root}inc.conf
};

// domain/field, as a queue of that domain without a virtual MTA sees it.
std::string queueValue(const OvConfig& config, const std::string& arg)
{
    // The first slash splits the argument: "a.test/max-smtp-out" gives domain "a.test" and field
    // "max-smtp-out". Without a slash, find returns npos, npos + 1 wraps to 0, and the whole
    // argument becomes the field, which ends in the "unknown field" text below.
    const size_t slash = arg.find('/');
    // These are the settings as resolved for a queue, not those of one block. That is how the row
    // file_destination_inherited can ask for a.test and see the file-destination given under
    // *.test.
    const QueueSettings s = config.getQueueSettings(CString(arg.substr(0, slash).c_str()), StringDsc());
    const std::string field = arg.substr(slash + 1);
    if (field == "max-smtp-out")
        return std::to_string(s.maxSmtpOut.value);
    if (field == "queue-priority")
        return std::to_string(s.queuePriority.value);
    if (field == "max-rcpt-per-message")
        return std::to_string(s.maxRcptPerMessage.value);
    // The word unlimited reads back as -1, which is what the row domain_counts_that_load expects
    // for this field.
    if (field == "max-msg-per-connection")
        return std::to_string(s.maxMsgPerConnection.value);
    if (field == "max-events-recorded")
        return std::to_string(s.maxEventsRecorded.value);
    if (field == "type")
        return QueueSettings::typeToText(s.type.value);
    if (field == "command")
        return str(s.command.value);
    if (field == "file-destination")
        return str(s.fileDestination.value);
    if (field == "backoff-notify") {
        std::string out;
        Ptr<LinkedList> entries = s.getBackoffNotify();
        for (int i = 0; i < entries->size(); ++i)
            out += (i ? "|" : "") + str(Ptr<StringObject>(entries->get(i))->getString());
        return out;
    }
    // An unknown field comes back as text and not as a silent empty string, so a misspelt field in
    // a row fails its comparison and the message names it.
    return "unknown field " + field;
}

// Turns the key of a "key=value" check into the text of the loaded value. The part before the
// colon picks the getter, the part after it is the getter's argument: "queue:a.test/type" goes on
// to queueValue with "a.test/type", while "postmasters" needs no argument.
std::string valueOf(const OvConfig& config, const std::string& key)
{
    const size_t colon = key.find(':');
    const std::string name = key.substr(0, colon);
    // The test for npos matters: without it colon + 1 would wrap to 0 and a key with no colon
    // would get its own name as argument.
    const std::string arg = colon == std::string::npos ? "" : key.substr(colon + 1);
    if (name == "queue")
        return queueValue(config, arg);
    if (name == "relay")
        return config.isRelayDomain(CString(arg.c_str())) ? "yes" : "no";
    // The argument is the source's name or address as the block's tag gives it, such as relay1.
    if (name == "source-max-message-size")
        return std::to_string(config.getSourceSettings(CString(arg.c_str())).maxMessageSize.value);
    if (name == "postmasters") {
        std::string out;
        Ptr<LinkedList> list = config.getPostmasters();
        for (int i = 0; i < list->size(); ++i)
            out += (i ? "|" : "") + str(Ptr<StringObject>(list->get(i))->getString());
        return out;
    }
    if (name == "notify-from")
        return str(config.getNotifyFrom());
    // Only the port is compared; the address the dummy listener is bound to does not enter into
    // the check.
    if (name == "dummy-smtp-port")
        return std::to_string(config.getDummySmtpAddress().getPort());
    return "unknown key " + key;
}

const Row kRows[] = {
    // Counts of <domain> are read whole, as at the top level and in <source>.
    {"domain_count_with_comma", "<domain a.test>\nmax-smtp-out 1,000\n</domain>\n",
     "Parse error in line 5 of ${root}config: trailing characters after value"},
    {"domain_count_with_letter", "<domain a.test>\nqueue-priority 5x\n</domain>\n",
     "Parse error in line 5 of ${root}config: trailing characters after value"},
    {"domain_count_with_exponent", "<domain a.test>\nmax-rcpt-per-message 1e3\n</domain>\n",
     "Parse error in line 5 of ${root}config: trailing characters after value"},
    {"domain_count_with_unit", "<domain a.test>\n\nmax-rcpt-per-message 10k\n</domain>\n",
     "Parse error in line 6 of ${root}config: trailing characters after value"},
    {"domain_limit_with_suffix", "<domain a.test>\nmax-msg-per-connection unlimitedly\n</domain>\n",
     "Parse error in line 5 of ${root}config: number missing"},
    {"domain_limit_with_digits", "<domain a.test>\nmax-msg-per-connection 20x\n</domain>\n",
     "Parse error in line 5 of ${root}config: trailing characters after value"},
    {"domain_events_with_letter", "<domain a.test>\nmax-events-recorded 5x\n</domain>\n",
     "Parse error in line 5 of ${root}config: trailing characters after value"},
    {"domain_hourly_limit_with_letter", "<domain a.test>\nmax-msg-per-hour 100x\n</domain>\n",
     "Parse error in line 5 of ${root}config: trailing characters after value"},
    {"top_level_count_with_comma", "total-max-smtp-in 1,000\n",
     "Parse error in line 4 of ${root}config: trailing characters after value"},
    {"source_count_with_unit", "<source 192.0.2.1>\nmax-message-size 10k\n</source>\n",
     "Parse error in line 5 of ${root}config: trailing characters after value"},
    {"domain_counts_that_load",
     "<domain a.test>\nmax-smtp-out 1000\nqueue-priority 100\nmax-rcpt-per-message 1000\n"
     "max-msg-per-connection unlimited\nmax-events-recorded 7\n</domain>\n",
     "",
     {"queue:a.test/max-smtp-out=1000", "queue:a.test/queue-priority=100", "queue:a.test/max-rcpt-per-message=1000",
      "queue:a.test/max-msg-per-connection=-1", "queue:a.test/max-events-recorded=7"},
     {}},
    {"domain_count_too_large", "<domain a.test>\nmax-smtp-out 2147483648\n</domain>\n",
     "Parse error in line 5 of ${root}config: number too large"},

    // Words after the value are ignored, with one warning naming them.
    {"top_level_words_after_value", "relay-domain a.test b.test\n", "", {"relay:a.test=yes", "relay:b.test=no"},
     {"WARNING (line 4 of ${root}config): relay-domain: words after the value ignored: \"b.test\""}},
    {"domain_words_after_value", "<domain a.test>\nmax-smtp-out 5 10\n</domain>\n", "",
     {"queue:a.test/max-smtp-out=5"},
     {"WARNING (line 5 of ${root}config): max-smtp-out: words after the value ignored: \"10\""}},
    {"domain_unquoted_command", "<domain p.test>\ntype pipe\ncommand /bin/cat -u $to\n</domain>\n", "",
     {"queue:p.test/command=/bin/cat"},
     {"WARNING (line 6 of ${root}config): command: words after the value ignored: \"-u\" \"$to\""}},
    {"domain_quoted_command", "<domain p.test>\ntype pipe\ncommand \"/bin/cat -u $to\"\n</domain>\n", "",
     {"queue:p.test/command=/bin/cat -u $to"},
     {}},
    {"source_words_after_value", "<source relay1>\nmax-message-size 100 200\n</source>\n", "",
     {"source-max-message-size:relay1=100"},
     {"WARNING (line 5 of ${root}config): max-message-size: words after the value ignored: \"200\""}},
    {"backoff_notify_blanks", "<domain a.test>\nbackoff-notify a@mta.test b@mta.test\n</domain>\n", "",
     {"queue:a.test/backoff-notify=a@mta.test"},
     {"WARNING (line 5 of ${root}config): backoff-notify: words after the value ignored: \"b@mta.test\""}},
    {"backoff_notify_commas", "<domain a.test>\nbackoff-notify a@mta.test,b@mta.test\n</domain>\n", "",
     {"queue:a.test/backoff-notify=a@mta.test|b@mta.test"},
     {}},
    {"backoff_notify_quoted", "<domain a.test>\nbackoff-notify \"a@mta.test b@mta.test\"\n</domain>\n", "",
     {"queue:a.test/backoff-notify=a@mta.test|b@mta.test"},
     {}},
    {"monitor_words_after_value", "<monitor>\nnotify-from ops@mta.example.com admin@mta.example.com\n</monitor>\n",
     "",
     {"notify-from=ops@mta.example.com"},
     {"WARNING (line 5 of ${root}config): notify-from: words after the value ignored: \"admin@mta.example.com\""}},
    {"include_words_after_file", "include ${root}inc.conf more.conf\n", "", {"relay:c.test=yes"},
     {"WARNING (line 4 of ${root}config): include: words after the value ignored: \"more.conf\""},
     "relay-domain c.test\n"},
    {"two_values_taken", "postmaster admin@mta.example.com\nsmtp-source-host 192.0.2.10 mta.example.com\n", "",
     {"postmasters=admin@mta.example.com"},
     {}},
    {"inert_line_any_words", "thread-concurrency 4 8\n", "", {}, {}},
    {"spool_limit_warned_once", "spool /var/spool/orvn2 100\n", "", {},
     {"WARNING (line 4 of ${root}config): per-spool location file limit ignored (unsupported)"}},

    // A delivery type without what it needs, a relative destination or
    // program: refused at load with the line.
    {"file_domain_without_destination", "<domain f.test>\ntype file\n</domain>\n",
     "Error in line 4 of ${root}config: domain \"f.test\" of type file has no file-destination"},
    {"pipe_domain_without_command", "\n<domain p.test>\ntype pipe\n</domain>\n",
     "Error in line 5 of ${root}config: domain \"p.test\" of type pipe has no command"},
    {"vmta_file_domain_without_destination",
     "<virtual-mta v1>\nsmtp-source-host 192.0.2.10 mta.example.com\n<domain f.test>\ntype file\n</domain>\n"
     "</virtual-mta>\n",
     "Error in line 6 of ${root}config: domain \"f.test\" of type file has no file-destination"},
    {"relative_file_destination", "<domain f.test>\ntype file\nfile-destination mail/$user\n</domain>\n",
     "Error in line 6 of ${root}config: file-destination \"mail/$user\" is not an absolute path"},
    {"file_domain_that_loads", "<domain f.test>\ntype file\nfile-destination /var/lib/orvn/mail/$user\n</domain>\n",
     "",
     {"queue:f.test/type=file", "queue:f.test/file-destination=/var/lib/orvn/mail/$user"},
     {}},
    {"file_destination_inherited",
     "<domain *.test>\ntype file\nfile-destination /var/mail/$user\n</domain>\n"
     "<domain a.test>\ntype file\n</domain>\n",
     "",
     {"queue:a.test/type=file", "queue:a.test/file-destination=/var/mail/$user"},
     {}},
    {"file_destination_from_vmta_parent",
     "<domain f.test>\ntype file\nfile-destination /var/mail/$user\n</domain>\n"
     "<virtual-mta v1>\nsmtp-source-host 192.0.2.10 mta.example.com\n<domain f.test>\nmax-smtp-out 3\n</domain>\n"
     "</virtual-mta>\n",
     "", {"queue:f.test/type=file"}, {}},

    // A pipe program is named by its absolute path.
    {"pipe_program_bare_name", "<domain p.test>\ntype pipe\ncommand deliver $user\n</domain>\n",
     "Error in line 6 of ${root}config: the program \"deliver\" is not an absolute path"},
    {"pipe_program_dot_slash", "<domain p.test>\ntype pipe\ncommand \"./deliver -u $user\"\n</domain>\n",
     "Error in line 6 of ${root}config: the program \"./deliver\" is not an absolute path"},
    {"pipe_program_subfolder", "<domain p.test>\ntype pipe\ncommand \"bin/deliver $user\"\n</domain>\n",
     "Error in line 6 of ${root}config: the program \"bin/deliver\" is not an absolute path"},
    {"pipe_program_quoted_relative", "<domain p.test>\ntype pipe\ncommand \"\"\"deliver\"\" $user\"\n</domain>\n",
     "Error in line 6 of ${root}config: the program \"deliver\" is not an absolute path"},
    {"pipe_program_variable", "<domain p.test>\ntype pipe\ncommand \"$user/deliver\"\n</domain>\n",
     "Error in line 6 of ${root}config: the program of a command cannot contain a variable"},
    {"pipe_program_absolute", "<domain p.test>\ntype pipe\ncommand \"/usr/bin/deliver -u $user\"\n</domain>\n",
     "",
     {"queue:p.test/type=pipe", "queue:p.test/command=/usr/bin/deliver -u $user"},
     {}},
    {"accounting_pipe_bare_name", "<acct-file |cat>\n</acct-file>\n",
     "Error in line 4 of ${root}config: the program \"cat\" is not an absolute path"},
    {"accounting_pipe_absolute", "<acct-file \"|/bin/cat -u\">\n</acct-file>\n", "", {}, {}},
    {"pipe_program_absolute_quoted",
     "<domain p.test>\ntype pipe\ncommand \"\"\"/opt/mail tools/deliver\"\" $user\"\n</domain>\n",
     "",
     {"queue:p.test/command=\"/opt/mail tools/deliver\" $user"},
     {}},

    // Each error names the line of the mistake and the value.
    {"tag_without_closing_bracket", "<domain x.test\nmax-smtp-out 5\n</domain>\nrelay-domain a.test\n",
     "Parse error in line 4 of ${root}config: Unfinished tag \"<domain x.test\""},
    {"tag_bracket_in_comment", "\n<domain x.test # >\nmax-smtp-out 5\n</domain>\n",
     "Parse error in line 5 of ${root}config: Unfinished tag \"<domain x.test\""},
    {"tag_without_closing_bracket_at_end", "<domain x.test",
     "Parse error in line 4 of ${root}config: Unfinished tag \"<domain x.test\""},
    {"block_without_closing_tag", "<domain x.test>\nmax-smtp-out 5\n",
     "Parse error in line 6 of ${root}config: </domain> closing tag missing"},
    {"postmaster_without_domain", "postmaster admin\n",
     "Error in line 4 of ${root}config: Error in \"admin\": domain not specified"},
    {"postmaster_bad_domain", "postmaster admin@mta..test\n",
     "Error in line 4 of ${root}config: Error in \"mta..test\": two dots with no domain element in between"},
    {"postmaster_that_loads", "postmaster admin@mta.example.com\n", "", {"postmasters=admin@mta.example.com"}, {}},
    {"notify_from_without_domain", "<monitor>\nnotify-from monitor\n</monitor>\n",
     "Error in line 5 of ${root}config: Error in \"monitor\": domain not specified"},
    {"backoff_notify_without_domain", "<domain a.test>\nbackoff-notify ops@mta.test,admin\n</domain>\n",
     "Error in line 5 of ${root}config: Error in \"admin\": domain not specified"},
    {"dummy_port_equal_to_smtp_port", "\ndummy-smtp-port 25\n",
     "Error in line 5 of ${root}config: SMTP IP address/port are identical to dummy SMTP IP address/port "
     "(0.0.0.0:25)"},
    {"smtp_port_moved_onto_dummy_port", "dummy-smtp-port 2525\nsmtp-port 2525\n",
     "Error in line 5 of ${root}config: SMTP IP address/port are identical to dummy SMTP IP address/port "
     "(0.0.0.0:2525)"},
    {"dummy_port_that_loads", "dummy-smtp-port 2525\n", "", {"dummy-smtp-port=2525"}, {}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Row.
// Without it a failure would print the bytes of the struct where the row's name is wanted.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Has no members: each row builds its folder, sink and configuration inside the test body, so rows
// share no state and can run alone or in any order.
class ConfigLine : public ::testing::TestWithParam<Row> {};

// Writes the row's files into a fresh folder, loads them once, and compares in three steps: the
// error text, then the values, then the warnings. An error row ends after the first step, so
// values or warnings written in such a row would not be looked at.
TEST_P(ConfigLine, LoadsAsTheTableSays)
{
    const Row& row = GetParam();
    // Declared first and therefore destroyed last: the folder is removed after config and sink are
    // gone, also when an assertion leaves the test early.
    ConfigDir dir;
    // The trailing "/" is part of the replacement, which is why the rows write "${root}config"
    // with no slash between.
    const std::string root = dir.root + "/";
    // Takes its argument by value, so the caller's text stays unchanged. The same expansion is
    // applied to the configuration and to the expected texts; the folder's random name then
    // appears alike on both sides of each comparison.
    auto expand = [&root](std::string text) {
        replaceAll(text, "${root}", root);
        return text;
    };
    // config-defaults is written empty so that it adds no settings to those of the row. The first
    // element spells out its pair type because the list's type is deduced from it; the bare braces
    // of the second could not supply one. chmod sets the mode to 0600 whatever the umask of the
    // test run is.
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"config-defaults", ""},
                                     {"config", std::string(kHead) + row.config}})
        ::chmod(dir.write(name, expand(text)).c_str(), 0600);
    if (row.included)
        ::chmod(dir.write("inc.conf", row.included).c_str(), 0600);
    // The load is handed this path, so the resolver settings it is given are the same on each
    // machine that runs the test.
    const std::string resolv = dir.write("resolv.conf", "domain example.net\nnameserver 192.0.2.53\n");

    List<IpAddrItem> local;
    local.Append(new IpAddrItem(IpAddress(SSTR("127.0.0.1"))));
    local.Append(new IpAddrItem(IpAddress(SSTR("192.0.2.10"))));
    // Kept under its own type, since lines is not reachable through TraceSink. The load gets the
    // same object, and its lines are read back further down.
    Ptr<CollectingSink> sink(new CollectingSink());
    // Stays null when loadConfig throws, as the assignment is then not carried out. The test for a
    // null config below relies on this.
    Ptr<OvConfig> config;
    std::string error;
    try {
        config = OvConfig::loadConfig(CString(root.c_str()), Ptr<FileSystem>(new RealFileSystem()), local,
                                      Ptr<TraceSink>(sink), CString(resolv.c_str()));
    } catch (const Exception& e) {
        error = str(e.getMessage());
    }
    // Both sides are empty for a load that should succeed and does. An unexpected error, or a
    // missing one, differs here, and ASSERT_EQ ends the test before config is used.
    ASSERT_EQ(expand(row.error), error);
    // Reached without a configuration only when the expected error came, so there is nothing left
    // to compare.
    if (!config)
        return;
    for (const std::string& check : row.values) {
        // The first "=" ends the key, so a value may contain further ones but a key may not. The
        // values are compared as written, without expanding "${root}".
        const size_t eq = check.find('=');
        EXPECT_EQ(check.substr(eq + 1), valueOf(*config, check.substr(0, eq))) << check;
    }
    std::vector<std::string> lineWarnings;
    // The load may write other lines to the sink; those that start with this prefix are kept.
    // rfind with position 0 can match only at the start of the line, so it serves as a prefix
    // test.
    for (const std::string& line : sink->lines)
        if (line.rfind("WARNING (line ", 0) == 0)
            lineWarnings.push_back(line);
    std::vector<std::string> expected;
    for (const std::string& warning : row.warnings)
        expected.push_back(expand(warning));
    // The whole lists are compared, so an extra warning, a lost one or a changed order fails. A
    // row with empty warnings thereby states that its lines give none.
    EXPECT_EQ(expected, lineWarnings);
}

// The row's name replaces the running index GoogleTest would use, which gives names such as
// Table/ConfigLine.LoadsAsTheTableSays/domain_quoted_command that can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Table, ConfigLine, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
