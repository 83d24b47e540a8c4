/*
 * Converts between clock values, struct tm, text and a record of date and time fields. Clock
 * values go through breakDown() to fromTm(), which turns the year of struct tm into the full year.
 * Text goes through parseWhole(), which puts the whole input into the message of a parse error.
 * The formatters print the fields as they stand, and stepping by a day returns a changed copy.
 */
#include "util/NumericTime.h"

#include <cstddef>
#include <cstring>

#include "lang/Exception.h"
#include "lang/Format.h"
#include "lang/String.h"
#include "lang/StringParser.h"
#include "util/BinaryTime.h"

// The offsets match struct tm, but year holds 2024 where tm_year holds 124, so converting still
// takes toTm() or fromTm().
static_assert(offsetof(NumericTime, seconds) == offsetof(struct tm, tm_sec));
static_assert(offsetof(NumericTime, year) == offsetof(struct tm, tm_year));
static_assert(offsetof(NumericTime, isDst) == offsetof(struct tm, tm_isdst));
static_assert(offsetof(NumericTime, gmtOffset) == offsetof(struct tm, tm_gmtoff));
static_assert(offsetof(NumericTime, zone) == offsetof(struct tm, tm_zone));
static_assert(sizeof(NumericTime) == sizeof(struct tm));

namespace {

const char* const dayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

[[noreturn]] void outOfRange(const char* field, uint32_t value) {
    String message(field);
    message.append(SSTR(" (")).append(value).append(SSTR(") out of range"));
    throw ParseException(message);
}

void expect(StringParser& parser, char c) {
    if (!parser.skipChar(c))
        throw ParseException(SSTR("syntax error"));
}

// Sign and four digits of an offset east of UTC in seconds.
void appendZoneOffset(String& text, int64_t offsetSeconds) {
    // 19800 seconds are 330 minutes and give +0530; for -12600, m is -210 and a is 210, which
    // gives -0330. Taking the digits from a keeps a second minus out of the text.
    int64_t m = offsetSeconds / 60;
    int64_t a = m < 0 ? -m : m;
    Format(text, "%c%02d%02d", m < 0 ? '-' : '+', static_cast<int>(a / 60), static_cast<int>(a % 60));
}

// Runs parse over the text and insists that nothing is left over. A ParseException from inside is
// thrown again with the input in front, as in: Error parsing timestamp "2024-13-01": month (13)
// out of range.
template <typename Parse>
NumericTime parseWhole(const StringDsc& text, Parse parse) {
    try {
        StringParser parser(text);
        NumericTime nt = parse(parser);
        if (!parser.atEnd())
            throw ParseException(SSTR("extraneous data after timestamp"));
        return nt;
    } catch (const ParseException& e) {
        String message(SSTR("Error parsing timestamp \""));
        message.append(text).append(SSTR("\": ")).append(e.getMessage());
        throw ParseException(message);
    }
}

}  // namespace

const char* month(int m) { return m >= 0 && m < 12 ? monthNames[m] : "???"; }

const char* dayOfWeekName(int d) { return d >= 0 && d < 7 ? dayNames[d] : "???"; }

void NumericTime::toTm(struct tm& out) const {
    memset(&out, 0, sizeof out);
    out.tm_sec = seconds;
    out.tm_min = minutes;
    out.tm_hour = hours;
    out.tm_mday = dayOfMonth;
    out.tm_mon = month;
    out.tm_year = year - 1900;
    out.tm_wday = dayOfWeek;
    out.tm_yday = dayOfYear;
    out.tm_isdst = isDst;
    out.tm_gmtoff = gmtOffset;
    out.tm_zone = zone;
}

// Compares the date alone: the time of day and the zone play no part, and two times of one day
// give false both ways.
bool NumericTime::isLaterDayThan(const NumericTime& other) const {
    if (year != other.year)
        return year > other.year;
    if (month != other.month)
        return month > other.month;
    return dayOfMonth > other.dayOfMonth;
}

NumericTime NumericTime::fromTm(const struct tm& in) {
    NumericTime nt;
    nt.seconds = in.tm_sec;
    nt.minutes = in.tm_min;
    nt.hours = in.tm_hour;
    nt.dayOfMonth = in.tm_mday;
    nt.month = in.tm_mon;
    nt.year = in.tm_year + 1900;
    nt.dayOfWeek = in.tm_wday;
    nt.dayOfYear = in.tm_yday;
    nt.isDst = in.tm_isdst;
    nt.gmtOffset = in.tm_gmtoff;
    // Only the pointer is copied, so the zone name must outlive the record.
    nt.zone = in.tm_zone;
    return nt;
}

NumericTime NumericTime::localTime() {
    return toLocal(BinaryTime::nowDisregardingFakeTime());
}

NumericTime NumericTime::utcTime() {
    return toUtc(BinaryTime::nowDisregardingFakeTime());
}

namespace {

// Breaks t down with localtime_r or gmtime_r; a value the C library cannot
// convert leaves the record cleared.
NumericTime breakDown(const BinaryTime& t, struct tm* (*convert)(const time_t*, struct tm*)) {
    time_t tt = static_cast<time_t>(t.getValue());
    struct tm tmv;
    memset(&tmv, 0, sizeof tmv);
    convert(&tt, &tmv);
    return NumericTime::fromTm(tmv);
}

}  // namespace

NumericTime NumericTime::toLocal(const BinaryTime& t) { return breakDown(t, localtime_r); }

NumericTime NumericTime::toUtc(const BinaryTime& t) { return breakDown(t, gmtime_r); }

