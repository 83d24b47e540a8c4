/*
 * Throws the iterator exceptions out of line, so iterator code can raise them without naming the
 * exception classes.
 */
#include "util/Iterator.h"

#include "lang/Exception.h"

namespace iterator_detail {

void removeUnsupported()
{
    throw UnsupportedOperationException("remove unsupported");
}

void noSuchElement()
{
    throw NoSuchElementException("No such element");
}

void illegalState(const char* text)
{
    throw IllegalStateException(text);
}

}  // namespace iterator_detail
