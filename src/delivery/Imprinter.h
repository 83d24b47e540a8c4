// The stream through which one recipient's copy of a message goes to an
// outside imprinting or signing service, and the results it hands back.
#pragma once

#include "io/OutputStream.h"
#include "lang/String.h"
#include "util/StringMap.h"

class Imprinter : public OutputStream {
public:
    enum Type { ImprintingService = 0, SigningService = 1 };

    virtual int getType() const = 0;
    // Given before the content.
    virtual void setRecipient(const CString& address) = 0;
    // After the content: the address to deliver to, the header names to
    // remove and the header lines to add (each ending CR LF). The first of
    // them may finish the work with the outside service.
    virtual String getRecipient() = 0;
    virtual Ptr<StringSet const> getHeadersToRemove() = 0;
    virtual String getHeadersToAdd() = 0;
};
