/*
 * Holds the console's fixed content in memory as character arrays and publishes each array as a
 * CString with an explicit length. The help pages are put together at compile time: the macros
 * expand to string literals, which the compiler joins into one array per page. A page has to use
 * them in the order HELP_HEAD, HELP_MENU, sections with gaps between them, HELP_END, because tags
 * opened by one macro are closed by a later one. Nothing is formatted or allocated per page by the
 * macros, and they are undefined again once the last page is built.
 */
#include "console/ConsoleContent.h"

#include <cstdint>

namespace {

// The raw string ends only at the closing parenthesis followed by css and a quote, so quotes and
// line breaks need no escapes, and the style sheet's own comments are part of what is published.
// Rule order matters in the menu: the hover and selected rules have equal specificity, so the
// later one wins and a selected entry keeps its red background under the mouse. The menu's visited
// rule is more specific than the general a:visited rule and keeps visited entries white. The
// header states this text's size in bytes, so an edit here makes that number change too.
const char kCss[] = R"css(/*
 * Oravane monitoring console
 * Layout and colours of the console pages and of the help pages.
 */
textarea.config { font-family: monospace; font-size: 12px; }
body {
	margin: 0;
	padding: 0;
	font-family: verdana, arial, helvetica, sans-serif;
}
div.header {
	background: #eee;
	border-bottom: 6px solid #911305;
	text-align: center;
	margin-bottom: 10px;
}
h1 {
	font-size: 18px;
	display: block;
	text-align: left;
	padding-left: 10px;
	margin: 0;
}
h2 {
	font-size: 18px;
	display: block;
	padding: 0;
	margin-bottom: 4px;
	border-bottom: 1px solid #ccc;
}
p { margin-left: 10px; font-size: 12px; padding: 5px; }
a { color: #911305; }
a:visited { color: #610305; }
table { margin: auto; }
td { vertical-align: top; font-size: 10pt; }
td.title { font-weight: bold; font-size: 12pt; }
table.pars { border-top: 3px solid #911305; }
table.pars th, table.pars td {
	background: #DDDDDD;
	text-align: left;
	font-size: 14px;
	border: 1px solid #EEEEEE;
	padding: 0 4px 0 5px;
	white-space: nowrap;
}
table.pars th.c {
	font-size: 16px;
	font-weight: 700;
	padding: 4px;
	background: #999999;
	color: #fff;
}
/* data tables */
table.data {
	border: 0;
	width: 100%;
	margin-bottom: 10px;
	border-top: 3px solid #911305;
	border-right: 1px solid #ccc;
}
table.data th {
	text-align: right;
	vertical-align: top;
	background: #DDDDDD;
	font-size: 12px;
}
table.data th.c {
	font-size: 16px;
	font-weight: 500;
	background: #999999;
	text-align: left;
	white-space: nowrap;
	color: #fff;
}
table.data th.l, table.data td.l { text-align: left; }
table.data td {
	text-align: right;
	background: #fff;
	font-size: 10pt;
	border-bottom: 1px solid #ccc;
	border-left: 1px solid #ccc;
}
table.data td.c { text-align: center; }
/* menu bars */
table.menu {
	border: 0;
	padding: 0;
	margin: auto;
	margin-top: 3px;
}
table.menu td { text-align: center; }
table.menu td a {
	display: block;
	background: #999999;
	text-decoration: none;
	color: #fff;
	font-size: 14px;
	border-right: 2px solid #eee;
	padding: 4px 15px;
	white-space: nowrap;
}
table.menu td a:visited { color: #fff; }
table.menu td a:hover { background: #540B03; }
table.menu td a.selected { background: #911305; color: #fff; }
)css";

// An "OV" mark in the console's red over a grey rule, 80 by 40 pixels.
const char kLogo[] =
    "\x47\x49\x46\x38\x39\x61\x50\x00\x28\x00\x81\x00\x00\xff\xff\xff\x91\x13\x05\x99"
    "\x99\x99\x00\x00\x00\x2c\x00\x00\x00\x00\x50\x00\x28\x00\x00\x02\xec\x84\x8f\xa9"
    "\xcb\xed\x0f\xa3\x9c\xb4\xda\x8b\xb3\x3e\xa1\xfb\xbe\x85\xda\x47\x92\x53\x89\xa1"
    "\x54\xc9\x9a\x90\x6a\xc1\x6f\x4b\x7f\xb3\x5d\xc9\x4f\xcd\x7b\xbb\xbb\x02\xfe\x7a"
    "\xbd\xa1\xef\x24\x74\x10\x97\x01\x65\xd2\x08\xba\xb1\x9c\xad\x86\x0e\xda\x94\x3e"
    "\x15\x34\xea\x51\x9b\xc5\x7e\xc5\xd1\xc5\x95\x71\xe6\x4e\x91\x69\x40\x3b\xf1\x36"
    "\x54\x73\x6b\xf3\x16\x7e\xc7\xe7\xc5\xd6\xbd\xdc\xff\x07\x88\xf6\x46\x28\xe8\x16"
    "\xd7\xb7\x57\x88\x03\x16\x46\xa7\x08\xc9\xc8\x77\x51\x37\x28\x89\x80\xc8\x91\x69"
    "\xe7\x97\xb6\x79\x68\xa8\x06\x78\xf5\x09\x7a\xc9\x76\x2a\x3a\x16\xb8\x3a\x19\x83"
    "\x48\x1a\x6a\x9a\x4a\x16\x21\x53\xca\x4a\x6b\x69\x78\x2b\x9b\xab\xab\xf7\xa9\x82"
    "\xab\x59\xb9\x2b\x3b\xec\x5b\x6c\x1c\x5c\x9a\x0c\x4c\xc6\xa4\x5c\x34\x22\xdd\xf5"
    "\x5a\x13\x62\xcd\x2c\x41\xbd\xb1\x0d\x1d\xed\xa8\x6d\x4d\x3e\x27\xb2\x9c\x8d\x7e"
    "\x8e\xde\xdc\x6a\xae\xdc\x2e\x3f\x2f\x50\x6f\x7f\x8f\x9f\xaf\xbf\xcf\xdf\xef\x9f"
    "\xcf\xe0\x9f\xc0\x81\x04\x0b\xd6\x9b\x87\x50\x44\x01\x00\x3b";

// The frame of the help pages: head, header with the close link, the help
// menu with one entry marked, and the start of the 550-pixel table.
#define HELP_HEAD(title)                                                                                    \
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "                                   \
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"                                       \
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"                                                       \
    "<head>\n"                                                                                              \
    "<title>" title "</title>\n"                                                                            \
    "<link rel=\"stylesheet\" type=\"text/css\" href=\"css.css\" media=\"all\" />\n"                      \
    "</head>\n"                                                                                             \
    "<body>\n"                                                                                              \
    "<!-- help header -->\n"                                                                                \
    "<div class=\"header\">\n"                                                                              \
    "<table summary=\"header\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">\n"                            \
    "<tr>\n"                                                                                                \
    "<td><h1>Oravane Monitoring Help Guide</h1></td>\n"                                                     \
    "<td class=\"title\" align=\"right\"><a href=\"#\" onclick=\"window.close(); return false;\">"         \
    "Close This Window</a>&#160;</td>\n"                                                                    \
    "</tr>\n"                                                                                               \
    "</table>\n"

// One menu cell. The argument selected is placed inside the opening a tag, right after the closing
// quote of href, so it has to be either "" or a complete attribute with a leading space. The paths
// are relative, so the links work only while the help pages are served next to each other under
// these names.
#define HELP_ENTRY(path, label, selected) "<td><a href=\"" path "\"" selected ">" label "</a></td>\n"
// The leading space separates the attribute from href: HELP_ENTRY("homeHelp", "Home", SEL) gives
// an a tag with href="homeHelp" class="selected". The class name has to match the a.selected rule
// in kCss, or the current entry loses its highlight.
#define SEL " class=\"selected\""

// The seven arguments stand for the entries from Home to Logs in the order in which they are
// listed, and each goes into its own entry's tag. A page passes SEL at its own position and "" at
// the other six; SEL in third place marks Queues, for instance. A new entry needs a new parameter
// and therefore one more argument in every page below. Besides the menu, the macro closes the
// header div that HELP_HEAD leaves open and opens the table whose rows SECTION and GAP supply, so
// it has to stand between them.
#define HELP_MENU(h, s, q, d, v, j, l)                                                                      \
    "<table summary=\"help menu\" class=\"menu\" cellspacing=\"0\" cellpadding=\"0\">\n"                                          \
    "<tr>\n" HELP_ENTRY("homeHelp", "Home", h) HELP_ENTRY("statusHelp", "Status", s)                        \
        HELP_ENTRY("queuesHelp", "Queues", q) HELP_ENTRY("domainsHelp", "Domains", d)                       \
            HELP_ENTRY("vmtasHelp", "Virtual MTAs", v) HELP_ENTRY("jobsHelp", "Jobs", j)                    \
                HELP_ENTRY("logsHelp", "Logs", l) "</tr>\n"                                                 \
                                                  "</table>\n"                                              \
                                                  "</div>\n"                                                \
                                                  "<!-- end of help header -->\n"                           \
                                                  "<table summary=\"help\" width=\"550\" cellspacing=\"0\" cellpadding=\"0\">\n"

// One table row with a heading and its paragraphs. Both arguments have to be string literals,
// since they are joined with the markup around them. The text may span several adjacent literals,
// and commas inside the quotes do not split it, but a comma between two literals would count as a
// further macro argument and fail to compile. The words go into the page unchanged, so characters
// special to XHTML, such as an ampersand or a less-than sign, have to be written as entities.
#define SECTION(heading, text) "<tr><td>\n<h2>" heading "</h2>\n" text "</td></tr>\n"
// An empty row, 30 pixels high, that goes between two sections. The pages leave it out after their
// last section, where HELP_END follows directly.
#define GAP "<tr><td height=\"30\"></td></tr>\n"
// Closes the table opened at the end of HELP_MENU, then the body and html elements opened in
// HELP_HEAD. It has to come last, and just once in a page.
#define HELP_END "</table>\n</body>\n</html>\n"

// The adjacent literals from all the macros merge into this single array, so its size is known at
// compile time and text() can read the length from the type. The first menu position carries SEL.
// The wording is fixed text with no link to the code that produces the figures, so a change in
// what the home page shows has to be repeated here by hand.
const char kHomeHelp[] =
    HELP_HEAD("Oravane Monitoring Help Guide") HELP_MENU(SEL, "", "", "", "", "", "")
    SECTION("Traffic Totals",
            "<p>The messages and recipients received and sent since the system started (or since the counters "
            "were last reset), in the last hour and in the last minute.</p>\n"
            "<p>Top/Hr and Top/Min are the highest hourly and per-minute figures seen so far. Each counter "
            "keeps its own top, so the tops of one column need not come from the same hour or minute.</p>\n")
    GAP
    SECTION("Top Domains in the Queue",
            "<p>The five destination domains with the most queued recipients: the number of recipients, "
            "their share of the whole queue and the outbound connections open to the domain right "
            "now.</p>\n")
    GAP
    SECTION("Active Connections",
            "<p>The SMTP connections open at this moment: inbound, from clients that inject or relay mail, "
            "and outbound, to the mail exchangers the system delivers to.</p>\n")
    GAP
    SECTION("Queue Totals",
            "<p>The messages and recipients waiting for delivery, the largest number of recipients the "
            "system can hold with the memory and files it has, and the share of that maximum in use.</p>\n")
    GAP
    SECTION("Administration",
            "<p>Administrators may edit the configuration file in the browser. A saved configuration is "
            "checked and loaded at once; a configuration with errors is refused and the running one "
            "stays in force.</p>\n")
    GAP
    SECTION("Resources",
            "<p>The User's Guide describes every configuration directive and every console page. For "
            "further help write to the e-mail support address of your installation.</p>\n")
    HELP_END;

// SEL in second place marks Status. The outbound paragraph refers back to the inbound one for how
// the traffic is counted, so those two sections have to keep their order.
const char kStatusHelp[] =
    HELP_HEAD("Oravane Monitoring Help Guide") HELP_MENU("", SEL, "", "", "", "", "")
    SECTION("Inbound Traffic",
            "<p>Recipients, messages and kilobytes received over SMTP and from the pickup directory: the "
            "totals, the last hour and the last minute, and the top hour and top minute so far.</p>\n")
    GAP
    SECTION("Outbound Traffic",
            "<p>Recipients, messages and kilobytes delivered, counted in the same way as the inbound "
            "traffic.</p>\n")
    GAP
    SECTION("Connections",
            "<p>The inbound and outbound SMTP connections open now, the most open at one time since the "
            "start, and the maxima that the configured limits allow.</p>\n")
    GAP
    SECTION("Domain Names",
            "<p>The number of entries in the DNS cache and the number of queries still waiting for an "
            "answer from the name servers.</p>\n")
    GAP
    SECTION("Spool",
            "<p>The spool files and directories in use, and whether the messages stored before the start "
            "have all been loaded into the queues.</p>\n")
    GAP
    SECTION("Queues",
            "<p>For each delivery method (SMTP, discard, file, pipe and vuRevirirer) the recipients "
            "waiting, the number of domains they go to and their size in kilobytes.</p>\n")
    GAP
    SECTION("Status",
            "<p>Whether the system is starting, running or stopping.</p>\n")
    GAP
    SECTION("Started on",
            "<p>The date and time at which the system was started.</p>\n")
    GAP
    SECTION("Uptime",
            "<p>How long the system has been running since then.</p>\n")
    HELP_END;

// SEL in third place marks Queues. The first section explains the column names as the list prints
// them, such as #Rcpt and #Conn, and the second explains the filter and display fields by their
// labels, so a renamed column or label needs the same change here.
const char kQueuesHelp[] =
    HELP_HEAD("Oravane Monitoring Help Guide") HELP_MENU("", "", SEL, "", "", "", "")
    SECTION("Top 10 queues by number of recipients",
            "<p>One line per queue, the queues with the most recipients first. Name is the destination "
            "domain and the virtual MTA, written domain/vmta; #Rcpt the queued recipients; KBytes their "
            "size; #Conn the open connections.</p>\n"
            "<p>Paused tells whether delivery from the queue is paused; Mode is normal, or backoff while "
            "the queue sends slowly after errors; Last Error is the most recent delivery error. The name "
            "leads to the queue's detail page.</p>\n")
    GAP
    SECTION("Display options",
            "<p>Queue name limits the list to matching queues. Sort by chooses the order. Connections, "
            "Paused and Mode show only queues with open connections, paused queues, or queues in one "
            "mode.</p>\n"
            "<p>Display at most sets the number of lines; Refresh every reloads the page after that many "
            "seconds.</p>\n")
    HELP_END;

// The detail page has no menu entry of its own, so it marks Queues, the list it belongs to. Its
// window title differs from that of the list pages, while the heading in the page comes from
// HELP_HEAD and is the same everywhere.
const char kQueueDetailHelp[] =
    HELP_HEAD("Oravane monitoring") HELP_MENU("", "", SEL, "", "", "", "")
    SECTION("Queue Detail",
            "<p>The queue's name (domain/vmta), its queued recipients and their size in kilobytes, the "
            "open connections, whether the queue is paused and whether it is in normal or backoff "
            "mode.</p>\n")
    GAP
    SECTION("Last Errors",
            "<p>The last five delivery errors of the queue, newest first.</p>\n")
    GAP
    SECTION("Queue Settings",
            "<p>The settings in force for the queue, taken from its virtual MTA and domain directives and "
            "the defaults.</p>\n")
    HELP_END;

// SEL in fourth place marks Domains. A line here stands for a domain summed over all its queues,
// whereas a line in kQueuesHelp stands for one domain and virtual MTA pair; keep that difference
// when text is copied between the two.
const char kDomainsHelp[] =
    HELP_HEAD("Oravane Monitoring Help Guide") HELP_MENU("", "", "", SEL, "", "", "")
    SECTION("Top 10 domains by number of recipients",
            "<p>One line per destination domain, summed over all its queues, the domains with the most "
            "recipients first. Name is the domain; #Rcpt the queued recipients; KBytes their size; "
            "#Conn the open connections; Last Error the most recent delivery error. The name leads to "
            "the domain's detail page.</p>\n")
    GAP
    SECTION("Display options",
            "<p>Domain name and Virtual MTA limit the list to matching domains and to the queues of one "
            "virtual MTA. Sort by chooses the order; Connections shows only domains with open "
            "connections.</p>\n"
            "<p>Display at most sets the number of lines; Refresh every reloads the page after that many "
            "seconds.</p>\n")
    HELP_END;

// Like the queue detail help, this page marks its parent list, here Domains. DomainDetailServlet
// names it as its help page under "domainDetailHelp". The second section describes the seven
// columns of that servlet's queue table from left to right, so a column added, dropped or moved
// there needs the same edit here.
const char kDomainDetailHelp[] =
    HELP_HEAD("Oravane monitoring") HELP_MENU("", "", "", SEL, "", "", "")
    SECTION("Domain Detail",
            "<p>The domain's name, its queued recipients and their size in kilobytes, and the "
            "connections open to it.</p>\n")
    GAP
    SECTION("Virtual MTAs",
            "<p>One line per virtual MTA holding mail for the domain: its name, recipients, kilobytes, "
            "open connections, whether its queue is paused, the queue's mode and its share of the "
            "domain's recipients.</p>\n")
    GAP
    SECTION("Last Errors",
            "<p>The last five delivery errors for the domain, newest first.</p>\n")
    HELP_END;

// SEL in fifth place marks Virtual MTAs. With a single section there is no GAP, and HELP_END
// follows at once.
const char kVmtasHelp[] =
    HELP_HEAD("Oravane Monitoring Help Guide") HELP_MENU("", "", "", "", SEL, "", "")
    SECTION("Virtual MTAs",
            "<p>The virtual MTAs that hold queued mail, the one with the most recipients first. Name is "
            "the virtual MTA; #Rcpt its queued recipients; KBytes their size. The name leads to the "
            "virtual MTA's top domains.</p>\n")
    HELP_END;

// SEL in sixth place marks Jobs. The names in parentheses are the column labels that the text
// explains.
const char kJobsHelp[] =
    HELP_HEAD("Oravane Monitoring Help Guide") HELP_MENU("", "", "", "", "", SEL, "")
    SECTION("Jobs",
            "<p>The jobs that have queued mail, the job with the most recipients first: the job id given "
            "when the mail was injected, the recipients still queued (#Rcpt) and their size "
            "(KBytes).</p>\n")
    HELP_END;

// SEL in the seventh and last place marks Logs. The accounting section relies on the first one for
// the meaning of the columns and the View and Download links, so it has to stay behind it.
const char kLogsHelp[] =
    HELP_HEAD("Oravane Monitoring Help Guide") HELP_MENU("", "", "", "", "", "", SEL)
    SECTION("Logging files",
            "<p>The log file and its rotated copies. File is the name, Date the last change, Size the "
            "size; View shows the file in the browser and Download saves it.</p>\n")
    GAP
    SECTION("Accounting files",
            "<p>The accounting files of the configured outputs with their rotated and dated copies, "
            "listed in the same way.</p>\n")
    GAP
    SECTION("Goodmail mux logging files",
            "<p>The log files of the Goodmail multiplexer, when it is installed.</p>\n")
    GAP
    SECTION("Goodmail transaction logs",
            "<p>The transaction reports of the Goodmail multiplexer, when it is installed.</p>\n")
    HELP_END;

#undef HELP_HEAD
#undef HELP_ENTRY
#undef SEL
#undef HELP_MENU
#undef SECTION
#undef GAP
#undef HELP_END

// Takes the array by reference, so that N is deduced as its full size. A pointer parameter would
// lose the size and force a search for the terminating zero, which gives a wrong length for kLogo
// because that array has zero bytes among its data.
template <size_t N>
constexpr CString text(const char (&literal)[N])
{
    // N counts the zero that the compiler adds after a string literal, and the page must not
    // include it: for "abc" N is 4 and the length is 3.
    return CString(literal, static_cast<int32_t>(N - 1));
}

}  // namespace

// A const object at namespace scope is normally private to its source file. These get external
// linkage from the extern declarations in the included header, so a new page has to be declared
// there as well or other files cannot link to it.
const CString cssPage = text(kCss);
// Binary data, to be handled by its length and not as zero-terminated text.
const CString logoPage = text(kLogo);
// The arrays have static storage duration, so the characters behind this and the following pages
// exist for the whole run of the program.
const CString homeHelpPage = text(kHomeHelp);
const CString statusHelpPage = text(kStatusHelp);
const CString queuesHelpPage = text(kQueuesHelp);
const CString queueDetailHelpPage = text(kQueueDetailHelp);
const CString domainsHelpPage = text(kDomainsHelp);
const CString domainDetailHelpPage = text(kDomainDetailHelp);
const CString vmtasHelpPage = text(kVmtasHelp);
const CString jobsHelpPage = text(kJobsHelp);
const CString logsHelpPage = text(kLogsHelp);
