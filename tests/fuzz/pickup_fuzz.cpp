// A plain pickup file, in blocks of every size, through the envelope header
// filter; the recipients it collects are read back as the pickup does.
#include "FuzzSupport.h"
#include "io/LineSplitter.h"
#include "lang/StringObject.h"
#include "smtp/PickupHeaderFilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Pieces pieces(data, size);
    NullLineWriter out;
    PickupHeaderFilter filter(out);
    LineSplitter splitter(filter);
    try {
        pieces.writeTo(splitter);
        filter.signalEof();
        String originator = filter.getOriginator();
        for (Ptr<ListIterator> it = filter.getRecipients(); it->hasNext();) {
            String address = static_cast<StringObject*>(it->next().get())->getString();
            originator.append(address);
        }
    } catch (const Exception& e) {
        fuzz::refused(e);
    }
    return 0;
}
