/*
 * Records how far each output has taken a report's lines, so that an interrupted report can go on
 * where it stopped instead of starting over. recover reads the mark files left behind, merges them
 * into one recovered file and opens the folder that take needs. The holder of a journal calls
 * begin with the known progress, then piece before the bytes of a piece are written and written
 * after, and finally gives the journal back for reuse. A journal has no lock and belongs to one
 * holder at a time, while the registry's lock guards the shared progress, the free journals and
 * the slot count.
 */
#include "acct/ReportMarks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "io/SafeDir.h"
#include "lang/Exception.h"
#include "lib/UnixSystem.h"

namespace reportmarks {

Registry gMarks;

namespace {

constexpr uint32_t kMagic = 0x4B4D524Fu;  // "ORMK"
// magic, size, checksum; then the fixed fields.
constexpr size_t kHead = 12;
// The eight numbers after the head, 48 bytes. The three texts with their lengths come on top, so
// the smallest record has 12 + 48 + 12 = 72 bytes.
constexpr size_t kFixed = 8 + 8 + 8 + 8 + 4 + 4 + 4 + 4;
// A mark file is one report's marks: a few for each 64 KiB of records.
constexpr int64_t kMaxFileBytes = 64 << 20;
constexpr char kRecovered[] = "report-marks-recovered";
constexpr char kWorkerPrefix[] = "report-marks-";

uint32_t checksumOf(const char* data, size_t length)
{
    uLong crc = ::crc32(0L, Z_NULL, 0);
    while (length > 0) {
        const uInt part = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data), part);
        data += part;
        length -= part;
    }
    return static_cast<uint32_t>(crc);
}

// Copies the bytes in the machine's own order, and Reader::get copies them back the same way, so a
// file can be read only where that order is the same.
template <class T>
void putValue(std::string& out, T value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void putText(std::string& out, const std::string& text)
{
    putValue<uint32_t>(out, static_cast<uint32_t>(text.size()));
    out.append(text);
}

class Reader {
public:
    Reader(const char* data, size_t length) : _data(data), _left(length) {}
    template <class T>
    bool get(T& value)
    {
        if (_left < sizeof value)
            return false;
        std::memcpy(&value, _data, sizeof value);
        _data += sizeof value;
        _left -= sizeof value;
        return true;
    }
    bool text(std::string& out)
    {
        uint32_t length;
        if (!get(length) || length > _left)
            return false;
        out.assign(_data, length);
        _data += length;
        _left -= length;
        return true;
    }

private:
    const char* _data;
    size_t _left;
};

// The low 16 bits come from the counter alone, so successive calls in one process differ even
// within one clock tick. decode needs the difference to spot records of an earlier attempt in a
// reused file.
uint64_t newAttempt()
{
    static std::atomic<uint64_t> counter{0};
    const uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                         static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    return (now << 16) ^ (++counter) ^ (static_cast<uint64_t>(::getpid()) << 48);
}

// Progress only moves forward: with 40 known, 25 changes nothing and 60 replaces it. That makes
// merging independent of order and harmless to repeat.
void keepLater(Progress& into, const std::string& output, int next)
{
    auto found = into.find(output);
    if (found == into.end())
        into.emplace(output, next);
    else if (found->second < next)
        found->second = next;
}

[[noreturn]] void fail(const char* what, const std::string& folder, const char* name, int error)
{
    String text(what);
    text.append(StringDsc(folder.c_str())).append('/').append(StringDsc(name));
    throw IOException(text, static_cast<uint32_t>(error));
}

// Up to length bytes of fd from offset at; fewer at the end of the file.
std::string readAt(int fd, int64_t at, size_t length)
{
    std::string bytes(length, '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::pread(fd, &bytes[got], bytes.size() - got, static_cast<off_t>(at + static_cast<int64_t>(got)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// The whole file (nothing for a link or what is no regular file), or
// IOException.
std::string readAll(const SafeDir& dir, const char* name, const std::string& folder)
{
    struct stat st;
    int error = 0;
    bool notRegular = false;
    int fd = dir.openFile(name, O_RDONLY, 0, st, error, notRegular);
    if (fd < 0 && (notRegular || error == ELOOP))
        return std::string();
    if (fd < 0)
        fail("Error opening ", folder, name, error);
    std::string bytes = readAt(fd, 0, static_cast<size_t>(std::min<int64_t>(st.st_size, kMaxFileBytes)));
    ::close(fd);
    return bytes;
}

void writeAllAt(int fd, const std::string& bytes, int64_t at)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw IOException(static_cast<uint32_t>(errno));
        done += static_cast<size_t>(n);
    }
}

// "report-marks-" and a slot number.
bool isWorkerFile(const char* name)
{
    const size_t prefix = sizeof kWorkerPrefix - 1;
    if (std::strncmp(name, kWorkerPrefix, prefix) != 0)
        return false;
    const char* digits = name + prefix;
    return *digits && std::strlen(digits) <= 6 && std::strspn(digits, "0123456789") == std::strlen(digits);
}

// What is known already: output has taken the report's lines before next.
Mark fact(uint64_t attempt, const std::string& key, const std::string& output, int next)
{
    Mark m;
    m.attempt = attempt;
    m.key = key;
    m.output = output;
    m.from = next;
    m.next = next;
    return m;
}

}  // namespace

