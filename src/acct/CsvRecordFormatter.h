// Renders one accounting tree as the CSV lines of one output: each line is
// a record type, a comma before each configured field's value, and CR LF.
#pragma once

#include <functional>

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
    // cost is in proportion to the number of lines, and is cut to
    // kMaxShared bytes (boundShared).
    // ParseException for a malformed status word of a delivery or tq record.
    // With count, the number of lines (records) is stored there. Only reads
    // the tree and records: threads may call it at once.
    String getRecords(const StringMap& records, bool isoTimes, int* count = nullptr) const;
    // Where take(piece, count, next, last) gets the lines.
    using TakePiece = std::function<bool(String& piece, int count, int next, bool last)>;
    // The lines of getRecords from the tree's line from on (lines are
    // numbered whatever the output's record types), handed to take in
    // pieces of whole lines of at most pieceBytes (a longer line is a piece
    // of its own): count lines, the number of the line after them, and
    // whether the piece is the last one, which may be empty. When take
    // returns false no more pieces are made; its own piece was not taken.
    // The exceptions of getRecords.
    virtual void getPieces(const StringMap& records, bool isoTimes, int from, int pieceBytes,
                           const TakePiece& take) const;
    // The number of lines getRecords gives for those record types from the
    // tree's line from on, without formatting them.
    int countRecords(const StringMap& records, int from = 0) const;

    // "d" for delivered or relayed, "b" failed, "t" delayed, "?" otherwise.
    static String getRecordType(const XmlNode& perRcptStat);
    // Nothing for an empty text; quoted (inner quotes doubled) when the text
    // holds a comma, a double quote, a CR or an LF. Control bytes other than
    // tab, CR and LF, and DEL, are written \xHH.
    static void appendField(String& out, const StringDsc& text);
    // Seconds since 1970 as stored, or as local time with its UTC offset;
    // text that is not an unsigned 32-bit number appends nothing.
    static void appendTimeField(String& out, const StringDsc& text, bool isoTimes);
    // The longest value that every line of a record shares, as the arf_
    // join (the longest line RFC 5322 allows).
    static constexpr int kMaxShared = 998;
    static constexpr int kMaxArfJoin = kMaxShared;
    // The mark that ends a shared value cut to kMaxShared bytes.
    static constexpr char kCutMark[] = "...";
    // text as it is up to kMaxShared bytes; a longer one its first bytes
    // and kCutMark, kMaxShared bytes in all.
    static StringDsc boundShared(const StringDsc& text, String& cut);

    // The contents of the "arfField"s of that name, as they are, joined by
    // commas: the first, each later one whole while the join stays within
    // kMaxArfJoin bytes. The caller quotes the join once, as one field, and
    // cuts a first value longer than the bound (boundShared).
    static String formatArfField(const XmlNode& fbl, const StringDsc& name);

private:
    // Calls visit(kind, record type, record element, recipient element) for
    // each line of the tree, whatever the output's record types.
    template <class Visit>
    void eachLine(Visit visit) const;

    Ptr<XmlTree> _tree;
    Ptr<BounceCategoryPatterns> _patterns;
};
