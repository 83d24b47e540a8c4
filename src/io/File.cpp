/*
 * Reduces a path to one normal form when a File is built, then answers questions about it either
 * from the text alone or by asking the file system anew. Name, parent, hash and order come from
 * the text, so they work for files that do not exist. Creating and deleting go through the free
 * functions of FileHandle, whose exceptions pass to the caller. Listing yields new File objects,
 * which deleteTree uses to work its way down.
 */
#include "io/File.h"

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cstring>

#include "io/FileHandle.h"
#include "io/FileInfo.h"
#include "lang/Exception.h"
#include "util/Iterator.h"

const CString File::separator("/", 1);

namespace {

bool isDots(const StringDsc& c, int count)
{
    if (c.length != count)
        return false;
    for (int i = 0; i < count; i++)
        if (c.pointer[i] != '.')
            return false;
    return true;
}

// The component starting at offset i: its end, and in next the offset past
// the separators that follow it.
int componentEnd(const StringDsc& p, int i, int& next)
{
    int end = i;
    while (end < p.length && p.pointer[end] != '/')
        end++;
    next = end;
    while (next < p.length && p.pointer[next] == '/')
        next++;
    return end;
}

// Closes a directory stream on every way out.
class DirCloser {
public:
    explicit DirCloser(DIR* dir) : _dir(dir) {}
    ~DirCloser() { ::closedir(_dir); }
    DirCloser(const DirCloser&) = delete;
    DirCloser& operator=(const DirCloser&) = delete;

private:
    DIR* _dir;
};

}  // namespace

// Works on the text only, so symbolic links are not considered. Slashes are put back between kept
// components only: "//a//b/" becomes "/a/b". An empty path stays empty.
String File::normalize(const StringDsc& path)
{
    String result;
    int i = 0;
    bool absolute = path.length > 0 && path.pointer[0] == '/';
    if (absolute) {
        result.append('/');
        i = 1;
    }
    while (i < path.length && path.pointer[i] == '/')
        i++;
    bool appended = false;
    while (i < path.length) {
        int next;
        int end = componentEnd(path, i, next);
        StringDsc c(path.pointer + i, end - i);
        i = next;
        if (isDots(c, 1)) {
            // A "." is dropped unless it is the last component and nothing was kept before it, so
            // the relative path "./" becomes "." and not an empty path.
            if (appended || i < path.length)
                continue;
        } else if (isDots(c, 2) && absolute) {
            continue;
        } else {
            int afterN;
            int nEnd = componentEnd(path, i, afterN);
            StringDsc n(path.pointer + i, nEnd - i);
            // A name directly followed by ".." is dropped together with it: in "a/b/../c" the step
            // at b jumps past "..", leaving "a/c". A ".." cannot be cancelled this way by another
            // "..", so "../../a" keeps both.
            if (isDots(n, 2) && !isDots(c, 2)) {
                i = afterN;
                continue;
            }
        }
        if (appended)
            result.append('/');
        result.append(c);
        appended = true;
    }
    return result;
}

File::File(const StringDsc& path) : _path(normalize(path)), _stat() {}

File::File(Ptr<File const> parent, const StringDsc& child) : _stat()
{
    // An empty parent must not be joined, as the added slash would turn a relative child into an
    // absolute path. A parent "/" gives a double slash, which normalize removes.
    if (parent && parent->_path.length > 0) {
        String joined(parent->_path);
        joined.append('/').append(child);
        _path = normalize(joined);
    } else {
        _path = normalize(child);
    }
}

// Multiplies by 5 and adds each byte, with ASCII capitals lowered first: "ab" and "AB" both give
// 97 * 5 + 98 = 583. equals compares exact bytes, so these two share a hash without being equal,
// while equal paths still have equal hashes.
uint32_t File::hashCode() const
{
    uint32_t h = 0;
    for (int i = 0; i < _path.length; i++) {
        int c = static_cast<signed char>(_path.pointer[i]);
        if (c >= 'A' && c <= 'Z')
            c += 'a' - 'A';
        h = h * 5 + static_cast<uint32_t>(c);
    }
    return h;
}

bool File::equals(const Ptr<Object>& other) const
{
    const File* f = dynamic_cast<const File*>(other.get());
    return f && f->_path.equals(_path);
}

String File::getName() const
{
    // Without a slash the value stays -1, so the substring starts at 0 and is the whole path. For
    // "/" the name is empty.
    int slash = -1;
    for (int i = _path.length - 1; i >= 0; i--)
        if (_path.pointer[i] == '/') {
            slash = i;
            break;
        }
    return String(_path.substring(slash + 1));
}

// Cuts at the last dot of the name, so "a.tar.gz" gives "a.tar". A name such as ".profile" gives
// an empty string, as its only dot comes first.
String File::getNameWithoutExtension() const
{
    String name = getName();
    for (int i = name.length - 1; i >= 0; i--)
        if (name.pointer[i] == '.')
            return String(name.substring(0, i));
    return name;
}

// The dot is part of the result: ".gz" for "a.tar.gz". A name without a dot gives an empty string.
// Joined to getNameWithoutExtension, it gives the name again.
String File::getExtension() const
{
    String name = getName();
    for (int i = name.length - 1; i >= 0; i--)
        if (name.pointer[i] == '.')
            return String(name.substring(i));
    return String();
}

String File::getPath() const
{
    return _path;
}