// Size and checksum are written as zeros and patched once the rest is known. The size counts the
// whole record, the checksum covers only what follows the head. Texts of 10, 5 and 20 bytes give
// 12 + 48 + 14 + 9 + 24 = 107.
std::string encode(const Mark& mark)
{
    std::string out;
    putValue<uint32_t>(out, kMagic);
    putValue<uint32_t>(out, 0);
    putValue<uint32_t>(out, 0);
    putValue<uint64_t>(out, mark.attempt);
    putValue<uint64_t>(out, mark.device);
    putValue<uint64_t>(out, mark.inode);
    putValue<int64_t>(out, mark.at);
    putValue<uint32_t>(out, mark.length);
    putValue<uint32_t>(out, mark.checksum);
    putValue<int32_t>(out, mark.from);
    putValue<int32_t>(out, mark.next);
    putText(out, mark.key);
    putText(out, mark.output);
    putText(out, mark.path);
    const uint32_t size = static_cast<uint32_t>(out.size());
    std::memcpy(&out[4], &size, 4);
    const uint32_t sum = checksumOf(out.data() + kHead, out.size() - kHead);
    std::memcpy(&out[8], &sum, 4);
    return out;
}

// Stops at the first record that is cut off, damaged or, without everyAttempt, from another
// attempt than the first, and keeps those before it. Journals rewrite their file from the start
// without shortening it: if an attempt left five records and the next wrote two of the same size,
// the third is still intact but carries the old attempt, and reading ends there.
std::vector<Mark> decode(const std::string& bytes, bool everyAttempt)
{
    std::vector<Mark> marks;
    size_t pos = 0;
    while (bytes.size() - pos >= kHead + kFixed) {
        uint32_t magic, size, sum;
        std::memcpy(&magic, bytes.data() + pos, 4);
        std::memcpy(&size, bytes.data() + pos + 4, 4);
        std::memcpy(&sum, bytes.data() + pos + 8, 4);
        if (magic != kMagic || size < kHead + kFixed || size > bytes.size() - pos)
            break;
        if (checksumOf(bytes.data() + pos + kHead, size - kHead) != sum)
            break;
        Reader in(bytes.data() + pos + kHead, size - kHead);
        Mark m;
        int32_t from, next;
        if (!in.get(m.attempt) || !in.get(m.device) || !in.get(m.inode) || !in.get(m.at) || !in.get(m.length) ||
            !in.get(m.checksum) || !in.get(from) || !in.get(next) || !in.text(m.key) || !in.text(m.output) ||
            !in.text(m.path))
            break;
        m.from = from;
        m.next = next;
        if (!everyAttempt && !marks.empty() && m.attempt != marks.front().attempt)
            break;
        marks.push_back(std::move(m));
        pos += size;
    }
    return marks;
}

