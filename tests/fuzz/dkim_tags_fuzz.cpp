// The tag=value lists of signature fields and key records, and the
// colon-separated lists and key names inside their values.
#include "FuzzSupport.h"
#include "dk/TagParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    StringDsc input = fuzz::text(data, size);
    TagParser tags(input);
    TagParser::Tag tag;
    try {
        for (int n = 0; tags.scanNextTag(tag); ++n) {
            if (n > input.length)
                std::abort();  // no progress
            if (tag.valueStart < 0 || tag.valueStart > tag.valueEnd || tag.valueEnd > input.length)
                std::abort();
            TagParser::deleteFws(tag.value);
            TagParser::isValidKeyName(tag.value);
            try {
                TagParser::anyColonSep(tag.value, [](const String& item) { return item.equals("dns/txt"); });
            } catch (const Exception& e) {
                fuzz::refused(e);
            }
        }
    } catch (const Exception& e) {
        fuzz::refused(e);
    }
    return 0;
}
