// Text values: StringDsc describes bytes it does not own, CString adds the
// promise of a NUL behind them, and String owns a growable buffer from
// MemoryHeap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lang/MemoryHeap.h"

// A pointer and a length; never frees anything.
class StringDsc {
public:
    const char* pointer;
    int32_t length;

    constexpr StringDsc() noexcept : pointer(""), length(0) {}
    constexpr StringDsc(const char* p, int32_t len) noexcept : pointer(p), length(len) {}
    // Measures a C text with strlen.
    StringDsc(const char* text) noexcept  // NOLINT: implicit by design
        : pointer(text), length(static_cast<int32_t>(strlen(text))) {}

    bool isEmpty() const noexcept { return length == 0; }

    bool startsWith(const StringDsc& prefix) const noexcept;
    bool startsWithIgnoreCase(const StringDsc& prefix) const noexcept;
    bool endsWith(const StringDsc& suffix) const noexcept;
    bool endsWithIgnoreCase(const StringDsc& suffix) const noexcept;
    bool equalsIgnoreCase(const char* text) const noexcept;
    bool equalsIgnoreCase(const StringDsc& text) const noexcept;
    bool equals(const StringDsc& other) const noexcept;

    // Positions are byte indexes; -1 means not found. A negative from counts
    // as 0.
    int indexOf(char c, int from = 0) const noexcept;
    int indexOf(const StringDsc& needle, int from = 0) const noexcept;
    int indexOfIgnoreCase(char c, int from = 0) const noexcept;
    int indexOfIgnoreCase(const StringDsc& needle, int from = 0) const noexcept;

    // Sub-descriptors sharing these bytes.
    StringDsc trim() const noexcept;
    StringDsc substring(int begin, int end) const;  // StringIndexOutOfBoundsException
    StringDsc substring(int begin) const { return substring(begin, length); }

    char charAt(int index) const;  // StringIndexOutOfBoundsException
    // Unchecked access.
    char operator[](int index) const noexcept { return pointer[index]; }
};

inline bool operator==(const StringDsc& a, const StringDsc& b) noexcept { return a.equals(b); }

// A descriptor whose byte at position length is a NUL.
class CString : public StringDsc {
public:
    constexpr CString() noexcept : StringDsc() {}
    constexpr CString(const char* p, int32_t len) noexcept : StringDsc(p, len) {}
    CString(const char* text) noexcept : StringDsc(text) {}  // NOLINT: implicit by design

    const char* c_str() const noexcept { return pointer; }
};

// A literal as a descriptor; its length is taken at compile time.
#define SSTR(literal) (::CString(literal, static_cast<int32_t>(sizeof(literal) - 1)))

// A CString owning its buffer. allocSize is the capacity granted by
// MemoryHeap; 0 means the empty state (shared static empty text, nothing
// owned).
class String : public CString {
public:
    uint64_t allocSize;

    OV_HEAP_ALLOCATED

    constexpr String() noexcept : CString(), allocSize(0) {}
    String(const StringDsc& text);  // NOLINT: implicit by design
    String(const char* text);       // NOLINT: implicit by design
    String(const String& other);
    String(String&& other) noexcept;
    ~String();

    String& operator=(const StringDsc& text);
    String& operator=(const String& text) { return operator=(static_cast<const StringDsc&>(text)); }
    String& operator=(const char* text) { return operator=(StringDsc(text)); }
    String& operator=(String&& other) noexcept;

    char* wpointer() noexcept { return const_cast<char*>(pointer); }

    String& append(const StringDsc& text);
    String& append(const char* text) { return append(StringDsc(text)); }
    String& append(char c);
    String& append(int value);
    String& append(unsigned value);
    String& append(long value);
    String& append(unsigned long value);
    String& append(long long value);
    String& append(unsigned long long value);

    String& appendHex(unsigned long long value);
    String& appendZeroPaddedHex32(unsigned value);
    String& appendZeroPaddedHex64(unsigned long long value);
    String& appendHexByte(unsigned char value);
    // Appends text with every byte for which keep is false written "\xHH".
    String& appendHexEscaped(const StringDsc& text, bool (*keep)(unsigned char));
    // Appends text from outside as a reply or command line carries it:
    // every control byte but the tab, and DEL, written \xHH, so that it
    // cannot end or split a line.
    String& appendControlsEscaped(const StringDsc& text);
    // The same, as a new string.
    static String controlsEscaped(const StringDsc& text);
    // Appends text from outside between double quotes that it cannot
    // close: '"' and '\' written \" and \\, every byte outside 0x20..0x7E
    // written \xHH.
    String& appendQuoted(const StringDsc& text);
    // Negative width: left-justified; positive: right-justified.
    String& appendPadded(const StringDsc& text, int width, char fill = ' ');

    String& Pad(int count, char fill, int position);
    String& Insert(const StringDsc& text, int position);
    void Delete(int count, int position);
    String& Replace(int count, int position, const StringDsc& text);

    void SetLength(int newLength);
    // Room for extra more bytes; a buffer that must grow at least doubles.
    void NeedMore(int extra);

    String toLowerCase() const;
    String ucfirst() const;

    static String dumpMemory(const void* block, int size);

private:
    void release() noexcept;
};
