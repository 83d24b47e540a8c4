/*
 * Keeps a private NUL-terminated copy of a text inside a reference-counted object and bases hash,
 * equality and order on its bytes. New hands out one shared object for empty texts once
 * initializePool has run, and otherwise builds a fresh copy, which the destructor frees.
 */
#include "lang/StringObject.h"

#include <cstring>

#include "lang/MemoryHeap.h"

StringObject* StringObject::_emptyString = nullptr;

StringObject::StringObject(const StringDsc& text)
{
    char* copy = static_cast<char*>(MemoryHeap::allocate(static_cast<size_t>(text.length) + 1));
    if (text.length > 0)
        memcpy(copy, text.pointer, static_cast<size_t>(text.length));
    copy[text.length] = '\0';
    _text = CString(copy, text.length);
}

StringObject::~StringObject()
{
    MemoryHeap::free(const_cast<char*>(_text.pointer));
}

void StringObject::initializePool()
{
    if (_emptyString)
        return;
    StringObject* empty = new StringObject(StringDsc());
    // Held for the life of the process.
    empty->incReference();
    // _emptyString is a bare pointer and holds no reference itself; without the one taken above,
    // the last Ptr to go would destroy the shared object.
    _emptyString = empty;
}

Ptr<StringObject> StringObject::New(const StringDsc& text)
{
    if (text.length == 0 && _emptyString)
        return Ptr<StringObject>(_emptyString);
    return Ptr<StringObject>(new StringObject(text));
}

uint32_t StringObject::hashCode() const
{
    // "ab" gives 97 * 5 + 98 = 583; a byte 0xFF adds -1.
    uint32_t h = 0;
    for (int32_t i = 0; i < _text.length; i++)
        h = h * 5 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(_text.pointer[i])));
    return h;
}

bool StringObject::equals(const Ptr<Object>& other) const
{
    const StringObject* s = dynamic_cast<const StringObject*>(other.get());
    // A null other also ends here and is unequal.
    if (!s)
        return other.get() == this;
    return s->_text.length == _text.length &&
           memcmp(s->_text.pointer, _text.pointer, static_cast<size_t>(_text.length)) == 0;
}

int StringObject::Comparator::compare(Ptr<Object> a, Ptr<Object> b) const
{
    Ptr<StringObject> sa(a);
    Ptr<StringObject> sb(b);
    const CString& ta = sa->_text;
    const CString& tb = sb->_text;
    int32_t n = ta.length < tb.length ? ta.length : tb.length;
    const unsigned char* pa = reinterpret_cast<const unsigned char*>(ta.pointer);
    const unsigned char* pb = reinterpret_cast<const unsigned char*>(tb.pointer);
    for (int32_t i = 0; i < n; i++) {
        if (pa[i] != pb[i])
            return pa[i] < pb[i] ? -1 : 1;
    }
    // Equal up to the shorter length, so "ab" against "abc" gives -1.
    return ta.length - tb.length;
}