// True only when the file at path is still the marked one, by device and inode, and holds the
// marked bytes at that offset. A mark at 1000 with length 500 needs a file of at least 1500 bytes.
bool pieceWritten(const Mark& mark)
{
    int fd = ::open(mark.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == mark.device &&
                static_cast<uint64_t>(st.st_ino) == mark.inode && mark.at >= 0 &&
                st.st_size >= mark.at + static_cast<int64_t>(mark.length);
    bool found = false;
    if (same) {
        const std::string bytes = readAt(fd, mark.at, mark.length);
        found = bytes.size() == mark.length && checksumOf(bytes.data(), bytes.size()) == mark.checksum;
    }
    ::close(fd);
    return found;
}

// If an output has marks 0 to 40 and 40 to 90 and the last piece is looked for but not found, the
// result is 40; if it is found, 90.
std::map<std::string, Progress> progressOf(const std::vector<Mark>& marks, bool lastIsChecked)
{
    std::map<std::string, Progress> out;
    for (size_t i = 0; i < marks.size(); ++i) {
        const Mark& m = marks[i];
        int next = m.next;
        // A piece is marked before it is written out; a later mark means
        // it was, the last one is looked for.
        if (m.length > 0 && lastIsChecked && i + 1 == marks.size() && !pieceWritten(m))
            next = m.from;
        keepLater(out[m.key], m.output, next);
    }
    // An output at 0 has nothing to skip, which is also what a missing entry means to resumeAt, so
    // such outputs and keys left empty are dropped.
    for (auto it = out.begin(); it != out.end();) {
        Progress& p = it->second;
        for (auto o = p.begin(); o != p.end();)
            o = o->second > 0 ? std::next(o) : p.erase(o);
        it = p.empty() ? out.erase(it) : std::next(it);
    }
    return out;
}

Journal::~Journal()
{
    if (_fd >= 0)
        ::close(_fd);
}

// An IOException does not reach the caller. _end then stays where it was, so the next mark
// overwrites the partial record and the chain that decode follows has no gap. onFailure is called
// for the first failure of a series, and again only after a write has succeeded.
void Journal::put(const Mark& mark)
{
    if (_fd < 0)
        return;
    const std::string bytes = encode(mark);
    try {
        writeAllAt(_fd, bytes, _end);
        _end += static_cast<int64_t>(bytes.size());
        _failing = false;
    } catch (const IOException& e) {
        if (!_failing && onFailure)
            onFailure(e.toString().c_str());
        _failing = true;
    }
}

// Goes back to the start of the file, where the new attempt number sets these records off from
// older ones behind them. The known progress is written first because the marks being overwritten
// may be the ones that held it.
void Journal::begin(const std::string& key, const Progress& known)
{
    _attempt = newAttempt();
    _end = 0;
    _key = key;
    _progress = known;
    for (const auto& [output, next] : known)
        put(fact(_attempt, _key, output, next));
}

int Journal::resumeAt(const StringDsc& output) const
{
    auto found = _progress.find(std::string(output.pointer, static_cast<size_t>(output.length)));
    return found == _progress.end() ? 0 : found->second;
}

// Must be called before the bytes are written to path: after a stop in between, the mark lets
// pieceWritten find out whether they arrived. _progress is left alone until written is called.
void Journal::piece(const StringDsc& output, const StringDsc& path, uint64_t device, uint64_t inode, int64_t at,
                    const StringDsc& bytes, int from, int next)
{
    Mark m;
    m.attempt = _attempt;
    m.key = _key;
    m.output.assign(output.pointer, static_cast<size_t>(output.length));
    m.path.assign(path.pointer, static_cast<size_t>(path.length));
    m.device = device;
    m.inode = inode;
    m.at = at;
    m.length = static_cast<uint32_t>(bytes.length);
    m.checksum = checksumOf(bytes.pointer, static_cast<size_t>(bytes.length));
    m.from = from;
    m.next = next;
    put(m);
}

void Journal::written(const StringDsc& output, int next)
{
    keepLater(_progress, std::string(output.pointer, static_cast<size_t>(output.length)), next);
}

// Destroying the free journals closes their files. One still held elsewhere stays open while slot
// numbers start again at 0, so none should be out at this time, or two could use the same file
// name.
void Registry::reset()
{
    std::lock_guard<std::mutex> hold(_lock);
    _free.clear();
    if (_dir >= 0)
        ::close(_dir);
    _dir = -1;
    _known.clear();
    _slots = 0;
}

// Returns the number of reports with progress. Worker files are removed only after the new
// recovered file is in place, so a stop on the way leaves marks that the next call can merge
// again. A missing folder gives 0, and take then returns null.
int Registry::recover(const std::string& folder, const std::function<bool(const std::string&)>& keyExists)
{
    reset();
    SafeDir dir;
    String problem;
    const long long owner = UnixSystem().getUidByName(SSTR("orvn"));
    if (int error = dir.open(CString(folder.c_str()), owner, problem)) {
        if (error == ENOENT)
            return 0;
        String text(SSTR("Error opening "));
        text.append(StringDsc(folder.c_str())).append(SSTR(": ")).append(problem);
        throw IOException(text, static_cast<uint32_t>(error));
    }
    std::vector<std::string> workers;
    bool hasRecovered = false;
    if (int error = dir.forEach([&](const char* name) {
            if (std::strcmp(name, kRecovered) == 0)
                hasRecovered = true;
            else if (isWorkerFile(name))
                workers.emplace_back(name);
            return true;
        }))
        fail("Error reading ", folder, ".", error);

    std::map<std::string, Progress> known;
    auto merge = [&](const std::map<std::string, Progress>& found) {
        for (const auto& [key, progress] : found)
            for (const auto& [output, next] : progress)
                keepLater(known[key], output, next);
    };
    if (hasRecovered)
        merge(progressOf(decode(readAll(dir, kRecovered, folder), true), false));
    // The last mark of a worker file may stand for a piece that was not written, so it is checked;
    // the recovered file holds only settled facts.
    for (const std::string& name : workers)
        merge(progressOf(decode(readAll(dir, name.c_str(), folder), false), true));
    // A spool file that holds a later message than a key names held that
    // key's report before it, consumed since: only the latest is kept.
    std::map<std::string, std::pair<uint64_t, std::string>> latest;
    for (const auto& entry : known) {
        const std::string& key = entry.first;
        // The key ends in the stamp, and what comes before it is the place: "a\n120\n7" and
        // "a\n120\n9" share the place "a\n120", and only the one with 9 stays.
        const size_t cut = key.rfind('\n');
        const std::string place = key.substr(0, cut);
        const uint64_t stamp = cut == std::string::npos ? 0 : std::strtoull(key.c_str() + cut + 1, nullptr, 10);
        auto found = latest.find(place);
        if (found == latest.end() || found->second.first < stamp)
            latest[place] = {stamp, key};
    }
    for (auto it = known.begin(); it != known.end();) {
        const size_t cut = it->first.rfind('\n');
        const bool newest = latest[it->first.substr(0, cut)].second == it->first;
        // keyExists is asked only about the newest key of a place; a report whose spool file is
        // gone is forgotten.
        it = newest && keyExists(spoolFileOf(it->first)) ? std::next(it) : known.erase(it);
    }

    // The recovered progress replaces the files it came from in one step.
    const std::string temporary = std::string(kRecovered) + ".tmp";
    if (!known.empty()) {
        std::string content;
        for (const auto& [key, progress] : known)
            for (const auto& [output, next] : progress)
                content += encode(fact(0, key, output, next));
        // A leftover of an interrupted run would make O_EXCL fail.
        dir.remove(temporary.c_str());
        struct stat st;
        int error = 0;
        bool notRegular = false;
        int fd = dir.openFile(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600, st, error, notRegular);
        if (fd < 0)
            fail("Error creating ", folder, temporary.c_str(), notRegular ? EINVAL : error);
        try {
            writeAllAt(fd, content, 0);
            // Synced before the rename, so that the final name does not come to stand for content
            // that is not on disk.
            if (::fdatasync(fd) != 0)
                throw IOException(static_cast<uint32_t>(errno));
        } catch (const IOException& e) {
            ::close(fd);
            dir.remove(temporary.c_str());
            fail("Error writing ", folder, temporary.c_str(), static_cast<int>(e.getStatus()));
        }
        ::close(fd);
        if (int error = dir.rename(temporary.c_str(), dir, kRecovered))
            fail("Error renaming ", folder, temporary.c_str(), error);
    } else if (hasRecovered) {
        if (int error = dir.remove(kRecovered))
            if (error != ENOENT)
                fail("Error removing ", folder, kRecovered, error);
    }
    // Only now, as the progress worth keeping is in the recovered file under its final name.
    for (const std::string& name : workers)
        if (int error = dir.remove(name.c_str()))
            if (error != ENOENT)
                fail("Error removing ", folder, name.c_str(), error);
    if (::fsync(dir.fd()) != 0)
        fail("Error syncing ", folder, ".", errno);

    std::lock_guard<std::mutex> hold(_lock);
    _known = std::move(known);
    _dir = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
    return static_cast<int>(_known.size());
}

// Prefers a journal given back, so the number of files follows the most journals out at once, not
// the number of reports. Null means no marks can be kept, which the caller has to allow for.
std::unique_ptr<Journal> Registry::take()
{
    std::lock_guard<std::mutex> hold(_lock);
    if (!_free.empty()) {
        std::unique_ptr<Journal> j = std::move(_free.back());
        _free.pop_back();
        return j;
    }
    if (_dir < 0)
        return nullptr;
    const int slot = _slots;
    const std::string name = std::string(kWorkerPrefix) + std::to_string(slot);
    int fd = ::openat(_dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // The mode test refuses files that group or others may write: 0620 & 022 is 020. A refused
    // slot number is not used up, so the next call tries it again.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 022) != 0 ||
        (st.st_uid != 0 && st.st_uid != ::geteuid())) {
        ::close(fd);
        return nullptr;
    }
    ++_slots;
    return std::make_unique<Journal>(fd);
}

void Registry::give(std::unique_ptr<Journal> journal)
{
    if (!journal)
        return;
    std::lock_guard<std::mutex> hold(_lock);
    _free.push_back(std::move(journal));
}

Progress Registry::known(const std::string& key) const
{
    std::lock_guard<std::mutex> hold(_lock);
    auto found = _known.find(key);
    return found == _known.end() ? Progress() : found->second;
}

void Registry::remember(const std::string& key, const Progress& progress)
{
    std::lock_guard<std::mutex> hold(_lock);
    // The test for next > 0 comes before _known[key], which would otherwise create an entry with
    // no progress.
    for (const auto& [output, next] : progress)
        if (next > 0)
            keepLater(_known[key], output, next);
}

// Forgets the report in memory only; the mark files are not touched, and the next recover sorts
// out what they still say.
void Registry::done(const std::string& key)
{
    std::lock_guard<std::mutex> hold(_lock);
    _known.erase(key);
}

// recover splits off the stamp at the last line feed and spoolFileOf takes the path up to the
// first, so the order of the parts is fixed and the path must not contain a line feed.
std::string reportKey(const StringDsc& spoolFile, int32_t recipientOffset, uint64_t receiptStamp)
{
    std::string key(spoolFile.pointer, static_cast<size_t>(spoolFile.length));
    key += '\n';
    key += std::to_string(recipientOffset);
    key += '\n';
    key += std::to_string(receiptStamp);
    return key;
}

std::string spoolFileOf(const std::string& key)
{
    return key.substr(0, key.find('\n'));
}

}  // namespace reportmarks