RetPtr<File> File::getParentFile() const
{
    int slash = -1;
    for (int i = _path.length - 1; i >= 0; i--)
        if (_path.pointer[i] == '/') {
            slash = i;
            break;
        }
    if (slash < 0 || (_path.length == 1 && slash == 0))
        return nullptr;
    // The slash is kept in the substring so that "/a" yields "/" and not an empty path. For "/a/b"
    // the constructor normalises "/a/" to "/a".
    return new File(_path.substring(0, slash + 1));
}

bool File::isAbsolute() const
{
    return _path.length > 0 && _path.pointer[0] == '/';
}

bool File::isWildcard() const
{
    for (int i = 0; i < _path.length; i++) {
        char c = _path.pointer[i];
        if (c == '*' || c == '?' || c == '[')
            return true;
    }
    return false;
}

bool File::exists() const
{
    // stat follows links, so a link whose target is missing counts as not existing. _stat is
    // scratch space that the next query overwrites.
    return ::stat(_path.c_str(), &_stat) == 0;
}

bool File::isFile() const
{
    return ::stat(_path.c_str(), &_stat) == 0 && S_ISREG(_stat.st_mode);
}

bool File::isDirectory() const
{
    return ::stat(_path.c_str(), &_stat) == 0 && S_ISDIR(_stat.st_mode);
}

bool File::createNewFile(Ptr<SecurityAttr const> attr) const
{
    FileHandle handle;
    try {
        handle.open(_path, FileOpenWrite | FileOpenCreate, attr);
    } catch (const IOException& e) {
        // FileOpenCreate without FileOpenOrCreate opens exclusively, so an existing file shows up
        // as EEXIST. Test and creation are one step, and of two concurrent callers only one gets
        // true.
        if (e.getStatus() == EEXIST)
            return false;
        throw;
    }
    handle.close();
    return true;
}

void File::mkdir(Ptr<SecurityAttr const> attr) const
{
    mkDir(_path, attr);
}

void File::delet() const
{
    // lstat looks at the link itself, so a link to a directory goes to deleteFile and not to
    // rmDir. Any lstat failure ends the call quietly, not just a missing entry.
    if (::lstat(_path.c_str(), &_stat) != 0)
        return;
    if (S_ISDIR(_stat.st_mode))
        rmDir(_path);
    else
        deleteFile(_path);
}

void File::deleteTree() const
{
    struct stat st;
    if (::lstat(_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // The list is complete and its directory stream closed before the descent, so deep trees
        // do not hold one open descriptor per level. The directory must be emptied first because
        // rmdir refuses one with entries.
        Ptr<LinkedList> entries = listFiles();
        Ptr<ListIterator> it = entries->iterator();
        while (it->hasNext()) {
            Ptr<File> entry(it->next());
            entry->deleteTree();
        }
    }
    delet();
}

RetPtr<LinkedList> File::listFiles() const
{
    return listFiles(SSTR("*"));
}

RetPtr<LinkedList> File::listFiles(const CString& pattern) const
{
    Ptr<LinkedList> result(new LinkedList());
    DIR* dir = ::opendir(_path.c_str());
    if (!dir) {
        // Saved at once, since building the message may change errno.
        int error = errno;
        String text("Error listing files in ");
        text.append(_path);
        if (error == ENOENT)
            throw FileNotFoundException(text, ENOENT);
        throw IOException(text, static_cast<uint32_t>(error));
    }
    DirCloser closer(dir);
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // must be cleared before each call.
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) {
                int error = errno;
                String text("Error listing files in ");
                text.append(_path);
                throw IOException(text, static_cast<uint32_t>(error));
            }
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // With flags of 0 a leading dot gets no special treatment, so "*" also matches hidden
        // names. deleteTree depends on this to empty a directory.
        if (::fnmatch(pattern.c_str(), name, 0) != 0)
            continue;
        // As File(this, name), without counting a reference to this.
        String child;
        if (_path.length > 0)
            child.append(_path).append('/');
        child.append(name);
        result->addLast(Ptr<Object>(new File(child)));
    }
    return result;
}

int File::Comparator::compare(Ptr<Object> a, Ptr<Object> b) const
{
    return Ptr<File>(a)->compareTo(Ptr<File>(b));
}

// Compares bytes as unsigned values over the shorter length, then by length, so "a" comes before
// "a/b". The result is 0 exactly when the bytes are the same, in line with equals.
int File::compareTo(Ptr<File> other) const
{
    const String& o = other->_path;
    int n = _path.length < o.length ? _path.length : o.length;
    int c = n > 0 ? std::memcmp(_path.pointer, o.pointer, static_cast<size_t>(n)) : 0;
    if (c != 0)
        return c;
    return _path.length - o.length;
}

RetPtr<File::Id> File::getId() const
{
    return Id::get(_path);
}

RetPtr<File::Id> File::Id::get(const CString& path)
{
    Ptr<Id> id(new Id());
    FileInfo::statPath(path, id->_stat, "Error obtaining id for file ");
    return id;
}

RetPtr<File::Id> File::Id::of(const struct stat& st)
{
    Ptr<Id> id(new Id());
    id->_stat = st;
    return id;
}

uint32_t File::Id::hashCode() const
{
    return static_cast<uint32_t>(_stat.st_dev) ^ static_cast<uint32_t>(_stat.st_ino);
}

// Both numbers are needed, as inodes are unique only within one device. Two hard links to a file
// are equal here even though their paths differ.
bool File::Id::equals(const Ptr<Object>& other) const
{
    const Id* id = dynamic_cast<const Id*>(other.get());
    return id && id->_stat.st_ino == _stat.st_ino && id->_stat.st_dev == _stat.st_dev;
}
