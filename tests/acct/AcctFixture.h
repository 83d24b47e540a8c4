// Helpers of the accounting output tests: accounting trees built through
// the producers' processor, output settings, a recording log, writers on a
// clock the test sets, and a CSV output kept in memory.
#pragma once

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "acct/CsvRecordFormatter.h"
#include "acct/FileCsvAccountingWriter.h"
#include "acct/PipeCsvAccountingWriter.h"
#include "acct/XmlTreeAccountingProcessor.h"
#include "config/AccountingFileConfig.h"
#include "config/FileSystem.h"
#include "io/TraceSink.h"
#include "lang/StringObject.h"
#include "util/ArgList.h"
#include "util/BinaryTime.h"
#include "util/LinkedList.h"
#include "util/StringMap.h"

namespace acctfix {

inline std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Builds an accounting tree as the producers do.
class Tree {
public:
    Tree() : _p(new XmlTreeAccountingProcessor()) { _p->beginStruct(SSTR("acct")); }

    Tree& open(const char* name)
    {
        _p->beginStruct(StringDsc(name));
        _open.push_back(name);
        return *this;
    }
    Tree& field(const char* name, const std::string& value)
    {
        _p->procString(StringDsc(name), StringDsc(value.c_str()));
        return *this;
    }
    Tree& header(const char* name, const char* content)
    {
        return open("header").field("name", name).field("content", content).close();
    }
    Tree& close()
    {
        _p->endStruct(StringDsc(_open.back()));
        _open.pop_back();
        return *this;
    }
    Ptr<XmlTree> tree() { return _p->getTree(); }

private:
    Ptr<XmlTreeAccountingProcessor> _p;
    std::vector<const char*> _open;
};

// A delivery record with one delivered recipient.
inline Ptr<XmlTree> delivery(const std::string& rcpt, const std::string& orig = "s@example.com")
{
    return Tree()
        .open("delivery")
        .field("timeLogged", "1277856000")
        .field("orig", orig)
        .open("perRcptStat")
        .field("action", "delivered")
        .field("r", rcpt)
        .field("status", "02000000")
        .close()
        .close()
        .tree();
}

// Every text written, one entry per write.
class RecordingSink : public TraceSink {
public:
    void writeLines(const StringDsc& text) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        lines.push_back(str(text));
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
    std::vector<std::string> lines;

private:
    std::mutex _mutex;
};

// Output settings: path (or "|command") and directives.
inline Ptr<AccountingFileConfig> output(const std::string& target,
                                        std::initializer_list<std::vector<std::string>> directives = {})
{
    Ptr<FileSystem> files(new RealFileSystem());
    Ptr<AccountingFileConfig> config;
    if (!target.empty() && target[0] == '|')
        config = new AccountingFileConfig(StringObject::New(StringDsc(target.c_str() + 1)));
    else
        config = new AccountingFileConfig(files->newFile(StringDsc(target.c_str())));
    for (const auto& d : directives) {
        ArgList args;
        for (size_t i = 1; i < d.size(); ++i)
            args.append(StringDsc(), StringDsc(d[i].c_str()));
        config->set(StringDsc(d[0].c_str()), args, files);
    }
    return config;
}

// Writers whose clock the test sets.
template <class Writer>
class Clocked : public Writer {
public:
    BinaryTime getCurrentTime() const override { return BinaryTime(now.load()); }
    std::atomic<int64_t> now{0};
};

using FileWriter = Clocked<FileCsvAccountingWriter>;
using PipeWriter = Clocked<PipeCsvAccountingWriter>;

// A CSV output that keeps the records of its layout (record type, field
// list) in one text.
class MemoryCsv : public CsvAccountingWriter {
public:
    explicit MemoryCsv(std::initializer_list<std::pair<const char*, const char*>> layout) : _records(new StringMap())
    {
        for (const auto& [type, fields] : layout)
            _records->put(StringDsc(type), AccountingFileConfig::parseList(StringDsc(fields)));
    }
    void setLogging(Ptr<TraceSink>) override {}
    Ptr<Prepared> prepare(Ptr<AccountingFileConfig const>) override { return Ptr<Prepared>(new Prepared()); }
    void commit(Ptr<Prepared>) override {}
    void close() override {}
    void flush() override {}
    void timeCheck() override {}
    // Made outside the lock, appended under it, as the real writers do.
    void write(const CsvRecordFormatter& records) override
    {
        std::string lines = str(records.getRecords(*_records, false));
        Monitor::Synchronizer sync(*this);
        text += lines;
    }
    std::string text;

private:
    Ptr<StringMap> _records;
};

}  // namespace acctfix
