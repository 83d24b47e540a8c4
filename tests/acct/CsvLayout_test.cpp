// The columns, header line and per-type layout shared by the CSV outputs.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "acct/AccountingWriter.h"
#include "acct/AcctFixture.h"
#include "lang/StringObject.h"

namespace {

using acctfix::str;
using Types = std::vector<std::pair<const char*, std::vector<const char*>>>;

// Builds the map from record type to field names that the writer functions take. A type with no
// names still gets an entry with an empty list, which the cases without fields depend on.
Ptr<StringMap> fields(const Types& types)
{
    Ptr<StringMap> map(new StringMap());
    for (const auto& [type, names] : types) {
        Ptr<LinkedList> list(new LinkedList());
        for (const char* name : names)
            list->addLast(StringObject::New(StringDsc(name)));
        map->put(StringDsc(type), list);
    }
    return map;
}

// The bar goes between names, so a row of n columns has n - 1 bars and empty columns stay visible:
// "|rcpt" is an empty column and then rcpt. An empty list and a list of one empty name both give
// "".
std::string joined(Ptr<LinkedList> list)
{
    std::string out;
    for (Ptr<ListIterator> it = list->iterator(); it->hasNext();) {
        out += str(Ptr<StringObject>(it->next())->getString());
        if (it->hasNext())
            out += "|";
    }
    return out;
}

// Keeps what is written, so the header line can be compared with its CRLF.
class StringOut : public OutputStream {
public:
    void write(const StringDsc& data) override { text += str(data); }
    void flush() override {}
    std::string text;
};

// Input and expected results of one layout; the types are listed in an order that need not be that
// of the map.
struct Case {
    const char* name;
    Types types;
    const char* header;
    std::vector<std::pair<const char*, const char*>> layouts;  // type -> columns joined by "|"
};

TEST(CsvLayout, ColumnsHeaderAndLayoutPerRecordType)
{
    // Types count in the order of their keys, not as listed: in the first case b comes before d,
    // so bounceCat stands before dlvSize. A name met again adds no column.
    const std::vector<Case> cases = {
        {"worked example",
         {{"d", {"timeLogged", "orig", "rcpt", "dlvSize"}}, {"b", {"timeLogged", "orig", "rcpt", "bounceCat"}}},
         "type,timeLogged,orig,rcpt,bounceCat,dlvSize\r\n",
         {{"b", "timeLogged|orig|rcpt|bounceCat|"}, {"d", "timeLogged|orig|rcpt||dlvSize"}}},
        {"single type, repeated name", {{"d", {"rcpt", "orig", "rcpt"}}}, "type,rcpt,orig\r\n",
         {{"d", "rcpt|orig"}}},
        {"nothing in common", {{"t", {"dsnStatus"}}, {"d", {"rcpt"}}}, "type,rcpt,dsnStatus\r\n",
         {{"d", "rcpt|"}, {"t", "|dsnStatus"}}},
        {"letter case makes two columns", {{"d", {"timeLogged"}}, {"b", {"TimeLogged"}}},
         "type,TimeLogged,timeLogged\r\n", {{"b", "TimeLogged|"}, {"d", "|timeLogged"}}},
        {"a type without fields", {{"d", {"rcpt", "orig"}}, {"r", {}}}, "type,rcpt,orig\r\n",
         {{"d", "rcpt|orig"}, {"r", "|"}}},
        {"no field at all", {{"d", {}}}, "type\r\n", {{"d", ""}}},
        {"r before rb and rs", {{"rs", {"c"}}, {"rb", {"b"}}, {"r", {"a"}}}, "type,a,b,c\r\n",
         {{"r", "a||"}, {"rb", "|b|"}, {"rs", "||c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ptr<StringMap> recordFields = fields(c.types);
        Ptr<LinkedList> columns = CsvAccountingWriter::combineFields(recordFields);
        StringOut out;
        CsvAccountingWriter::writeFields(out, columns);
        EXPECT_EQ(c.header, out.text);
        Ptr<StringMap> layout = CsvAccountingWriter::makeSquare(recordFields, columns);
        for (const auto& [type, expected] : c.layouts) {
            Ptr<LinkedList> row(layout->get(StringDsc(type)));
            // Stops before the row is used when the type has no entry.
            ASSERT_TRUE(row) << type;
            // Rows must be as long as the column list, or values would slide under the wrong
            // heading. The joined text alone can't tell no column from one empty column.
            EXPECT_EQ(columns->size(), row->size());
            EXPECT_EQ(expected, joined(row)) << type;
        }
    }
}

// Covers a column list that wasn't combined from the same record fields.
TEST(CsvLayout, ALayoutFromAnotherColumnListDropsFieldsItLacks)
{
    Ptr<StringMap> recordFields = fields({{"d", {"rcpt", "dlvSize"}}});
    Ptr<LinkedList> fromFile(new LinkedList());
    fromFile->addLast(StringObject::New(SSTR("orig")));
    fromFile->addLast(StringObject::New(SSTR("rcpt")));
    Ptr<StringMap> layout = CsvAccountingWriter::makeSquare(recordFields, fromFile);
    // The given columns decide: orig isn't a field of this type and becomes empty, rcpt keeps its
    // second place, and dlvSize has no column and is dropped.
    EXPECT_EQ("|rcpt", joined(Ptr<LinkedList>(layout->get(SSTR("d")))));
}

}  // namespace
