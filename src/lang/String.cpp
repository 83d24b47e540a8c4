/*
 * Implements searching and slicing over borrowed bytes, given as a pointer and a length, and an
 * owning, growable string on top of them. An owning string has either a heap block, with allocSize
 * as its capacity, or allocSize 0 and an empty literal that must not be written or freed. The
 * appending and inserting methods first call NeedMore, which may move the buffer, and only then
 * take the write pointer. A zero byte is kept behind the text in a heap block, so the capacity
 * must exceed the length.
 */
#include "lang/String.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "lang/Exception.h"

namespace {

// Byte classes of the C locale.
inline char lowerByte(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char upperByte(char c) noexcept
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool spaceByte(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool printableByte(unsigned char c) noexcept
{
    return c >= 0x20 && c < 0x7F;
}

const char hexDigits[] = "0123456789ABCDEF";

// True when the bytes [p2, p2 + n2) lie outside the buffer [p1, p1 + n1).
bool noOverlap(const char* p1, uint64_t n1, const char* p2, int32_t n2) noexcept
{
    if (n1 == 0 || n2 <= 0)
        return true;
    uintptr_t a = reinterpret_cast<uintptr_t>(p1);
    uintptr_t b = reinterpret_cast<uintptr_t>(p2);
    return b + static_cast<uintptr_t>(n2) <= a || b >= a + n1;
}

// The first position at or after from where needle starts in text. The
// candidates for its first byte are scanned with findFirst among the possible
// starts; only there is the whole needle compared with matches.
template <typename FindFirst, typename Matches>
int findNeedle(const StringDsc& text, const StringDsc& needle, int from, FindFirst findFirst, Matches matches) noexcept
{
    if (from < 0)
        from = 0;
    // An empty needle matches at from, cut back to the end of the text: in a text of 3 bytes, from
    // 9 gives 3.
    if (needle.length == 0)
        return from > text.length ? text.length : from;
    if (from >= text.length)
        return -1;
    // The number of positions where the whole needle still fits. With 10 bytes of text and a
    // needle of 3 it is 8, so only positions 0 to 7 are tried and matches cannot read past the
    // end. A needle longer than the text leaves an empty head, and the result is -1.
    int starts = text.length - needle.length + 1;
    StringDsc head(text.pointer, starts > 0 ? starts : 0);
    for (int pos = findFirst(head, needle.pointer[0], from); pos >= 0;
         pos = findFirst(head, needle.pointer[0], pos + 1)) {
        if (matches(text.pointer + pos, needle.pointer, needle.length))
            return pos;
    }
    return -1;
}

}  // namespace

// ---------------------------------------------------------------- StringDsc

bool StringDsc::startsWith(const StringDsc& prefix) const noexcept
{
    if (prefix.length > length)
        return false;
    // The length is tested first because memcmp must not be given a null pointer, even for zero
    // bytes.
    return prefix.length == 0 || memcmp(pointer, prefix.pointer, prefix.length) == 0;
}

bool StringDsc::startsWithIgnoreCase(const StringDsc& prefix) const noexcept
{
    if (prefix.length > length)
        return false;
    return strncasecmp(pointer, prefix.pointer, prefix.length) == 0;
}

bool StringDsc::endsWith(const StringDsc& suffix) const noexcept
{
    if (suffix.length > length)
        return false;
    return suffix.length == 0 ||
           memcmp(pointer + (length - suffix.length), suffix.pointer, suffix.length) == 0;
}

bool StringDsc::endsWithIgnoreCase(const StringDsc& suffix) const noexcept
{
    if (suffix.length > length)
        return false;
    return strncasecmp(pointer + (length - suffix.length), suffix.pointer, suffix.length) == 0;
}

// The argument must be a zero-terminated string and not null, since strlen reads it before
// anything is compared.
bool StringDsc::equalsIgnoreCase(const char* text) const noexcept
{
    return strlen(text) == static_cast<size_t>(length) && strncasecmp(pointer, text, length) == 0;
}

bool StringDsc::equalsIgnoreCase(const StringDsc& text) const noexcept
{
    return text.length == length && strncasecmp(pointer, text.pointer, length) == 0;
}

bool StringDsc::equals(const StringDsc& other) const noexcept
{
    return other.length == length && (length == 0 || memcmp(pointer, other.pointer, length) == 0);
}

int StringDsc::indexOf(char c, int from) const noexcept
{
    if (from < 0)
        from = 0;
    // Also covers an empty text, so memchr below gets at least one byte to scan.
    if (from >= length)
        return -1;
    const void* hit = memchr(pointer + from, c, length - from);
    return hit ? static_cast<int>(static_cast<const char*>(hit) - pointer) : -1;
}

int StringDsc::indexOf(const StringDsc& needle, int from) const noexcept
{
    return findNeedle(*this, needle, from,
                      [](const StringDsc& starts, char c, int at) { return starts.indexOf(c, at); },
                      [](const char* at, const char* n, int len) { return memcmp(at, n, len) == 0; });
}

// Scans once for each case and returns the nearer hit. Looking for 'b' in "xBb" finds the lower
// case at 2 and the upper case at 1, so the result is 1. For a byte that is no letter both scans
// give the same position.
int StringDsc::indexOfIgnoreCase(char c, int from) const noexcept
{
    int lower = indexOf(lowerByte(c), from);
    int upper = indexOf(upperByte(c), from);
    if (lower < 0)
        return upper;
    if (upper < 0)
        return lower;
    return lower < upper ? lower : upper;
}

int StringDsc::indexOfIgnoreCase(const StringDsc& needle, int from) const noexcept
{
    return findNeedle(*this, needle, from,
                      [](const StringDsc& starts, char c, int at) { return starts.indexOfIgnoreCase(c, at); },
                      [](const char* at, const char* n, int len) { return strncasecmp(at, n, len) == 0; });
}

// The result is a view into the same bytes, not a copy, so it must not outlive them. Text made of
// spaces alone moves begin up to end and gives an empty view.
StringDsc StringDsc::trim() const noexcept
{
    int begin = 0;
    int end = length;
    while (begin < end && spaceByte(pointer[begin]))
        ++begin;
    while (end > begin && spaceByte(pointer[end - 1]))
        --end;
    return StringDsc(pointer + begin, end - begin);
}

StringDsc StringDsc::substring(int begin, int end) const
{
    // With begin <= end and end <= length checked, begin is within range as well. Both may equal
    // length, which gives an empty view. As with trim, no bytes are copied.
    if (begin < 0 || begin > end || end > length)
        throw StringIndexOutOfBoundsException();
    return StringDsc(pointer + begin, end - begin);
}

char StringDsc::charAt(int index) const
{
    if (index < 0 || index >= length)
        throw StringIndexOutOfBoundsException();
    return pointer[index];
}

// ------------------------------------------------------------------- String

String::String(const StringDsc& text) : String()
{
    operator=(text);
}

String::String(const char* text) : String()
{
    operator=(StringDsc(text));
}

// The cast selects the assignment from a StringDsc, which copies the bytes, so the two strings
// never share a block. Starting from String() gives that assignment a valid empty state to work
// on.
String::String(const String& other) : String()
{
    operator=(static_cast<const StringDsc&>(other));
}

String::String(String&& other) noexcept : CString(other.pointer, other.length), allocSize(other.allocSize)
{
    // The source must lose the block here, or both destructors would free it. It stays usable as
    // an empty string.
    other.pointer = "";
    other.length = 0;
    other.allocSize = 0;
}

String::~String()
{
    release();
}

void String::release() noexcept
{
    // Capacity 0 means pointer refers to a literal, which must not reach the heap's free. The
    // reset below makes a second call harmless.
    if (allocSize != 0)
        MemoryHeap::free(wpointer());
    pointer = "";
    length = 0;
    allocSize = 0;
}

String& String::operator=(String&& other) noexcept
{
    // Without this test a self-move would free the block and then lose the text.
    if (this != &other) {
        release();
        pointer = other.pointer;
        length = other.length;
        allocSize = other.allocSize;
        other.pointer = "";
        other.length = 0;
        other.allocSize = 0;
    }
    return *this;
}

String& String::operator=(const StringDsc& text)
{
    if (text.pointer == pointer && text.length == length)
        return *this;
    if (text.length <= 0) {
        // An existing block is kept for later use and only its text is cleared. Without a block
        // the string is already empty, and its literal must not be written.
        if (allocSize != 0) {
            length = 0;
            wpointer()[0] = '\0';
        }
        return *this;
    }
    if (allocSize >= static_cast<uint64_t>(text.length) + 1) {
        // memmove, because text may be a slice of this very buffer, as in assigning a string its
        // own trim().
        memmove(wpointer(), text.pointer, text.length);
        length = text.length;
        wpointer()[length] = '\0';
        return *this;
    }
    uint64_t granted = 0;
    char* block = static_cast<char*>(MemoryHeap::allocate(static_cast<size_t>(text.length) + 1, granted));
    memcpy(block, text.pointer, text.length);
    block[text.length] = '\0';
    // The old block is freed only after the copy, and after an allocation that may throw. If it
    // does throw, the string still has its old text.
    if (allocSize != 0)
        MemoryHeap::free(wpointer());
    pointer = block;
    length = text.length;
    allocSize = granted;
    return *this;
}

// Makes room for extra more bytes and the closing zero byte, leaving text and length as they are.
// Pointers into the buffer taken before the call may dangle after it.
void String::NeedMore(int extra)
{
    if (allocSize == 0)
        OV_ASSERT(!length);
    // Computed in 64 bits so that the sum cannot wrap before it is compared with the limit. Length
    // 10 and extra 5 need 16 bytes.
    int64_t needed = static_cast<int64_t>(length) + extra + 1;
    if (needed > INT32_MAX)
        throw std::bad_alloc();
    if (needed <= 0 || static_cast<uint64_t>(needed) <= allocSize)
        return;
    // A buffer that must grow at least doubles, so that text appended piece
    // by piece is copied a bounded number of times per byte; one byte less
    // than twice the capacity is asked for, which the size classes above 1024
    // grant as exactly twice. A first buffer takes the size class of what is
    // needed.
    int64_t request = needed;
    if (allocSize != 0) {
        int64_t doubled = static_cast<int64_t>(allocSize) * 2 - 1;
        if (doubled > INT32_MAX)
            doubled = INT32_MAX;
        if (doubled > request)
            request = doubled;
    }
    uint64_t granted = 0;
    char* block = static_cast<char*>(MemoryHeap::allocate(static_cast<size_t>(request), granted));
    if (allocSize != 0) {
        // The extra byte carries the closing zero along.
        memcpy(block, pointer, static_cast<size_t>(length) + 1);
        MemoryHeap::free(wpointer());
    } else {
        block[0] = '\0';
    }
    pointer = block;
    allocSize = granted;
}

String& String::append(const StringDsc& s)
{
    if (s.length <= 0)
        return *this;
    // Checked before NeedMore, which could free the block that s points into.
    OV_ASSERT(noOverlap(pointer, allocSize, s.pointer, s.length));
    NeedMore(s.length);
    memcpy(wpointer() + length, s.pointer, s.length);
    length += s.length;
    wpointer()[length] = '\0';
    return *this;
}

String& String::append(char c)
{
    NeedMore(1);
    wpointer()[length++] = c;
    wpointer()[length] = '\0';
    return *this;
}

// Formats straight into the buffer behind the text. room is an upper bound on the characters
// written, without the closing zero, which NeedMore adds itself. A format with longer output would
// be cut off by snprintf, yet its full length would be added, which the closing assertion detects.
#define OV_STRING_APPEND_NUMBER(room, format, value)                                   \
    do {                                                                               \
        NeedMore(room);                                                                \
        int written = snprintf(wpointer() + length, static_cast<size_t>(allocSize - length), \
                               format, value);                                         \
        if (written > 0)                                                               \
            length += written;                                                         \
        OV_ASSERT(length < static_cast<int>(allocSize));                               \
    } while (0)

String& String::append(int value)
{
    // More than enough for an int, whose longest text, "-2147483648", has 11 characters. The same
    // room of 21 also covers 64-bit values, which take at most 20 characters with their sign.
    OV_STRING_APPEND_NUMBER(21, "%d", value);
    return *this;
}

String& String::append(unsigned value)
{
    OV_STRING_APPEND_NUMBER(11, "%u", value);
    return *this;
}

String& String::append(long value)
{
    OV_STRING_APPEND_NUMBER(21, "%ld", value);
    return *this;
}

String& String::append(unsigned long value)
{
    OV_STRING_APPEND_NUMBER(21, "%lu", value);
    return *this;
}

String& String::append(long long value)
{
    OV_STRING_APPEND_NUMBER(21, "%lld", value);
    return *this;
}

String& String::append(unsigned long long value)
{
    OV_STRING_APPEND_NUMBER(21, "%llu", value);
    return *this;
}

String& String::appendHex(unsigned long long value)
{
    OV_STRING_APPEND_NUMBER(16, "%llX", value);
    return *this;
}

String& String::appendZeroPaddedHex32(unsigned value)
{
    OV_STRING_APPEND_NUMBER(8, "%08X", value);
    return *this;
}

String& String::appendZeroPaddedHex64(unsigned long long value)
{
    OV_STRING_APPEND_NUMBER(16, "%016llX", value);
    return *this;
}

#undef OV_STRING_APPEND_NUMBER

// Bytes that keep accepts are copied and the others become a backslash, an x and two hex digits,
// so a line feed turns into \x0A. A backslash in the text gets no special treatment unless keep
// refuses it.
String& String::appendHexEscaped(const StringDsc& text, bool (*keep)(unsigned char))
{
    for (int i = 0; i < text.length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (keep(c))
            append(static_cast<char>(c));
        else
            append(SSTR("\\x")).appendHexByte(c);
    }
    return *this;
}

String& String::appendControlsEscaped(const StringDsc& text)
{
    // Tabs and bytes from 0x80 up pass unchanged, so multi-byte text stays readable. Other bytes
    // below 0x20, and 0x7F, are escaped.
    return appendHexEscaped(text, [](unsigned char c) { return (c >= 0x20 || c == '\t') && c != 0x7F; });
}

String String::controlsEscaped(const StringDsc& text)
{
    String out;
    return out.appendControlsEscaped(text);
}

String& String::appendQuoted(const StringDsc& text)
{
    append('"');
    for (int i = 0; i < text.length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Quotes and backslashes are escaped so that the closing quote stays recognizable. Unlike
        // appendControlsEscaped, this also turns tabs and bytes above 0x7E into hex, leaving pure
        // ASCII.
        if (c == '"' || c == '\\')
            append('\\').append(static_cast<char>(c));
        else if (c < 0x20 || c > 0x7E)
            append(SSTR("\\x")).appendHexByte(c);
        else
            append(static_cast<char>(c));
    }
    return append('"');
}

String& String::appendHexByte(unsigned char value)
{
    NeedMore(2);
    char* p = wpointer() + length;
    // The high four bits come first: 0x3F gives '3' and then 'F'.
    p[0] = hexDigits[value >> 4];
    p[1] = hexDigits[value & 0x0F];
    p[2] = '\0';
    length += 2;
    return *this;
}

String& String::appendPadded(const StringDsc& s, int width, char fill)
{
    // Checked before padding: the padding may move the buffer under s.
    OV_ASSERT(noOverlap(pointer, allocSize, s.pointer, s.length));
    // Widened before negation, since the lowest int has no positive counterpart in 32 bits. A
    // negative width puts the fill behind the text, a positive one in front: "7" with fill '0'
    // gives "007" for 3 and "700" for -3.
    int64_t w = width < 0 ? -static_cast<int64_t>(width) : width;
    if (s.length >= w)
        return append(s);
    int padding = static_cast<int>(w - s.length);
    if (width < 0) {
        append(s);
        Pad(padding, fill, length);
    } else {
        Pad(padding, fill, length);
        append(s);
    }
    return *this;
}

String& String::Pad(int count, char fill, int position)
{
    if (count <= 0)
        return *this;
    if (position < 0)
        position = 0;
    if (position > length)
        position = length;
    NeedMore(count);
    char* p = wpointer();
    // Shifts the tail together with its closing zero, hence the extra byte. Padding "ab" with two
    // '-' at position 1 moves "b" to index 3 and gives "a--b".
    memmove(p + position + count, p + position, static_cast<size_t>(length - position) + 1);
    memset(p + position, fill, count);
    length += count;
    return *this;
}

String& String::Insert(const StringDsc& text, int position)
{
    if (text.length <= 0)
        return *this;
    // Opening the gap would shift or move the source bytes before they are copied. Unlike Replace,
    // which makes a copy in this case, Insert refuses.
    if (!noOverlap(pointer, allocSize, text.pointer, text.length))
        throw IllegalArgumentException(SSTR("inserting string into itself"));
    if (position < 0)
        position = 0;
    if (position > length)
        position = length;
    NeedMore(text.length);
    char* p = wpointer();
    memmove(p + position + text.length, p + position, static_cast<size_t>(length - position) + 1);
    memcpy(p + position, text.pointer, text.length);
    length += text.length;
    return *this;
}

void String::Delete(int count, int position)
{
    if (position < 0)
        position = 0;
    // An empty string leaves here too, so the write below always goes to an owned block.
    if (count <= 0 || position >= length)
        return;
    char* p = wpointer();
    // The sum is made in 64 bits, so a huge count simply means everything from position on.
    // Otherwise the tail closes the gap: deleting 2 at position 1 from "abcdef" moves 3 bytes and
    // leaves "adef".
    if (static_cast<int64_t>(position) + count >= length) {
        length = position;
    } else {
        memmove(p + position, p + position + count, static_cast<size_t>(length - position - count));
        length -= count;
    }
    p[length] = '\0';
}

String& String::Replace(int count, int position, const StringDsc& text)
{
    if (position < 0)
        position = 0;
    // A position at the end changes nothing, so this method cannot be used to append.
    if (position >= length || count <= 0)
        return *this;
    if (!noOverlap(pointer, allocSize, text.pointer, text.length)) {
        String copy(text);  // the buffer may move or shift below
        // The copy has its own block, so the second call passes the overlap test and goes no
        // deeper.
        return Replace(count, position, copy);
    }
    int removed = (static_cast<int64_t>(position) + count > length) ? length - position : count;
    if (text.length > removed)
        NeedMore(text.length - removed);
    char* p = wpointer();
    int tail = length - position - removed;
    // The tail moves before the new text is written, which could otherwise overwrite it. Replacing
    // 2 bytes at position 1 of "hello" with "XYZ" moves "lo" and its zero from index 3 to 4,
    // giving "hXYZlo". An empty text just closes the gap.
    memmove(p + position + text.length, p + position + removed, static_cast<size_t>(tail) + 1);
    if (text.length > 0)
        memcpy(p + position, text.pointer, text.length);
    length += text.length - removed;
    return *this;
}

// Sets the length within the present capacity and never allocates; a string without a block stays
// empty whatever length is asked for. When lengthening, the added bytes are whatever the buffer
// holds, so the caller must have filled them.
void String::SetLength(int newLength)
{
    if (newLength < 0)
        throw IllegalArgumentException(SSTR("negative string length"));
    if (allocSize == 0)
        return;
    OV_ASSERT(static_cast<unsigned>(newLength) < allocSize);
    length = newLength;
    wpointer()[length] = '\0';
}

String String::toLowerCase() const
{
    String result(*this);
    char* p = result.wpointer();
    for (int i = 0; i < result.length; ++i)
        p[i] = lowerByte(p[i]);
    return result;
}

String String::ucfirst() const
{
    // Works on a copy, which has no block of its own when empty; the length test keeps the write
    // off the literal.
    String result(*this);
    if (result.length > 0)
        result.wpointer()[0] = upperByte(result.pointer[0]);
    return result;
}

String String::dumpMemory(const void* block, int size)
{
    String result;
    if (size <= 0)
        return result;
    const unsigned char* bytes = static_cast<const unsigned char*>(block);
    // Each row shows 16 bytes in hex, a space and the same bytes as text. Missing bytes of the
    // last row are filled with two blanks each, which keeps the text column aligned: for size 20
    // the second row has 4 bytes and 24 blanks.
    for (int row = 0; row < size; row += 16) {
        int count = size - row < 16 ? size - row : 16;
        for (int i = 0; i < 16; ++i) {
            if (i < count)
                result.appendHexByte(bytes[row + i]);
            else
                result.append(SSTR("  "));
        }
        result.append(' ');
        for (int i = 0; i < count; ++i) {
            unsigned char c = bytes[row + i];
            result.append(printableByte(c) ? static_cast<char>(c) : '.');
        }
        result.append('\n');
    }
    return result;
}
