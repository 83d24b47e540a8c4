// Where the records of a report the processors consume stand in the CSV
// files, so that a start after a crash writes each of them once. Before a
// piece of a report's records is written out, its place (the file, the
// offset, its length and checksum, the lines it holds) goes into the mark
// file of the worker; the start after a crash looks for the last marked
// piece where it was to go, and the report is processed again from the
// first line no file has yet.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lang/String.h"

namespace reportmarks {

// Per output (its configured file), the first line of the report's
// records that it has not yet taken.
using Progress = std::map<std::string, int>;

// What one mark file says, or a recovered progress (a piece of length 0).
struct Mark {
    uint64_t attempt = 0;
    std::string key;
    std::string output;
    std::string path;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t at = 0;
    uint32_t length = 0;
    uint32_t checksum = 0;
    int from = 0;
    int next = 0;
};

// The bytes of one mark, and the marks a file holds: those of the first
// attempt it names, read up to the first that is torn or of another
// attempt (recovered: every whole one).
std::string encode(const Mark& mark);
std::vector<Mark> decode(const std::string& bytes, bool everyAttempt);

// Whether the file at the mark's path is the file it names and holds the
// piece at the mark's place.
bool pieceWritten(const Mark& mark);

// The progress of each report a worker's marks name: every marked piece
// but the last reached its file (a failed write ends the report's
// writing); the last one is looked for.
std::map<std::string, Progress> progressOf(const std::vector<Mark>& marks, bool lastIsChecked);

// The marks of one report as a worker writes it: kept in memory and, for a
// crash, in the worker's mark file.
class Journal {
public:
    explicit Journal(int fd) : _fd(fd) {}
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Starts the marks of a report with what is known of it already.
    void begin(const std::string& key, const Progress& known);
    // The first line of the report output has not yet taken.
    int resumeAt(const StringDsc& output) const;
    // Under the writer's lock, right before the piece is written out at
    // offset at of the file (device, inode) at path.
    void piece(const StringDsc& output, const StringDsc& path, uint64_t device, uint64_t inode, int64_t at,
               const StringDsc& bytes, int from, int next);
    // The piece reached its file: output has taken the lines before next.
    void written(const StringDsc& output, int next);
    const Progress& progress() const { return _progress; }
    // A failed write of the mark file, once per run of failures.
    std::function<void(const std::string&)> onFailure;

private:
    void put(const Mark& mark);

    int _fd;
    uint64_t _attempt = 0;
    int64_t _end = 0;
    bool _failing = false;
    std::string _key;
    Progress _progress;
};

// The mark files of a folder: the workers' slots and what the start after
// a crash recovered from them.
class Registry {
public:
    // Reads the folder's mark files (the workers' "report-marks-N" and
    // "report-marks-recovered"), keeps the progress of every report whose
    // spool file may still hold it (keyExists; of the keys of one spool
    // file and record, the latest), writes it to the recovered file
    // in one step and removes the workers' files. Returns the number of
    // reports with a progress; IOException when the folder or a file cannot
    // be read or written.
    int recover(const std::string& folder, const std::function<bool(const std::string&)>& keyExists);
    // A worker's journal (its slot's file opened, made when missing), or
    // null without a folder or when the file cannot be opened.
    std::unique_ptr<Journal> take();
    void give(std::unique_ptr<Journal> journal);
    // The progress recovered for a report (empty when none).
    Progress known(const std::string& key) const;
    // What a failed attempt got written, for the next one.
    void remember(const std::string& key, const Progress& progress);
    // The report is consumed: its progress is no longer needed.
    void done(const std::string& key);

private:
    // Forgets the folder, the slots and what is known.
    void reset();

    mutable std::mutex _lock;
    int _dir = -1;
    std::map<std::string, Progress> _known;
    std::vector<std::unique_ptr<Journal>> _free;
    int _slots = 0;
};

extern Registry gMarks;

// A report's key: its spool file, the recipient's record and the receipt
// stamp, which no later message of that file repeats.
std::string reportKey(const StringDsc& spoolFile, int32_t recipientOffset, uint64_t receiptStamp);
// The spool file a key names.
std::string spoolFileOf(const std::string& key);

}  // namespace reportmarks
