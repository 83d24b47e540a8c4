#pragma once

#include <cstdint>
#include <ctime>

class String;
class StringDsc;
class StringParser;
class BinaryTime;

// Broken-down calendar time, laid out like the C library's struct tm except
// that the year holds the full year (2010, not 110).
struct NumericTime {
    int32_t seconds = 0;     // 0..59 (60 in a leap second)
    int32_t minutes = 0;     // 0..59
    int32_t hours = 0;       // 0..23
    int32_t dayOfMonth = 0;  // 1..31
    int32_t month = 0;       // 0..11, January = 0
    int32_t year = 0;        // full year
    int32_t dayOfWeek = 0;   // 0..6, Sunday = 0
    int32_t dayOfYear = 0;   // 0..365
    int32_t isDst = 0;       // >0 summer time, 0 not, <0 unknown
    int64_t gmtOffset = 0;   // seconds east of UTC
    const char* zone = nullptr;  // zone abbreviation, not owned

    // Current time (system clock, never the fake time).
    static NumericTime localTime();
    static NumericTime utcTime();
    static NumericTime toLocal(const BinaryTime& t);
    static NumericTime toUtc(const BinaryTime& t);

    // Whole texts "YYYY-MM-DD HH:MM:SS" and "YYYY-MM-DD"; ParseException on error.
    static NumericTime parse(const StringDsc& text);
    static NumericTime parseDate(const StringDsc& text);
    // The same forms at the parser's cursor, which is left behind the last field.
    static NumericTime parse(StringParser& parser);
    static NumericTime parseDate(StringParser& parser);

    String formatDate() const;   // YYYY-MM-DD
    String format() const;       // YYYY-MM-DD HH:MM:SS
    String formatCtime() const;  // Ddd Mon dd HH:MM:SS YYYY
    String formatRfc2822() const;     // Ddd, D Mon YYYY HH:MM:SS +hhmm (offset of this value)
    String formatRfc1123Gmt() const;  // Ddd, DD Mon YYYY HH:MM:SS GMT
    String formatZoneOffset() const;  // +hhmm / -hhmm of gmtOffset
    static String formatCurrentRfc2822Date();
    static String formatCurrentGmtTimeRfc1123();

    // Whether this value's calendar day comes after other's: year, month
    // and day of month compared, the time of day not.
    bool isLaterDayThan(const NumericTime& other) const;

    // Day arithmetic: only day of month, month and year change.
    NumericTime dayAfter() const;
    NumericTime dayBefore() const;
    int maxDaysInMonth() const;
    bool isLeapYear() const;
    // Seconds by which b is later than a (at most one day apart).
    static int32_t timeOffset(const NumericTime& a, const NumericTime& b);

    // Conversion to and from the C library's record.
    void toTm(struct tm& out) const;
    static NumericTime fromTm(const struct tm& in);
};

// Three-letter names; "???" for an index out of range.
const char* month(int m);
const char* dayOfWeekName(int d);
