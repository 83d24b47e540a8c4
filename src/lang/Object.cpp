/*
 * Gives objects identity-based hashing and equality by default, while Integer bases both on its
 * value, so equal Integers hash alike.
 */
#include "lang/Object.h"

#include <stdint.h>

Pointee::~Pointee()
{
}

Object::~Object()
{
}

uint32_t Object::hashCode() const
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
}

bool Object::equals(const Ptr<Object>& other) const
{
    return other.get() == this;
}

uint32_t Integer::hashCode() const
{
    return static_cast<uint32_t>(_value);
}

bool Integer::equals(const Ptr<Object>& other) const
{
    const Integer* i = dynamic_cast<const Integer*>(other.get());
    // Null or another type fails the cast, so this yields false.
    if (!i)
        return other.get() == this;
    return i->_value == _value;
}
