// The settings of one accounting output: a CSV file, a CSV pipe (a command
// fed on its standard input) or the binary accounting file of the global
// acct-* directives. Filled while a configuration is read, then shared
// read-only with the accounting writers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "config/FileSystem.h"
#include "io/File.h"
#include "io/SecurityAttr.h"
#include "lang/Exception.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "lang/StringObject.h"
#include "util/ArgList.h"
#include "util/LinkedList.h"
#include "util/StringMap.h"

// A setting that needs an output file, given to an output without one: the
// directive name in double quotes + " not supported when writing to a pipe".
class UnsupportedWithPipe : public ConfigurationException {
public:
    explicit UnsupportedWithPipe(const StringDsc& directive);
};

class AccountingFileConfig : public Object {
public:
    // No count configured (all bits set).
    static constexpr uint32_t kRotateCountUnset = 0xffffffffu;

    // A file output. A non-null file must have an existing parent directory:
    // ConfigurationException "syntax error in accounting file name (<path>)"
    // or "directory for accounting file (<dir>) doesn't exist".
    explicit AccountingFileConfig(Ptr<File> file);
    // A pipe output running the command.
    explicit AccountingFileConfig(Ptr<StringObject> command);
    // The binary output, still without its file: rotation count unset, sync
    // on, move interval 300 s, maximum size 52428800 bytes.
    static Ptr<AccountingFileConfig> newBinaryOutput();

    AccountingFileConfig(const AccountingFileConfig&) = delete;
    AccountingFileConfig& operator=(const AccountingFileConfig&) = delete;

    // One directive of an acct-file block (name without regard to case).
    void set(const StringDsc& name, const ArgList& args, Ptr<FileSystem> fileSystem);
    // The names set accepts, in its table's order.
    static std::vector<std::string_view> directiveNames();

    // The files of a file output's directory named as the output names its
    // files (ownsFileName); empty for a pipe output.
    Ptr<LinkedList> listFiles() const;
    // Whether a file output writes or keeps files of that name in its
    // directory: the configured name, its rotated generations
    // "<name>.<n>" and, for CSV, "<stem>-YYYY-MM-DD-NNNN<extension>" with
    // four or more digits for the number. Letter case counts.
    bool ownsFileName(const StringDsc& name) const;

    // Record types and fields.
    // The short name ("d", "b", "t", "tq", "r", "rb", "rs", "f") of a short or
    // long record name; ConfigurationException "Invalid record \"<name>\"
    // specified" otherwise.
    static String unaliasRecordName(const StringDsc& name);
    // Fresh lists of StringObject; null for an unknown type.
    static Ptr<LinkedList> allFields(const StringDsc& type);
    static Ptr<LinkedList> defaultFields(const StringDsc& type);
    // A comma list; ParseException "Syntax error: comma missing" /
    // "Syntax error: dangling comma".
    static Ptr<LinkedList> parseList(const StringDsc& text);
    static Ptr<LinkedList> parseRecordFields(const StringDsc& text) { return parseList(text); }
    // ConfigurationException "Invalid field \"<field>\" specified"[: <why>].
    void checkValidField(const StringDsc& type, const StringDsc& field) const;

    // Settings of the global acct-* directives (binary output).
    void setFile(Ptr<File> file) { _file = file; }
    void setAutoRotation(bool on) { _autoRotation = on; }
    void setRotateCount(uint32_t count) { _rotateCount = count; }
    void setCountMovedRecords(bool on) { _countMovedRecords = on; }
    // ConfigurationException "invalid maximum size" below 1048576 bytes.
    void setMaxSize(int64_t bytes);
    // Set by the finishing pass of the load.
    void setPermissions(Ptr<const SecurityAttr> permissions) { _permissions = permissions; }

    Ptr<File> getFile() const { return _file; }
    Ptr<StringObject> getCommand() const { return _command; }
    bool isPipe() const { return !_file && _command; }
    int32_t getRetryInterval() const { return _retryInterval; }
    bool isCsv() const { return _csv; }
    // CSV outputs name their older files by date; the binary output numbers
    // them (rotation).
    bool hasDatedNames() const { return _csv; }
    bool isWorldReadable() const { return _worldReadable; }
    Ptr<const SecurityAttr> getPermissions() const { return _permissions; }
    bool getAutoRotation() const { return _autoRotation; }
    uint32_t getRotateCount() const { return _rotateCount; }
    Ptr<File> getMoveTo() const { return _moveTo; }
    int32_t getMoveInterval() const { return _moveInterval; }
    bool getCountMovedRecords() const { return _countMovedRecords; }
    int64_t getMaxSize() const { return _maxSize; }
    bool getSync() const { return _sync; }
    // Record type -> LinkedList of StringObject field names.
    Ptr<StringMap> getRecords() const { return _records; }
    int32_t getDeleteAfter() const { return _deleteAfter; }
    bool getIsoTimes() const { return _isoTimes; }
    Ptr<StringMap> getRecordFields() const { return _recordFields; }

private:
    struct Directives;

    void initialize();
    // UnsupportedWithPipe for an output without a file.
    void requireFile(const StringDsc& name) const;
    void setMoveTo(const StringDsc& path, FileSystem& fileSystem);
    void setRecords(const StringDsc& list);
    void setRecordFields(const StringDsc& record, const StringDsc& list);

    Ptr<File> _file;
    Ptr<StringObject> _command;
    int32_t _retryInterval = 300;
    bool _csv = true;
    bool _worldReadable = false;
    Ptr<const SecurityAttr> _permissions;
    bool _autoRotation = true;
    uint32_t _rotateCount = 0;
    Ptr<File> _moveTo;
    int32_t _moveInterval = 86400;
    bool _countMovedRecords = false;
    int64_t _maxSize = 262144000;
    bool _sync = false;
    Ptr<StringMap> _records;
    int32_t _deleteAfter = 691200;
    bool _isoTimes = true;
    Ptr<StringMap> _allFields;
    Ptr<StringMap> _recordFields;
};
