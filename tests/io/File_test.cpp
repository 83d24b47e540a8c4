/*
 * Checks File, first as a path value and then against a real directory, together with File::Id,
 * FileInfo and DirIterator. The path tests need no files: they pin how paths are normalised,
 * split, joined, hashed and compared. The FileSystemTest cases create entries in a temporary
 * directory and compare the results with stat and with exact error messages. Failures carry the
 * errno as status, and a missing file must stay distinct from other errors such as ENOTDIR.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TempDir.h"
#include "io/DirIterator.h"
#include "io/File.h"
#include "io/FileHandle.h"
#include "io/FileInfo.h"
#include "lang/Exception.h"
#include "lib/status.h"
#include "util/Iterator.h"

namespace {

Ptr<File> file(const std::string& path)
{
    return Ptr<File>(new File(StringDsc(path.c_str(), static_cast<int>(path.size()))));
}

std::vector<std::string> names(const Ptr<LinkedList>& list)
{
    std::vector<std::string> result;
    Ptr<ListIterator> it = list->iterator();
    while (it->hasNext()) {
        Ptr<File> f(it->next());
        result.push_back(str(f->getName()));
    }
    // Directory order is not specified, so the names are sorted by byte value. Expected lists must
    // follow that order: '*' before '.', then digits, then lower-case letters.
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace

TEST(FileNormalizeTest, Table)
{
    // Empty parts, "." parts and a trailing slash are dropped. An absolute path cannot climb above
    // the root, so "/../a" gives "/a", while a relative one keeps its leading "..". A path reduced
    // to nothing becomes "" as in "a/..", but a lone "." stays ".".
    const std::pair<const char*, const char*> cases[] = {
        {"a//b/", "a/b"},   {"./a", "a"},         {".", "."},           {"a/./b", "a/b"},
        {"a/../b", "b"},    {"a/..", ""},         {"../a", "../a"},     {"a/b/../..", "a/.."},
        {"/../a", "/a"},    {"/a/..", "/"},       {"/a/b/../../c", "/a/c"}, {"/.", "/."},
        {"//", "/"},        {"", ""},             {"/", "/"},           {"a/.", "a"},
        {"../..", "../.."}, {"/var//spool/", "/var/spool"}, {"a/b/c/..", "a/b"}, {"..", ".."},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(str(File::normalize(in)), out) << in;
}

TEST(FileTest, NamesAndParents)
{
    struct Case {
        const char* path;
        const char* normalized;
        const char* name;
        const char* parent;   // null: no parent
        bool absolute;
    };
    // The root has an empty name and no parent, while "/a" has the parent "/". A single relative
    // name such as "x" has no parent at all, not ".".
    const Case cases[] = {
        {"", "", "", nullptr, false},
        {"/", "/", "", nullptr, true},
        {"/var//spool/", "/var/spool", "spool", "/var", true},
        {"/a", "/a", "a", "/", true},
        {"a/b", "a/b", "b", "a", false},
        {"x", "x", "x", nullptr, false},
    };
    for (const Case& c : cases) {
        Ptr<File> f = file(c.path);
        EXPECT_EQ(str(f->getPath()), c.normalized);
        EXPECT_EQ(str(f->getName()), c.name);
        EXPECT_EQ(f->isAbsolute(), c.absolute);
        Ptr<File> parent(f->getParentFile());
        if (c.parent) {
            // ASSERT stops the test here, because the next line dereferences the parent.
            ASSERT_TRUE(parent) << c.path;
            EXPECT_EQ(str(parent->getPath()), c.parent);
        } else {
            EXPECT_FALSE(parent) << c.path;
        }
    }
    EXPECT_EQ(str(File::separator), "/");
    EXPECT_EQ(File::separatorChar, '/');
}

TEST(FileTest, Extensions)
{
    // The split is at the last dot of the name, and the dot goes with the extension. Dots in
    // directories do not count, as "/d.x/file" shows. ".profile" is all extension, and "name." has
    // the extension ".".
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"a.tar.gz", ".gz", "a.tar"},
        {".profile", ".profile", ""},
        {"README", "", "README"},
        {"/d.x/file", "", "file"},
        {"dir/name.", ".", "name"},
    };
    for (const auto& [path, ext, base] : cases) {
        Ptr<File> f = file(path);
        EXPECT_EQ(str(f->getExtension()), ext) << path;
        EXPECT_EQ(str(f->getNameWithoutExtension()), base) << path;
    }
}

TEST(FileTest, ChildOfParent)
{
    Ptr<File const> empty(new File(""));
    // An empty parent adds no separator. Joining with a plain slash would give "/x", an absolute
    // path.
    EXPECT_EQ(str(File(empty, "x").getPath()), "x");
    EXPECT_EQ(str(File(Ptr<File const>(new File("/d")), "x").getPath()), "/d/x");
    // The child's leading slash does not make it absolute: it stays below the parent. With a null
    // parent, as in the next line, the slash keeps its meaning.
    EXPECT_EQ(str(File(Ptr<File const>(new File("d")), "/x").getPath()), "d/x");
    EXPECT_EQ(str(File(nullptr, "/x/").getPath()), "/x");
    // Joining comes before normalising, so "d/e/../x" becomes "d/x".
    EXPECT_EQ(str(File(Ptr<File const>(new File("d/e")), "../x").getPath()), "d/x");
}

TEST(FileTest, HashEqualsCompareAndWildcards)
{
    Ptr<File> upper = file("A"), lower = file("a"), ab = file("ab");
    // The hash folds case but equals does not. That keeps the rule that equal files have equal
    // hashes, at the price of a collision between "A" and "a".
    EXPECT_EQ(upper->hashCode(), lower->hashCode());
    EXPECT_FALSE(upper->equals(Ptr<Object>(lower)));
    EXPECT_TRUE(lower->equals(Ptr<Object>(file("a/"))));
    // An object of another class is simply unequal; equals must not throw for it.
    EXPECT_FALSE(lower->equals(Ptr<Object>(new Integer(1))));
    EXPECT_LT(lower->compareTo(ab), 0);
    EXPECT_GT(ab->compareTo(lower), 0);
    EXPECT_LT(upper->compareTo(lower), 0);
    EXPECT_EQ(lower->compareTo(file("a")), 0);
    // 0xE9 is 233 and 'z' is 122. As signed bytes the first would be -23 and sort before 'z'.
    EXPECT_GT(file("\xe9")->compareTo(file("z")), 0);   // bytes compare unsigned

    // h = h * 5 + tolower(byte) over signed bytes.
    EXPECT_EQ(file("aB")->hashCode(), uint32_t('a') * 5 + 'b');
    // As a signed byte 0xFF is -1, which wraps to 0xFFFFFFFF in the unsigned hash. Unsigned bytes
    // would give 255.
    EXPECT_EQ(file("\xff")->hashCode(), 0xFFFFFFFFu);
    EXPECT_EQ(file("")->hashCode(), 0u);

    EXPECT_TRUE(file("/x/*.csv")->isWildcard());
    EXPECT_TRUE(file("a?")->isWildcard());
    EXPECT_TRUE(file("[ab]")->isWildcard());
    EXPECT_FALSE(file("/plain/path")->isWildcard());
}

class FileSystemTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(FileSystemTest, QueriesCreateAndDelete)
{
    Ptr<File> f = file(dir / "new");
    EXPECT_FALSE(f->exists());
    EXPECT_FALSE(f->isFile());
    f->delet();   // missing: nothing happens
    EXPECT_TRUE(f->createNewFile(nullptr));
    // An existing file gives false and no exception, unlike mkdir below, which throws for an
    // existing directory.
    EXPECT_FALSE(f->createNewFile(nullptr));
    EXPECT_TRUE(f->exists());
    EXPECT_TRUE(f->isFile());
    EXPECT_FALSE(f->isDirectory());
    Ptr<File> d = file(dir / "sub");
    d->mkdir(nullptr);
    EXPECT_TRUE(d->isDirectory());
    EXPECT_FALSE(d->isFile());
    try {
        d->mkdir(nullptr);
        FAIL();
    } catch (const IOException& e) {
        // 17 is EEXIST on Linux.
        EXPECT_EQ(e.getStatus(), 17u);
    }
    try {
        // Here the parent directory is missing, not the file alone, and this is reported as a
        // missing file too.
        file(dir / "none/x")->createNewFile(nullptr);
        FAIL();
    } catch (const FileNotFoundException& e) {
        // The / operator binds tighter than +, so the path is built before it joins the message.
        EXPECT_EQ(str(e.getMessage()), "Error opening " + dir / "none/x");
    }
    f->delet();
    // delet removes an empty directory as well as a file.
    d->delet();
    EXPECT_FALSE(f->exists());
    EXPECT_FALSE(d->exists());
}

TEST_F(FileSystemTest, ListFilesMatchesWithFnmatch)
{
    // The names test one rule each: ".y.csv" that a star matches a leading dot, "*lit" that a star
    // in a name can be matched literally, and "a1" and "b2" the bracket ranges.
    for (const char* n : {"x.csv", ".y.csv", "z.txt", "a1", "b2", "*lit"})
        TempDir::writeFile(dir / n, "");
    // The extra slash must not show up in the results: the path of a listed file is compared with
    // a single-slash path below.
    Ptr<File> d = file(dir.path() + "/");
    EXPECT_EQ(names(d->listFiles("*.csv")), (std::vector<std::string>{".y.csv", "x.csv"}));
    // Without a pattern, names with a leading dot are listed too, but "." and ".." are not.
    EXPECT_EQ(names(d->listFiles()), (std::vector<std::string>{"*lit", ".y.csv", "a1", "b2", "x.csv", "z.txt"}));
    // The pattern wants exactly two characters, the first not an a. That rules out "a1" and the
    // longer names and leaves "b2".
    EXPECT_EQ(names(d->listFiles("[!a]?")), (std::vector<std::string>{"b2"}));
    EXPECT_EQ(names(d->listFiles("[a-b]?")), (std::vector<std::string>{"a1", "b2"}));
    // The C++ literal stands for the pattern \*lit, where the backslash takes the star's special
    // meaning away.
    EXPECT_EQ(names(d->listFiles("\\*lit")), (std::vector<std::string>{"*lit"}));
    // No match gives an empty list, not a null pointer: names() calls iterator() on it.
    EXPECT_EQ(names(d->listFiles("nothing")), std::vector<std::string>{});

    Ptr<LinkedList> list(d->listFiles("x.csv"));
    Ptr<File> x(list->getFirst());
    EXPECT_EQ(str(x->getPath()), dir / "x.csv");

    std::string missing = dir / "missing";
    try {
        file(missing)->listFiles();
        FAIL();
    } catch (const FileNotFoundException& e) {
        EXPECT_EQ(e.getStatus(), 2u);
        EXPECT_EQ(str(e.getMessage()), "Error listing files in " + missing);
    }
    try {
        file(dir / "a1")->listFiles();
        // This handler comes first, so that a FileNotFoundException cannot pass as the plain
        // IOException expected below.
        FAIL();
    } catch (const FileNotFoundException&) {
        FAIL() << "not a directory is no missing file";
    } catch (const IOException& e) {
        EXPECT_EQ(e.getStatus(), uint32_t(ENOTDIR));
        EXPECT_EQ(str(e.getMessage()), "Error listing files in " + dir / "a1");
    }
}

TEST_F(FileSystemTest, DeleteTreeRemovesLinksWithoutFollowing)
{
    // keep lies outside the tree and is reachable from it only through a link, so losing
    // "precious" would mean that deleteTree followed the link.
    std::string keep = dir / "keep";
    ASSERT_EQ(::mkdir(keep.c_str(), 0700), 0);
    TempDir::writeFile(keep + "/precious", "p");
    std::string tree = dir / "tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0700), 0);
    TempDir::writeFile(tree + "/sub/f", "f");
    TempDir::writeFile(tree + "/g", "g");
    ASSERT_EQ(::symlink(keep.c_str(), (tree + "/link").c_str()), 0);
    // stat fails on a dangling link, so the entry has to be examined without following it. If it
    // were left behind, the directory around it could not be removed.
    ASSERT_EQ(::symlink((dir / "dangling").c_str(), (tree + "/dead").c_str()), 0);

    file(tree)->deleteTree();
    EXPECT_FALSE(TempDir::exists(tree));
    EXPECT_EQ(TempDir::readFile(keep + "/precious"), "p");

    // A link to a directory given directly is removed, not followed.
    std::string top = dir / "toplink";
    ASSERT_EQ(::symlink(keep.c_str(), top.c_str()), 0);
    file(top)->deleteTree();
    struct stat st;
    // lstat looks at the link itself. A call that follows links would report on keep, which still
    // exists.
    EXPECT_NE(::lstat(top.c_str(), &st), 0);
    EXPECT_TRUE(TempDir::exists(keep + "/precious"));
    // A plain file and a missing path.
    file(keep + "/precious")->deleteTree();
    EXPECT_FALSE(TempDir::exists(keep + "/precious"));
    file(dir / "none")->deleteTree();
}

TEST_F(FileSystemTest, IdsAndInfo)
{
    std::string a = dir / "a";
    std::string b = dir / "b";
    TempDir::writeFile(a, "12345");
    TempDir::writeFile(b, "");
    // A hard link is a second name for the same inode, so both names must yield equal ids and
    // equal hashes.
    ASSERT_EQ(::link(a.c_str(), (dir / "hard").c_str()), 0);

    Ptr<File::Id> ida(file(a)->getId());
    Ptr<File::Id> idHard(File::Id::get(cs(dir / "hard")));
    Ptr<File::Id> idb(File::Id::get(cs(b)));
    EXPECT_TRUE(ida->equals(Ptr<Object>(idHard)));
    EXPECT_EQ(ida->hashCode(), idHard->hashCode());
    EXPECT_FALSE(ida->equals(Ptr<Object>(idb)));
    // An id is not equal to the File it was taken from, as the classes differ.
    EXPECT_FALSE(ida->equals(Ptr<Object>(file(a))));
    try {
        File::Id::get(cs(dir / "none"));
        FAIL();
    } catch (const FileNotFoundException& e) {
        EXPECT_EQ(e.getStatus(), 2u);
        EXPECT_EQ(str(e.getMessage()), "Error obtaining id for file " + dir / "none");
    }

    FileInfo info = FileInfo::getByName(cs(a));
    EXPECT_EQ(info.getEof(), 5);
    EXPECT_FALSE(info.isDirectory());
    EXPECT_EQ(info.getOwnerUid(), ::geteuid());
    struct stat st;
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    // st_mtime holds whole seconds and the comparison must give 0, so the reported time carries no
    // fraction of a second.
    EXPECT_EQ(info.getLastModificationTime().compareTo(BinaryTime::fromTimet(st.st_mtime)), 0);
    EXPECT_TRUE(info.isSameFileAs(FileInfo::getByName(cs(dir / "hard"))));
    EXPECT_FALSE(info.isSameFileAs(FileInfo::getByName(cs(b))));
    EXPECT_TRUE(info.inSameFileSystemAs(FileInfo::getByName(cs(b))));
    EXPECT_TRUE(FileInfo::getByName(cs(dir.path())).isDirectory());
    try {
        FileInfo::getByName(cs(dir / "none"));
        FAIL();
    } catch (const FileNotFoundException& e) {
        EXPECT_EQ(str(e.getMessage()), "Error obtaining information on file " + dir / "none");
    }
    // Other errors are plain IOExceptions with the error number.
    const std::string underFile = a + "/x";
    // The first pass asks FileInfo and the second File::Id. Both must treat the error alike and
    // differ only in the start of the message.
    for (int byId = 0; byId < 2; byId++) {
        try {
            if (byId)
                File::Id::get(cs(underFile));
            else
                FileInfo::getByName(cs(underFile));
            FAIL();
        } catch (const FileNotFoundException&) {
            ADD_FAILURE() << "ENOTDIR reported as a missing file";
        } catch (const IOException& e) {
            EXPECT_EQ(e.getStatus(), uint32_t(ENOTDIR));
            EXPECT_EQ(str(e.getMessage()),
                      (byId ? "Error obtaining id for file " : "Error obtaining information on file ") + underFile);
        }
    }
    try {
        // A query by descriptor has no path to name, so the message ends without one.
        FileInfo::getByHandle(-1);
        FAIL();
    } catch (const IOException& e) {
        EXPECT_EQ(e.getStatus(), uint32_t(EBADF));
        EXPECT_EQ(str(e.getMessage()), "Error obtaining file information");
    }
    FileHandle h;
    h.open(cs(a), 0, nullptr);
    // The information taken from the open descriptor must identify the same file as the lookup by
    // name above.
    EXPECT_TRUE(h.getFileInfo().isSameFileAs(info));
}

TEST_F(FileSystemTest, InfoIsDirectoryOnlyForDirectories)
{
    std::string sock = dir / "s";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    // Binding a Unix socket creates an entry of type socket at that path, and closing the
    // descriptor later does not remove it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    // File types are values, not single bits: a socket is 0140000 and a directory 0040000, so the
    // directory bit is set in both. Testing that bit alone would call the socket a directory; the
    // whole type field has to be compared.
    EXPECT_FALSE(FileInfo::getByName(cs(sock)).isDirectory());
    ::close(fd);
    if (TempDir::exists("/dev/null")) {
        EXPECT_FALSE(FileInfo::getByName("/dev/null").isDirectory());
    }
    // exists() is true for an entry of any type, so isFile() and isDirectory() can both be false
    // for something that is there.
    EXPECT_FALSE(file(sock)->isFile());
    EXPECT_FALSE(file(sock)->isDirectory());
    EXPECT_TRUE(file(sock)->exists());
}

TEST_F(FileSystemTest, DirIteratorWalksADirectory)
{
    TempDir::writeFile(dir / "f1", "abc");
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
    DirIterator it;
    ASSERT_TRUE(it.Open(cs(dir.path() + "/")));
    // The trailing slash is dropped from the stored path. The root further down keeps its only
    // slash.
    EXPECT_EQ(str(it._path), dir.path());
    std::vector<std::string> seen;
    while (it.FindFile()) {
        std::string name = it._name;
        seen.push_back(name);
        if (name == "f1") {
            EXPECT_TRUE(it.IsRegular());
            EXPECT_EQ(it.getFileSize(), 3);
            struct stat st;
            ASSERT_EQ(::stat((dir / "f1").c_str(), &st), 0);
            EXPECT_EQ(it.getFileModificationTime().compareTo(BinaryTime::fromTimet(st.st_mtime)), 0);
        } else if (name == "d") {
            EXPECT_FALSE(it.IsRegular());
        }
    }
    // FindFile also returns false at the normal end, and this status is what marks it as such.
    // Asking once more stays false.
    EXPECT_EQ(it._status, StatusDirNoMoreFiles);
    EXPECT_FALSE(it.FindFile());
    it.Close();
    std::sort(seen.begin(), seen.end());
    // Unlike listFiles, the iterator does report "." and "..", so callers have to skip them.
    EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "d", "f1"}));

    // Reusable after Close; a misuse is caught.
    ASSERT_TRUE(it.Open("/"));
    EXPECT_EQ(str(it._path), "/");
    EXPECT_THROW(it.Open("/"), AssertionError);
    it.Close();
    EXPECT_THROW(it.Close(), AssertionError);

    // Open reports a failure through its result and leaves the errno in _status, whereas opening
    // twice or closing twice throws.
    EXPECT_FALSE(it.Open(cs(dir / "missing")));
    EXPECT_EQ(it._status, 2u);
    EXPECT_FALSE(it.Open(cs(dir / "f1")));
    EXPECT_EQ(it._status, uint32_t(ENOTDIR));
    ASSERT_TRUE(it.Open(cs(dir.path())));   // a failed Open leaves it closed
}

TEST_F(FileSystemTest, DirIteratorEntryVanished)
{
    TempDir::writeFile(dir / "gone", "x");
    DirIterator it;
    ASSERT_TRUE(it.Open(cs(dir.path())));
    bool found = false;
    // Once the name is found, the short circuit keeps FindFile from running again, so the iterator
    // still stands on "gone".
    while (!found && it.FindFile())
        found = std::string(it._name) == "gone";
    ASSERT_TRUE(found);
    ::unlink((dir / "gone").c_str());
    // FindFile does not fetch everything about the entry. IsRegular looks the file up when asked,
    // and the file has been removed since.
    EXPECT_THROW(it.IsRegular(), IOException);
    try {
        it.getFileSize();
        FAIL();
    } catch (const SecurityException&) {
        FAIL();
    } catch (const RuntimeException& e) {
        // getFileSize fails with a RuntimeException where IsRegular gives an IOException. Its text
        // has the full path and spells the status as ENOENT, not as 2.
        EXPECT_EQ(str(e.getMessage()), "Unable to get file information for " + dir / "gone" + ", status = ENOENT");
    }
}