// Reads all three numbers and both dashes before checking ranges, so a syntax error is reported
// ahead of a range error. "2024-02-05" gives year 2024, month 1 and dayOfMonth 5.
NumericTime NumericTime::parseDate(StringParser& parser) {
    NumericTime nt;
    uint32_t y = parser.scanUnsigned();
    expect(parser, '-');
    uint32_t m = parser.scanUnsigned();
    expect(parser, '-');
    uint32_t d = parser.scanUnsigned();
    if (y < 1970 || y > 2100)
        outOfRange("year", y);
    if (m < 1 || m > 12)
        outOfRange("month", m);
    if (d < 1 || d > 31)
        outOfRange("day", d);
    nt.year = static_cast<int32_t>(y);
    nt.month = static_cast<int32_t>(m) - 1;
    nt.dayOfMonth = static_cast<int32_t>(d);
    return nt;
}

NumericTime NumericTime::parse(StringParser& parser) {
    NumericTime nt = parseDate(parser);
    expect(parser, ' ');
    uint32_t h = parser.scanUnsigned();
    expect(parser, ':');
    uint32_t mi = parser.scanUnsigned();
    expect(parser, ':');
    uint32_t s = parser.scanUnsigned();
    if (h > 23)
        outOfRange("hours", h);
    if (mi > 59)
        outOfRange("minutes", mi);
    if (s > 59)
        outOfRange("seconds", s);
    nt.hours = static_cast<int32_t>(h);
    nt.minutes = static_cast<int32_t>(mi);
    nt.seconds = static_cast<int32_t>(s);
    return nt;
}

NumericTime NumericTime::parse(const StringDsc& text) {
    return parseWhole(text, [](StringParser& p) { return parse(p); });
}

NumericTime NumericTime::parseDate(const StringDsc& text) {
    return parseWhole(text, [](StringParser& p) { return parseDate(p); });
}

String NumericTime::formatDate() const {
    String text;
    Format(text, "%d-%02d-%02d", year, month + 1, dayOfMonth);
    return text;
}

// The text has the form that parse() reads; month + 1 undoes the shift made in parseDate().
String NumericTime::format() const {
    String text;
    Format(text, "%d-%02d-%02d %02d:%02d:%02d", year, month + 1, dayOfMonth, hours, minutes, seconds);
    return text;
}

String NumericTime::formatCtime() const {
    String text;
    // %2d pads the day with a space, as in "Mon Feb  5 09:03:07 2024". The :: is needed because
    // the field month hides the function.
    Format(text, "%s %s %2d %02d:%02d:%02d %d", dayOfWeekName(dayOfWeek), ::month(month), dayOfMonth,
           hours, minutes, seconds, year);
    return text;
}

String NumericTime::formatRfc2822() const {
    String text;
    Format(text, "%s, %d %s %d %02d:%02d:%02d ", dayOfWeekName(dayOfWeek), dayOfMonth, ::month(month),
           year, hours, minutes, seconds);
    appendZoneOffset(text, gmtOffset);
    return text;
}

// GMT is fixed text and no field is converted, so the record must already hold UTC, as the one
// from utcTime() does.
String NumericTime::formatRfc1123Gmt() const {
    String text;
    Format(text, "%s, %02d %s %d %02d:%02d:%02d GMT", dayOfWeekName(dayOfWeek), dayOfMonth,
           ::month(month), year, hours, minutes, seconds);
    return text;
}

String NumericTime::formatCurrentRfc2822Date() { return localTime().formatRfc2822(); }

String NumericTime::formatCurrentGmtTimeRfc1123() { return utcTime().formatRfc1123Gmt(); }

String NumericTime::formatZoneOffset() const {
    String text;
    appendZoneOffset(text, gmtOffset);
    return text;
}

bool NumericTime::isLeapYear() const {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Months count from 0, so case 1 is February; a month outside 0 to 11 gives 0.
int NumericTime::maxDaysInMonth() const {
    switch (month) {
    case 1: return isLeapYear() ? 29 : 28;
    case 3: case 5: case 8: case 10: return 30;
    case 0: case 2: case 4: case 6: case 7: case 9: case 11: return 31;
    default: return 0;
    }
}

NumericTime NumericTime::dayAfter() const {
    NumericTime nt = *this;
    // From 31 December 2023 the day becomes 32, which is over 31, and goes to 1; month 12 wraps to
    // 0 and the year becomes 2024.
    if (++nt.dayOfMonth > maxDaysInMonth()) {
        nt.dayOfMonth = 1;
        if (++nt.month > 11) {
            nt.month = 0;
            ++nt.year;
        }
    }
    return nt;
}

NumericTime NumericTime::dayBefore() const {
    NumericTime nt = *this;
    if (--nt.dayOfMonth < 1) {
        if (--nt.month < 0) {
            nt.month = 11;
            --nt.year;
        }
        // Asks nt, not this, because the length needed is that of the month stepped into: 1 March
        // 2024 goes to month 1 and day 29.
        nt.dayOfMonth = nt.maxDaysInMonth();
    }
    return nt;
}

int32_t NumericTime::timeOffset(const NumericTime& a, const NumericTime& b) {
    int32_t diff = (b.hours - a.hours) * 3600 + (b.minutes - a.minutes) * 60 + (b.seconds - a.seconds);
    // Any later or earlier date counts as one day, so a and b must lie on the same or neighbouring
    // days. From 23:59:50 to 00:00:10 on the next day, diff is -86380, and adding 86400 gives 20.
    int order = b.year != a.year ? (b.year > a.year ? 1 : -1)
              : b.month != a.month ? (b.month > a.month ? 1 : -1)
              : b.dayOfMonth != a.dayOfMonth ? (b.dayOfMonth > a.dayOfMonth ? 1 : -1)
              : 0;
    return diff + order * 86400;
}
