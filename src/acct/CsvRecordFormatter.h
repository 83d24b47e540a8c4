// Renders one accounting tree as the CSV lines of one output: each line is
// a record type, a comma before each configured field's value, and CR LF.
#pragma once

#include "config/BounceCategoryPatterns.h"
#include "lang/String.h"
#include "util/StringMap.h"
#include "xml/XmlTree.h"

class CsvRecordFormatter {
public:
    // patterns may be null: bounceCat fields stay empty.
    CsvRecordFormatter(Ptr<XmlTree> tree, Ptr<BounceCategoryPatterns> patterns);
    CsvRecordFormatter(const CsvRecordFormatter&) = delete;
    CsvRecordFormatter& operator=(const CsvRecordFormatter&) = delete;
    virtual ~CsvRecordFormatter();

    // records: record type -> LinkedList of StringObject field names; types
    // absent from it write nothing. The vmta fields and the queue field of
    // a tq record have their control bytes escaped as in the log
    // (LogFile::appendEscaped) and their bytes over 126 as \xHH. A value
    // the lines of a record share is found once for the record, so the
    // cost is in proportion to the number of lines.
    // ParseException for a malformed status word of a delivery or tq record.
    // With count, the number of lines (records) is stored there. Only reads
    // the tree and records: threads may call it at once.
    virtual String getRecords(const StringMap& records, bool isoTimes, int* count = nullptr) const;
    // The number of lines getRecords gives for those record types, without
    // formatting them.
    int countRecords(const StringMap& records) const;

    // "d" for delivered or relayed, "b" failed, "t" delayed, "?" otherwise.
    static String getRecordType(const XmlNode& perRcptStat);
    // Nothing for an empty text; quoted (inner quotes doubled) when the text
    // holds a comma, a double quote, a CR or an LF. Control bytes other than
    // tab, CR and LF, and DEL, are written \xHH.
    static void appendField(String& out, const StringDsc& text);
    // Seconds since 1970 as stored, or as local time with its UTC offset;
    // text that is not an unsigned 32-bit number appends nothing.
    static void appendTimeField(String& out, const StringDsc& text, bool isoTimes);
    // The longest join of arf_ values (the longest line RFC 5322 allows).
    static constexpr int kMaxArfJoin = 998;

    // The contents of the "arfField"s of that name, as they are, joined by
    // commas: the first whole, each later one while the join stays within
    // kMaxArfJoin bytes. The caller quotes the join once, as one field.
    static String formatArfField(const XmlNode& fbl, const StringDsc& name);

private:
    // Calls visit(kind, record type, record element, recipient element) for
    // each line of the tree, whatever the output's record types.
    template <class Visit>
    void eachLine(Visit visit) const;

    Ptr<XmlTree> _tree;
    Ptr<BounceCategoryPatterns> _patterns;
};
