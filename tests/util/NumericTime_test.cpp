/*
 * Checks a broken-down calendar time: its text forms, parsing with exact error messages, day
 * arithmetic, and conversion in various zones. Tables with fixed expectations come first; after
 * them the results are compared with the output of the date command for the same instant and zone.
 * Parsed times have no day of week, so tests that need one build their values by way of an
 * instant. The zone tests set the zone for this process and hand the same one to the child
 * process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <string>

#include "NumericTime_tzguard.h"
#include "lang/Exception.h"
#include "lang/String.h"
#include "lang/StringParser.h"
#include "util/BinaryTime.h"
#include "util/NumericTime.h"

namespace {

std::string str(const String& s) { return std::string(s.pointer, s.length); }

// The UTC broken-down time of a text, with day of week and day of year set.
NumericTime utc(const char* text) {
    // Parsing leaves day of week and day of year at 0. Going through an instant and back makes
    // toUtc() fill them in, and it also normalises a day that the month does not have.
    return NumericTime::toUtc(BinaryTime::fromUtc(NumericTime::parse(StringDsc(text))));
}

NumericTime date(int year, int month, int day) {
    NumericTime nt;
    nt.year = year;
    // The field counts months from 0, the parameter from 1. Nothing is checked, so month 13 gives
    // 12 and month 0 gives -1, which the tests of invalid months rely on.
    nt.month = month - 1;
    nt.dayOfMonth = day;
    return nt;
}

std::string ymd(const NumericTime& nt) { return str(nt.formatDate()); }

TEST(NumericTimeTest, FormatTable) {
    // The forms differ mainly in how they pad a day of one digit: for 5 January, ctime uses a
    // space, RFC 2822 here prints a bare 5, and RFC 1123 prints 05.
    struct {
        const char* text;
        const char* format;
        const char* date;
        const char* ctime;
        const char* rfc2822;
        const char* rfc1123;
    } cases[] = {
        {"2010-01-05 07:08:09", "2010-01-05 07:08:09", "2010-01-05", "Tue Jan  5 07:08:09 2010",
         "Tue, 5 Jan 2010 07:08:09 +0000", "Tue, 05 Jan 2010 07:08:09 GMT"},
        {"2011-03-15 09:41:07", "2011-03-15 09:41:07", "2011-03-15", "Tue Mar 15 09:41:07 2011",
         "Tue, 15 Mar 2011 09:41:07 +0000", "Tue, 15 Mar 2011 09:41:07 GMT"},
        {"2010-03-03 09:05:00", "2010-03-03 09:05:00", "2010-03-03", "Wed Mar  3 09:05:00 2010",
         "Wed, 3 Mar 2010 09:05:00 +0000", "Wed, 03 Mar 2010 09:05:00 GMT"},
        {"2010-01-10 00:00:00", "2010-01-10 00:00:00", "2010-01-10", "Sun Jan 10 00:00:00 2010",
         "Sun, 10 Jan 2010 00:00:00 +0000", "Sun, 10 Jan 2010 00:00:00 GMT"},
        {"2100-12-31 23:59:59", "2100-12-31 23:59:59", "2100-12-31", "Fri Dec 31 23:59:59 2100",
         "Fri, 31 Dec 2100 23:59:59 +0000", "Fri, 31 Dec 2100 23:59:59 GMT"},
    };
    for (const auto& c : cases) {
        NumericTime nt = utc(c.text);
        EXPECT_EQ(str(nt.format()), c.format);
        EXPECT_EQ(str(nt.formatDate()), c.date);
        EXPECT_EQ(str(nt.formatCtime()), c.ctime);
        EXPECT_EQ(str(nt.formatRfc2822()), c.rfc2822);
        EXPECT_EQ(str(nt.formatRfc1123Gmt()), c.rfc1123);
    }
    // Zone offsets of the RFC 2822 form.
    NumericTime nt = utc("2010-03-03 09:05:00");
    // Offsets are in seconds and are cut to whole minutes: -19800 is 330 minutes west and prints
    // -0530. With -59 no full minute is left, and the sign becomes plus; -60 is the first value to
    // print a minus.
    struct {
        int64_t offset;
        const char* expected;
    } zones[] = {{3600, "+0100"}, {-18000, "-0500"}, {0, "+0000"}, {-19800, "-0530"},
                 {50400, "+1400"}, {-59, "+0000"}, {-60, "-0001"}};
    for (const auto& z : zones) {
        // Only the printed offset changes. The clock time in the text is not shifted to match it.
        nt.gmtOffset = z.offset;
        EXPECT_EQ(str(nt.formatRfc2822()), std::string("Wed, 3 Mar 2010 09:05:00 ") + z.expected);
    }
}

TEST(NumericTimeTest, NameTables) {
    EXPECT_STREQ(month(0), "Jan");
    EXPECT_STREQ(month(11), "Dec");
    // Both tables count from 0, and an index outside them gives a placeholder instead of reading
    // past the end.
    EXPECT_STREQ(month(12), "???");
    EXPECT_STREQ(month(-1), "???");
    EXPECT_STREQ(dayOfWeekName(0), "Sun");
    EXPECT_STREQ(dayOfWeekName(6), "Sat");
    EXPECT_STREQ(dayOfWeekName(7), "???");
    NumericTime bad = utc("2010-03-03 09:05:00");
    // With both names out of range the formatter still returns a text of the usual layout.
    bad.dayOfWeek = 9;
    bad.month = 12;
    EXPECT_EQ(str(bad.formatCtime()), "??? ???  3 09:05:00 2010");
}

TEST(NumericTimeTest, ParseTable) {
    // Exactly one of result and message is set in each case. Ranges are checked per field, without
    // regard to the length of the month, so 31 February is accepted and kept as written.
    struct {
        bool dateOnly;
        const char* text;
        const char* result;  // format() or formatDate() of the result, or nullptr
        const char* message;
    } cases[] = {
        {false, "2011-03-15 09:41:07", "2011-03-15 09:41:07", nullptr},
        {false, "2010-1-5 7:8:9", "2010-01-05 07:08:09", nullptr},
        {false, "2010-02-31 00:00:00", "2010-02-31 00:00:00", nullptr},
        {false, "1970-01-01 00:00:00", "1970-01-01 00:00:00", nullptr},
        {false, "2011-03-15T09:41:07", nullptr,
         "Error parsing timestamp \"2011-03-15T09:41:07\": syntax error"},
        {false, "2011-03-15 09:41:07 ", nullptr,
         "Error parsing timestamp \"2011-03-15 09:41:07 \": extraneous data after timestamp"},
        {false, "1969-12-31 23:59:59", nullptr,
         "Error parsing timestamp \"1969-12-31 23:59:59\": year (1969) out of range"},
        {false, "2101-01-01 00:00:00", nullptr,
         "Error parsing timestamp \"2101-01-01 00:00:00\": year (2101) out of range"},
        {false, "2010-13-01 00:00:00", nullptr,
         "Error parsing timestamp \"2010-13-01 00:00:00\": month (13) out of range"},
        {false, "2010-00-01 00:00:00", nullptr,
         "Error parsing timestamp \"2010-00-01 00:00:00\": month (0) out of range"},
        {false, "2010-12-32 00:00:00", nullptr,
         "Error parsing timestamp \"2010-12-32 00:00:00\": day (32) out of range"},
        {false, "2010-12-00 00:00:00", nullptr,
         "Error parsing timestamp \"2010-12-00 00:00:00\": day (0) out of range"},
        {false, "2011-03-15 24:00:00", nullptr,
         "Error parsing timestamp \"2011-03-15 24:00:00\": hours (24) out of range"},
        {false, "2011-03-15 23:60:00", nullptr,
         "Error parsing timestamp \"2011-03-15 23:60:00\": minutes (60) out of range"},
        {false, "2011-03-15 23:59:60", nullptr,
         "Error parsing timestamp \"2011-03-15 23:59:60\": seconds (60) out of range"},
        // The year is checked before the month although both are wrong.
        {false, "1900-13-01 00:00:00", nullptr,
         "Error parsing timestamp \"1900-13-01 00:00:00\": year (1900) out of range"},
        // The date is checked before the time is read.
        {false, "2010-13-01 junk", nullptr,
         "Error parsing timestamp \"2010-13-01 junk\": month (13) out of range"},
        {false, "2011-03-15 09:41", nullptr, "Error parsing timestamp \"2011-03-15 09:41\": syntax error"},
        {false, "2011-03-15 09:-41:07", nullptr,
         "Error parsing timestamp \"2011-03-15 09:-41:07\": unsigned number expected"},
        {false, "2011-03-15", nullptr, "Error parsing timestamp \"2011-03-15\": syntax error"},
        {false, "99999999999-03-15 00:00:00", nullptr,
         "Error parsing timestamp \"99999999999-03-15 00:00:00\": number too large"},
        {false, "", nullptr, "Error parsing timestamp \"\": number missing"},
        {true, "2010-1-5", "2010-01-05", nullptr},
        {true, "2011-03-15", "2011-03-15", nullptr},
        {true, "2011-03-15 00:00:00", nullptr,
         "Error parsing timestamp \"2011-03-15 00:00:00\": extraneous data after timestamp"},
        {true, "2011/03/15", nullptr, "Error parsing timestamp \"2011/03/15\": syntax error"},
        {true, "2011-03-", nullptr, "Error parsing timestamp \"2011-03-\": number missing"},
    };
    for (const auto& c : cases) {
        try {
            NumericTime nt = c.dateOnly ? NumericTime::parseDate(StringDsc(c.text)) : NumericTime::parse(StringDsc(c.text));
            ASSERT_NE(c.result, nullptr) << c.text;
            EXPECT_EQ(str(c.dateOnly ? nt.formatDate() : nt.format()), c.result);
            // The parser does not work out these fields. A zero day of week does not mean that the
            // date is a Sunday.
            EXPECT_EQ(nt.dayOfWeek, 0);
            EXPECT_EQ(nt.dayOfYear, 0);
            EXPECT_EQ(nt.isDst, 0);
            EXPECT_EQ(nt.gmtOffset, 0);
            if (c.dateOnly) {
                EXPECT_EQ(nt.hours + nt.minutes + nt.seconds, 0);
            }
        } catch (const ParseException& e) {
            // An exception in a case that should parse ends the test here, before the null message
            // is compared.
            ASSERT_NE(c.message, nullptr) << c.text << ": " << e.what();
            EXPECT_STREQ(e.getMessage().pointer, c.message);
        }
    }
}

TEST(NumericTimeTest, ParseAtCursor) {
    StringParser parser(SSTR("2011-03-15 09:41:07+0100"));
    NumericTime nt = NumericTime::parse(parser);
    EXPECT_EQ(str(nt.format()), "2011-03-15 09:41:07");
    // The date and time take 19 characters, and the cursor stops on the plus sign, so a caller can
    // go on to read the zone.
    EXPECT_EQ(parser.getPosition(), 19);
    // Field errors at the cursor are not wrapped.
    StringParser bad(SSTR("2011-03-15 09:41:61"));
    try {
        NumericTime::parse(bad);
        FAIL() << "no exception";
    } catch (const ParseException& e) {
        EXPECT_STREQ(e.getMessage().pointer, "seconds (61) out of range");
    }
}

TEST(NumericTimeTest, DayArithmetic) {
    // The cases cross month and year ends in both directions, with 28 February in a leap year and
    // in a common year: 2012 goes on to the 29th, 2011 to 1 March.
    struct {
        NumericTime from;
        const char* after;
        const char* before;
    } cases[] = {
        {date(2010, 12, 31), "2011-01-01", "2010-12-30"},
        {date(2012, 2, 28), "2012-02-29", "2012-02-27"},
        {date(2011, 2, 28), "2011-03-01", "2011-02-27"},
        {date(2012, 3, 1), "2012-03-02", "2012-02-29"},
        {date(2011, 3, 1), "2011-03-02", "2011-02-28"},
        {date(2011, 1, 1), "2011-01-02", "2010-12-31"},
        {date(2011, 4, 30), "2011-05-01", "2011-04-29"},
        {date(2011, 5, 1), "2011-05-02", "2011-04-30"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ymd(c.from.dayAfter()), c.after) << ymd(c.from);
        EXPECT_EQ(ymd(c.from.dayBefore()), c.before) << ymd(c.from);
    }
    // Every other field is copied unchanged.
    NumericTime nt = utc("2010-12-31 10:20:30");
    NumericTime next = nt.dayAfter();
    EXPECT_EQ(str(next.format()), "2011-01-01 10:20:30");
    // The copied day of week is out of date after the step: it still says Friday for 1 January
    // 2011, a Saturday. Code that needs the right one has to convert through an instant.
    EXPECT_EQ(next.dayOfWeek, nt.dayOfWeek);
    EXPECT_EQ(next.dayOfYear, nt.dayOfYear);

    for (int y : {2000, 2012, 2400})
        EXPECT_TRUE(date(y, 1, 1).isLeapYear()) << y;
    // 1900 and 2100 divide by 100 but not by 400, so they are common years, while 2000 and 2400
    // are leap years.
    for (int y : {1900, 2011, 2100})
        EXPECT_FALSE(date(y, 1, 1).isLeapYear()) << y;
    const int days2011[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int m = 1; m <= 12; ++m)
        EXPECT_EQ(date(2011, m, 1).maxDaysInMonth(), days2011[m - 1]) << m;
    EXPECT_EQ(date(2012, 2, 1).maxDaysInMonth(), 29);
    // An invalid month has 0 days rather than raising an error.
    EXPECT_EQ(date(2012, 13, 1).maxDaysInMonth(), 0);
    EXPECT_EQ(date(2012, 0, 1).maxDaysInMonth(), 0);
}

TEST(NumericTimeTest, TimeOffset) {
    // The result is the second time minus the first, in seconds, also across a day or year end:
    // from 23:30 to 01:30 the next day is 7200. It is negative when the second is earlier, as in
    // -18000 for five hours back.
    EXPECT_EQ(NumericTime::timeOffset(utc("2010-03-03 23:30:00"), utc("2010-03-04 01:30:00")), 7200);
    EXPECT_EQ(NumericTime::timeOffset(utc("2010-03-03 00:30:00"), utc("2010-03-02 19:30:00")), -18000);
    EXPECT_EQ(NumericTime::timeOffset(utc("2010-12-31 23:00:00"), utc("2011-01-01 05:30:00")), 23400);
    EXPECT_EQ(NumericTime::timeOffset(utc("2010-03-03 10:00:00"), utc("2010-03-03 10:00:00")), 0);
}

// Days only move forward: a time of an earlier day, or of the same day
// later or earlier, is no later day.
TEST(NumericTimeTest, LaterDay) {
    // Only the calendar date counts, not the time between the two. In the first case 30 seconds
    // are enough, while in the fourth nearly 24 hours are not.
    struct Case {
        const char* a;
        const char* b;
        bool later;
    } const cases[] = {
        {"2026-03-02 00:00:05", "2026-03-01 23:59:35", true},
        {"2026-03-01 23:00:35", "2026-03-02 00:00:05", false},  // set back
        {"2026-03-02 23:59:59", "2026-03-02 00:00:00", false},
        {"2026-03-02 00:00:00", "2026-03-02 23:59:59", false},
        {"2026-04-01 00:00:00", "2026-03-31 12:00:00", true},
        {"2026-04-01 00:00:00", "2026-03-02 12:00:00", true},   // same day of month
        {"2026-03-01 00:00:00", "2026-02-28 12:00:00", true},   // smaller day of month
        {"2027-01-01 00:00:00", "2026-12-31 23:59:59", true},
        {"2026-12-31 00:00:00", "2027-01-01 00:00:00", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.later, NumericTime::parse(StringDsc(c.a)).isLaterDayThan(NumericTime::parse(StringDsc(c.b))))
            << c.a << " after " << c.b;
}

// ---- Agreement with date(1) ----

std::string runDate(const std::string& tz, long long seconds, const std::string& format) {
    // The zone is set only for the child process, and LC_ALL=C keeps day and month names English.
    // Zone and format are put between single quotes for the shell, so neither may contain one.
    std::string command = "LC_ALL=C TZ='" + tz + "' date -d @" + std::to_string(seconds) + " '" + format + "'";
    FILE* pipe = popen(command.c_str(), "r");
    // The returned text matches no date, so a failed start shows up as a mismatch in the caller.
    if (!pipe)
        return "<popen failed>";
    std::string out;
    char buffer[256];
    // A longer line arrives in several pieces, which are joined here.
    while (fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    pclose(pipe);
    // The command ends its output with a newline, which the formatters compared with it do not
    // produce.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(NumericTimeTest, AgreesWithDateCommand) {
    struct stat st;
    if (stat("/bin/date", &st) != 0)
        GTEST_SKIP() << "no /bin/date";
    // Rules written out in the string need no zone files, so these zones work on every machine.
    // The named ones below are added only where their file is installed.
    std::vector<std::string> zones = {
        "UTC0",
        "EST5EDT,M3.2.0,M11.1.0",          // summer time
        "IST-5:30",                        // five and a half hours east
        "<-0530>5:30",                     // five and a half hours west
        "NST3:30NDT,M3.2.0,M11.1.0",       // half-hour offset with summer time
        "ACST-9:30ACDT,M10.1.0,M4.1.0/3",  // southern summer time
    };
    for (const char* named : {"America/New_York", "Asia/Kolkata", "Australia/Adelaide"}) {
        if (stat((std::string("/usr/share/zoneinfo/") + named).c_str(), &st) == 0)
            zones.push_back(named);
    }
    // Both sides of each New York change are included, because an error in the rule shows first at
    // the exact second of the switch.
    const long long instants[] = {
        0,           // the epoch
        1262675289,  // 2010-01-05 07:08:09 UTC, winter in the north
        1268549999,  // 2010-03-14 06:59:59 UTC, the second before summer time in New York
        1268550000,  // 2010-03-14 07:00:00 UTC, the first second of it
        1289109599,  // 2010-11-07 05:59:59 UTC, the last second of summer time in New York
        1289109600,  // 2010-11-07 06:00:00 UTC
        1300182067,  // 2011-03-15 09:41:07 UTC
        1341144000,  // 2012-07-01 12:00:00 UTC, summer in the north
        2147483647,  // the infinite value
    };
    for (const std::string& zone : zones) {
        // Conversions in this process use the zone set here, and runDate() passes the same string
        // to its child, so both sides work from one rule.
        TimeZoneGuard tz(zone);
        for (long long s : instants) {
            BinaryTime t(s);
            NumericTime local = NumericTime::toLocal(t);
            std::string where = zone + " @" + std::to_string(s);
            EXPECT_EQ(str(local.format()), runDate(zone, s, "+%Y-%m-%d %H:%M:%S")) << where;
            EXPECT_EQ(str(local.formatDate()), runDate(zone, s, "+%Y-%m-%d")) << where;
            EXPECT_EQ(str(local.formatCtime()), runDate(zone, s, "+%a %b %e %H:%M:%S %Y")) << where;
            EXPECT_EQ(str(local.formatRfc2822()), runDate(zone, s, "+%a, %-d %b %Y %H:%M:%S %z")) << where;
            EXPECT_EQ(str(t.formatLocalWithTimeZone()), runDate(zone, s, "+%Y-%m-%d %H:%M:%S%z")) << where;
            EXPECT_EQ(str(NumericTime::toUtc(t).formatRfc1123Gmt()),
                      runDate("UTC0", s, "+%a, %d %b %Y %H:%M:%S GMT")) << where;
            // formatLocal() prints the word infinite for this value, which the date command does
            // not know. The other forms treat it as an ordinary instant and are compared above.
            if (s != 2147483647) {
                EXPECT_EQ(str(t.formatLocal()), runDate(zone, s, "+%Y-%m-%d %H:%M:%S")) << where;
                // Back from the local text, except in the repeated hour of autumn.
                bool autumn = s == 1289109599 || s == 1289109600;
                // A comma marks a written summer time rule, a slash a named zone. Asia/Kolkata has
                // a slash but no summer time, hence its exception in the next line.
                bool summerTime = zone.find(',') != std::string::npos || zone.find('/') != std::string::npos;
                // In New York 1289109600 is the second 01:00:00 of that night and would read back
                // as 1289106000, an hour earlier. Both autumn instants are left out for all zones
                // with summer time, which is wider than needed but keeps the condition simple.
                bool repeated = autumn && summerTime && zone != "Asia/Kolkata";
                if (!repeated) {
                    EXPECT_EQ(BinaryTime::fromLocal(local).getValue(), s) << where;
                }
            }
        }
    }
}

TEST(NumericTimeTest, CurrentDatesAgreeWithDateCommand) {
    struct stat st;
    if (stat("/bin/date", &st) != 0)
        GTEST_SKIP() << "no /bin/date";
    for (const char* zone : {"UTC0", "IST-5:30", "EST5EDT,M3.2.0,M11.1.0"}) {
        TimeZoneGuard tz(zone);
        // Retry when the second changes between the two readings. The
        // seconds come from the clock the formatters read: time() may lag it
        // by a tick.
        auto seconds = [] {
            struct timeval now;
            gettimeofday(&now, nullptr);
            return static_cast<long long>(now.tv_sec);
        };
        bool same = false;
        // Only a change of second leads to another attempt. Once all four texts are known to come
        // from one second they are compared for good, so a wrong text is not retried away.
        for (int attempt = 0; attempt < 5 && !same; ++attempt) {
            long long before = seconds();
            std::string rfc2822 = str(NumericTime::formatCurrentRfc2822Date());
            std::string rfc1123 = str(NumericTime::formatCurrentGmtTimeRfc1123());
            std::string local = str(NumericTime::localTime().format());
            std::string utcNow = str(NumericTime::utcTime().format());
            // Checked before the child processes start. They may then take any time, since they
            // are given the second as a number.
            if (seconds() != before)
                continue;
            same = true;
            EXPECT_EQ(rfc2822, runDate(zone, before, "+%a, %-d %b %Y %H:%M:%S %z")) << zone;
            EXPECT_EQ(rfc1123, runDate("UTC0", before, "+%a, %d %b %Y %H:%M:%S GMT")) << zone;
            EXPECT_EQ(local, runDate(zone, before, "+%Y-%m-%d %H:%M:%S")) << zone;
            EXPECT_EQ(utcNow, runDate("UTC0", before, "+%Y-%m-%d %H:%M:%S")) << zone;
        }
        // Fails when each of the five attempts ran across a change of second, so the test cannot
        // pass without having compared anything.
        EXPECT_TRUE(same) << zone;
    }
}

TEST(NumericTimeTest, CurrentTimeIgnoresFakeTime) {
    // Second 1000 lies in 1970, so a reading that followed the override would fail the check of
    // the year.
    BinaryTime::setFakeTime(BinaryTime(1000));
    NumericTime nt = NumericTime::utcTime();
    // Cleared before the expectation, because this test has no fixture to do it and the override
    // would stay set for later tests.
    BinaryTime::clearFakeTime();
    EXPECT_GE(nt.year, 2024);
}

}  // namespace
