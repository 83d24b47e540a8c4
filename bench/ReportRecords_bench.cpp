// The records of one large report, as a processor worker makes them: an
// RFC 3464 report of N recipient groups, or an ARF complaint with N
// Original-Rcpt-To fields, read by its filter, completed as the worker's
// markFiltered completes it (timeLogged, orig and source appended after the
// report's own elements), formatted and appended to a CSV file output that
// writes "records rb,rs,f" (f with an arf_ field). The counter per_record
// is the time of one record, which stays flat as N grows when the cost of a
// report is in proportion to its size.
//
// Files go to $ORVN_BENCH_DIR (default /var/tmp).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "acct/AcctFixture.h"
#include "acct/CsvRecordFormatter.h"
#include "acct/FileCsvAccountingWriter.h"
#include "acct/XmlTreeAccountingProcessor.h"
#include "bench/BenchSupport.h"
#include "bench/TextEmail.h"
#include "bench/ProcessTimer.h"
#include "bounce/ArfEmailFilter.h"
#include "bounce/DsnEmailFilter.h"
#include "lang/Exception.h"
#include "util/StringMap.h"

namespace {

using benchsup::TextEmail;

// One group in ten delayed (an rs record), the others failed (rb).
std::string dsn(int groups)
{
    std::string text =
        "From: MAILER-DAEMON@mx.dest.example\r\nTo: bounces@sender.example\r\nSubject: Undelivered\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/report; report-type=delivery-status; boundary=\"B\"\r\n\r\n"
        "--B\r\nContent-Type: text/plain\r\n\r\nThe mail could not be delivered.\r\n\r\n"
        "--B\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.dest.example\r\n"
        "Original-Envelope-Id: env-1\r\n";
    for (int i = 0; i < groups; ++i) {
        bool delayed = i % 10 == 9;
        text += "\r\nFinal-Recipient: rfc822; user" + std::to_string(i) + "@dest.example\r\nAction: " +
                (delayed ? "delayed\r\nStatus: 4.2.2\r\n" : "failed\r\nStatus: 5.1.1\r\n") +
                "Remote-MTA: dns; mx.dest.example\r\nDiagnostic-Code: smtp; 550 5.1.1 user unknown\r\n";
    }
    return text + "\r\n--B\r\nContent-Type: text/rfc822-headers\r\n\r\nSubject: Offer\r\nX-Job: 77\r\n\r\n--B--\r\n";
}

std::string arf(int recipients)
{
    std::string text =
        "From: fbl@isp.example\r\nSubject: complaint\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/report; report-type=feedback-report; boundary=\"A\"\r\n\r\n--A\r\n"
        "Content-Type: text/plain\r\n\r\nA complaint.\r\n\r\n--A\r\nContent-Type: message/feedback-report\r\n\r\n"
        "Feedback-Type: abuse\r\nUser-Agent: Gen/1.0\r\nVersion: 1\r\nOriginal-Mail-From: <news@sender.example>\r\n";
    for (int i = 0; i < recipients; ++i)
        text += "Original-Rcpt-To: <user" + std::to_string(i) + "@isp.example>\r\n";
    return text +
           "Reporting-MTA: dns; mx.isp.example\r\nSource-IP: 192.0.2.1\r\n\r\n--A\r\nContent-Type: message/rfc822\r\n\r\n"
           "From: news@sender.example\r\nSubject: Offer\r\nX-Job: 77\r\n\r\nbody\r\n--A--\r\n";
}

// What markFiltered adds to each record of the tree, where it adds it.
void complete(const Ptr<XmlTree>& tree, bool withOrig)
{
    XmlNode* root = tree->getRoot();
    XmlNode* record = root->nextChild(nullptr);
    XmlTreeAccountingProcessor p;
    p.beginStruct(SSTR("acct"));
    p.procTimet(SSTR("timeLogged"), BinaryTime::now());
    if (withOrig)
        p.procString(SSTR("orig"), SSTR("bounces@sender.example"));
    p.beginStruct(SSTR("source"));
    p.procString(SSTR("type"), SSTR("smtp"));
    p.procString(SSTR("mta"), SSTR("mx.dest.example (192.0.2.7)"));
    p.procString(SSTR("rcvSourceIp"), SSTR("192.0.2.7"));
    p.endStruct(SSTR("source"));
    p.endStruct(SSTR("acct"));
    Ptr<XmlTree> extra = p.getTree();
    while (XmlNode* child = extra->getRoot()->nextChild(nullptr))
        record->adopt(child);
}

void run(benchmark::State& state, bool isDsn)
{
    benchsup::startProcessTimer();
    const int n = static_cast<int>(state.range(0));
    const std::string text = isDsn ? dsn(n) : arf(n);
    Ptr<StringSet> headers(new StringSet());
    headers->add(SSTR("Subject"));
    headers->add(SSTR("X-Job"));
    Ptr<StringSet> fields(new StringSet());
    fields->add(SSTR("Feedback-Type"));
    Ptr<EmailFilter> filter =
        isDsn ? Ptr<EmailFilter>(new DsnEmailFilter(Ptr<StringSet const>(headers)))
              : Ptr<EmailFilter>(new ArfEmailFilter(Ptr<StringSet const>(headers), Ptr<StringSet const>(fields)));

    std::string dir = benchsup::makeScratchDir("ovreports.");
    Ptr<FileCsvAccountingWriter> writer(new FileCsvAccountingWriter());
    writer->open(acctfix::output(dir + "/acct.csv", {{"records", "rb,rs,f"},
                                                      {"record-fields", "rb", "*,header_Subject"},
                                                      {"record-fields", "f", "*,arf_Feedback-Type"},
                                                      {"max-size", "1g"},
                                                      {"delete-after", "never"}}));
    for (auto _ : state) {
        Ptr<XmlTree> tree = filter->filter(Ptr<EmailContentSender>(new TextEmail(text)));
        if (!tree) {
            state.SkipWithError("report not recognised");
            break;
        }
        complete(tree, isDsn);
        CsvRecordFormatter records(tree, nullptr);
        writer->write(records);
    }
    writer->close();
    std::filesystem::remove_all(dir);
    state.counters["report_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["per_record"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void BM_DsnReport(benchmark::State& state) { run(state, true); }
void BM_ArfReport(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_DsnReport)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArfReport)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return benchsup::runWithProcessTimer(argc, argv); }
