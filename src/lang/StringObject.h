// An immutable text that is an Object, so that it can be shared and kept in
// the object containers; it hashes and compares by content.
#pragma once

#include "lang/Object.h"
#include "lang/String.h"
#include "util/Comparator.h"

class StringObject : public Object {
public:
    // Orders string objects byte by byte (unsigned), a prefix first.
    class Comparator : public ::Comparator {
    public:
        // Both must be string objects: std::bad_cast otherwise.
        int compare(Ptr<Object> a, Ptr<Object> b) const override;
    };

    explicit StringObject(const StringDsc& text);
    ~StringObject() override;

    // Creates the shared empty instance; called once at start-up.
    static void initializePool();
    // A new string object holding a copy of text; the shared instance for an
    // empty text (once the pool is initialised).
    static Ptr<StringObject> New(const StringDsc& text);

    const CString& getString() const noexcept { return _text; }
    const char* c_str() const noexcept { return _text.pointer; }
    int32_t length() const noexcept { return _text.length; }

    // h = h * 5 + byte, bytes taken as signed, wrapping at 32 bits.
    uint32_t hashCode() const override;
    // Same length and bytes, when other is a string object; else identity.
    bool equals(const Ptr<Object>& other) const override;

    static StringObject* _emptyString;

private:
    CString _text;
};
