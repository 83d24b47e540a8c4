// The report filters of the two processors over corpora made at run time.
//
//   Bounce_bench mixed [messages] [dir]
//     a mixed corpus (RFC 3464 reports with one to three recipients and a
//     base64 or quoted-printable returned message, qmail bounces, ARF and
//     JMRP complaints, unrecognised mail); every message goes through the
//     filter chain of its processor as the worker runs it. Prints messages
//     per second and the peak resident memory; with dir, the corpus is also
//     written there (one file per message) for the flufl.bounce peer of
//     bounce_vs_flufl.sh.
//   Bounce_bench hostile
//     deep nesting, a huge header line, bad base64 and an unterminated
//     boundary, each in a child process of its own: the error it gives and
//     the child's peak resident memory against the message's size.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/TextEmail.h"
#include "bounce/ArfEmailFilter.h"
#include "bounce/DsnEmailFilter.h"
#include "bounce/JmrpEmailFilter.h"
#include "bounce/QmailEmailFilter.h"
#include "lang/Exception.h"
#include "net/Base64Encoder.h"

namespace {

using benchsup::TextEmail;

// Puts a CR before each LF without looking at what precedes it, so text that already has CRLF line
// ends would come out with CR CR LF. The generators below therefore write bare LF, and mixedCorpus
// converts each finished message exactly once. The hostile messages are written with CRLF and
// bypass this.
std::string crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// base64 with a line end after every 76 characters and one at the end.
std::string base64(const std::string& in)
{
    String flat = Base64Encoder::encode(StringDsc(in.data(), static_cast<int32_t>(in.size())));
    std::string out;
    for (int32_t i = 0; i < flat.length; ++i) {
        out += flat[i];
        if ((i + 1) % 76 == 0)
            out += '\n';
    }
    // The final line end is added whatever the length: 100 characters give lines of 76 and 24,
    // while 152 give two full lines and then an empty one. Callers rely on it, since a boundary
    // delimiter must start on a new line.
    return out + "\n";
}

// The message that the reports quote. It ends with a line end, so a caller can append a delimiter
// directly, and no body line starts with "--" that could be taken for one. Subject and X-Job are
// the two header names that mixed() gives to the filters.
std::string returned(int i)
{
    std::string body;
    for (int l = 0; l < 40; ++l)
        body += "Line " + std::to_string(l) + " of the returned message number " + std::to_string(i) + ".\n";
    return "From: news@sender.example\nTo: user" + std::to_string(i) + "@dest.example\nSubject: Offer " +
           std::to_string(i) + "\nX-Job: " + std::to_string(i) + "\nMessage-ID: <" + std::to_string(i) +
           "@sender.example>\n\n" + body;
}

std::string dsn(int i)
{
    std::string blocks;
    // One block for each recipient, i % 3 + 1 in all: i = 3 gives one, i = 11 gives three. Each
    // block begins with an empty line, which separates it from the fields before it. The last line
    // of the diagnostic text starts in column one and has no colon, so it is neither a folded
    // continuation nor a field.
    for (int r = 0; r <= i % 3; ++r)
        blocks += "\nFinal-Recipient: rfc822; user" + std::to_string(i) + "-" + std::to_string(r) +
                  "@dest.example\nAction: failed\nStatus: 5.1.1\nRemote-MTA: dns; mx.dest.example\n"
                  "Diagnostic-Code: smtp; 550-5.1.1 The email account that you tried to reach\n"
                  "  does not exist.\n550 5.1.1 Please check the address.\n";
    // Odd numbers return the whole message in base64, even ones only its headers in
    // quoted-printable. That Subject mixes a lone E9 byte, which is not valid UTF-8 there, with
    // the valid pair C3 A9, and its soft line break joins " continued" to the same line once
    // decoded.
    std::string original = i % 2 ? "Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n" +
                                       base64(returned(i))
                                 : "Content-Type: text/rfc822-headers\nContent-Transfer-Encoding: quoted-printable\n\n"
                                   "Subject: =E9t=C3=A9 offer=\n continued\nX-Job: " + std::to_string(i) + "\n\n";
    // The boundary carries the message number and sits on a folded header line. It is spelled out
    // again at each delimiter, so a change to it has to be made in all of these places.
    return "From: MAILER-DAEMON@mx.dest.example\nTo: bounces@sender.example\nSubject: Undelivered\n"
           "MIME-Version: 1.0\nContent-Type: multipart/report; report-type=delivery-status;\n\tboundary=\"B" +
           std::to_string(i) + "\"\n\n--B" + std::to_string(i) +
           "\nContent-Type: text/plain\n\nThe message could not be delivered.\n\n--B" + std::to_string(i) +
           "\nContent-Type: message/delivery-status\n\nReporting-MTA: dns; mx.dest.example\nArrival-Date: now\n" +
           blocks + "\n--B" + std::to_string(i) + "\n" + original + "--B" + std::to_string(i) + "--\n";
}

// A bounce without MIME parts: the failed address and its reason stand in plain text, and the
// returned message simply follows the marker line.
std::string qmail(int i)
{
    return "From: MAILER-DAEMON@mx.q.example\nTo: bounces@sender.example\nSubject: failure notice\n\n"
           "Hi. This is the qmail-send program at mx.q.example.\n"
           "I'm afraid I wasn't able to deliver your message to the following addresses.\n\n<user" +
           std::to_string(i) + "@q.example>:\n192.0.2.9 does not like recipient.\nRemote host said: 550 no (#5.1.1)\n"
           "\n--- Below this line is a copy of the message.\n\n" + returned(i);
}

std::string arf(int i)
{
    return "From: fbl@isp.example\nSubject: complaint\nMIME-Version: 1.0\n"
           "Content-Type: multipart/report; report-type=feedback-report; boundary=\"A\"\n\n--A\n"
           "Content-Type: text/plain\n\nA complaint.\n\n--A\nContent-Type: message/feedback-report\n\n"
           "Feedback-Type: abuse\nUser-Agent: Gen/1.0\nVersion: 1\nOriginal-Mail-From: <news@sender.example>\n"
           "Original-Rcpt-To: <user" + std::to_string(i) + "@isp.example>\nReporting-MTA: dns; mx.isp.example\n"
           "Source-IP: 192.0.2.1\n\n--A\nContent-Type: message/rfc822\n\n" + returned(i) + "--A--\n";
}

// Unlike arf(), this has no feedback-report part, so the recipient's address appears only in the
// To line of the returned message.
std::string jmrp(int i)
{
    return "From: staff@hotmail.com\nSubject: complaint about message from 192.0.2.1\nMIME-Version: 1.0\n"
           "Content-Type: multipart/mixed; boundary=\"J\"\n\n--J\nContent-Type: text/plain\n\ncomplaint\n--J\n"
           "Content-Type: message/rfc822\n\n" + returned(i) + "--J--\n";
}

std::string unmatched(int i)
{
    return "From: someone@else.example\nSubject: Out of office\n\nI am away until Monday.\n" + returned(i);
}

struct Message {
    std::string text;
    bool bounce;  // for the bounce processor, else for the feedback loop
};

// Of every ten messages four are delivery reports, two qmail bounces, two ARF complaints, one a
// JMRP complaint and one unrecognised mail. With n = 20000 the bounce chain gets 14000 and the
// feedback chain 6000. The choice depends on i alone, so each run builds the same corpus.
std::vector<Message> mixedCorpus(int n)
{
    std::vector<Message> corpus;
    for (int i = 0; i < n; ++i) {
        switch (i % 10) {
        case 0: case 1: case 2: case 3: corpus.push_back({crlf(dsn(i)), true}); break;
        case 4: case 5: corpus.push_back({crlf(qmail(i)), true}); break;
        case 6: case 7: corpus.push_back({crlf(arf(i)), false}); break;
        case 8: corpus.push_back({crlf(jmrp(i)), false}); break;
        default: corpus.push_back({crlf(unmatched(i)), true}); break;
        }
    }
    return corpus;
}

// The chain of the processor as the worker runs it; true when recognised.
bool runChain(const std::vector<Ptr<EmailFilter>>& chain, const std::string& text, int& errors)
{
    Ptr<EmailContentSender> email(new TextEmail(text));
    for (const Ptr<EmailFilter>& f : chain) {
        try {
            if (f->filter(email))
                return true;
        } catch (const ParseException&) {
            // A parse error does not end the chain: the next filter still gets the same email. One
            // message can thus add to the errors more than once, or count as an error and still be
            // recognised.
            ++errors;
        }
    }
    return false;
}

int mixed(int n, const char* dir)
{
    std::vector<Message> corpus = mixedCorpus(n);
    size_t bytes = 0;
    for (size_t i = 0; i < corpus.size(); ++i) {
        bytes += corpus[i].text.size();
        if (dir) {
            // The folder has to exist already, because ofstream creates the file but not its
            // directory. Writing happens before the clock starts and does not affect the rate.
            std::ofstream out(std::string(dir) + "/" + std::to_string(i) + ".eml", std::ios::binary);
            out << corpus[i].text;
        }
    }
    Ptr<StringSet> headers(new StringSet());
    headers->add(SSTR("Subject"));
    headers->add(SSTR("X-Job"));
    Ptr<StringSet> fields(new StringSet());
    fields->add(SSTR("Feedback-Type"));
    // Both chains are built once, outside the timed part, and serve all rounds. Their order
    // matters, as runChain stops at the first filter that returns true.
    std::vector<Ptr<EmailFilter>> bounce = {Ptr<EmailFilter>(new DsnEmailFilter(Ptr<StringSet const>(headers))),
                                            Ptr<EmailFilter>(new QmailEmailFilter(Ptr<StringSet const>(headers)))};
    std::vector<Ptr<EmailFilter>> fbl = {
        Ptr<EmailFilter>(new ArfEmailFilter(Ptr<StringSet const>(headers), Ptr<StringSet const>(fields))),
        Ptr<EmailFilter>(new JmrpEmailFilter(headers))};
    // This is a high-water mark that never falls, so the final figure exceeds it only if filtering
    // needs more memory than building the corpus did at its highest point.
    long before = benchsup::peakRssKib();
    int recognised = 0;
    int errors = 0;
    const int rounds = 3;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
        for (const Message& m : corpus)
            recognised += runChain(m.bounce ? bounce : fbl, m.text, errors) ? 1 : 0;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The rate counts every round, so 20000 messages in 2 s of total time print as 30000
    // messages/s, whereas recognised and errors are divided back to one round.
    printf("orvn filters: %d messages (%.1f MB) x %d rounds in %.2f s: %.0f messages/s, %d recognised, %d errors; "
           "peak RSS %ld KiB (corpus loaded: %ld KiB)\n",
           n, bytes / 1e6, rounds, seconds, n * rounds / seconds, recognised / rounds, errors / rounds, benchsup::peakRssKib(),
           before);
    return 0;
}

// Holds a function rather than the text, so that each message is built in the child that uses it
// and the parent never carries its memory.
struct Hostile {
    const char* name;
    std::string (*make)();
};

const Hostile kHostile[] = {
    {"deep nesting (100000 levels)",
     [] {
         // Each part declares the boundary that the next one opens with: x0 is declared at the
         // top, "--x0" opens a part declaring x1, and so on. No level is ever closed.
         std::string text = "Content-Type: multipart/report; report-type=delivery-status; boundary=x0\r\n\r\n";
         for (int i = 0; i < 100000; ++i)
             text += "--x" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=x" +
                     std::to_string(i + 1) + "\r\n\r\n";
         return text;
     }},
    {"huge header line (64 MB)",
     [] { return "Subject: " + std::string(64 << 20, 'a') + "\r\nbroken header line\r\n\r\n"; }},
    {"bad base64 (16 MB)",
     [] {
         std::string text = "Content-Type: multipart/report; report-type=delivery-status; boundary=b\r\n\r\n--b\r\n"
                            "Content-Type: message/delivery-status\r\nContent-Transfer-Encoding: base64\r\n\r\n";
         // A line is 76 characters and CRLF, 78 bytes, hence the divisor: 215092 lines fill 16 MB.
         // The 76 characters are whole groups of four, so all of them decode.
         for (int i = 0; i < (16 << 20) / 78; ++i)
             text += std::string(76, 'A') + "\r\n";
         // The characters outside the base64 alphabet come last, so a decoder working in order
         // meets them only after all the valid data.
         return text + "!!!!\r\n--b--\r\n";
     }},
    {"unterminated boundary (16 MB)",
     [] {
         // The recipient's fields are complete before the text part begins; only that last part
         // lacks its closing delimiter.
         std::string text = "Content-Type: multipart/report; report-type=delivery-status; boundary=b\r\n\r\n--b\r\n"
                            "Content-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; m\r\n\r\n"
                            "Final-Recipient: rfc822; u@example.com\r\nAction: failed\r\n\r\n--b\r\n"
                            "Content-Type: text/plain\r\n\r\n";
         for (int i = 0; i < (16 << 20) / 40; ++i)
             text += "The returned text goes on and on and on\r\n";
         return text;
     }},
};

int hostile()
{
    for (const Hostile& h : kHostile) {
        // Output still buffered at the fork would be copied into the child and printed a second
        // time by the child's own flush.
        fflush(stdout);
        pid_t child = fork();
        if (child == 0) {
            long base = benchsup::peakRssKib();
            std::string text = h.make();
            // Taken after the text is built, so the difference from the later peak leaves out the
            // cost of building it.
            long loaded = benchsup::peakRssKib();
            std::string outcome = "recognised";
            // Only ParseException is an expected outcome. Any other exception terminates the
            // child, which the parent then reports.
            try {
                if (!DsnEmailFilter(nullptr).filter(Ptr<EmailContentSender>(new TextEmail(text))))
                    outcome = "not recognised";
            } catch (const ParseException& e) {
                String m = e.getMessage();
                outcome = "ParseException: " + std::string(m.pointer, static_cast<size_t>(std::min(m.length, 70)));
            }
            long peak = benchsup::peakRssKib();
            printf("%-32s %6.1f MB: %s\n%32s peak RSS %ld KiB, of which %ld KiB beyond the loaded message "
                   "(%.2f x its size)\n",
                   h.name, text.size() / 1e6, outcome.c_str(), "", peak, peak - loaded,
                   (peak - loaded) * 1024.0 / static_cast<double>(text.size()));
            (void)base;
            // _exit does not flush stdio, so without this the result line could be lost.
            fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // The status printed is the raw wait status, not an exit code: on Linux a child that exits
        // with 3 shows as 768.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            printf("%-32s child ended abnormally (status %d)\n", h.name, status);
    }
    return 0;
}

}  // namespace

// Without arguments this runs the mixed mode with 20000 messages and writes no files. An unknown
// mode prints the usage and returns 2.
int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "mixed";
    if (mode == "hostile")
        return hostile();
    if (mode == "mixed")
        return mixed(argc > 2 ? atoi(argv[2]) : 20000, argc > 3 ? argv[3] : nullptr);
    fprintf(stderr, "usage: %s mixed [messages] [dir] | hostile\n", argv[0]);
    return 2;
}
