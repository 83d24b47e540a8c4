/*
 * Gives the settings record its defaults, merges it with more general records and derives worker
 * limits, texts and the notify list from it. Construction and merging both expand the one list of
 * settings in the header, so a setting added there is covered by both without a change here.
 */
#include "config/QueueSettings.h"

#include <cstdint>

#include "config/EmailAddress.h"
#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"
#include "lang/StringParser.h"
#include "util/RateLimit.h"

// Each expansion ends in a comma, so the initializer list needs one more member after it;
// dkimOptions fills that place.
#define OV_QUEUE_SETTINGS_INIT(type_, member_, default_) member_(default_),

QueueSettings::QueueSettings() : OV_QUEUE_SETTINGS(OV_QUEUE_SETTINGS_INIT) dkimOptions() {}

#undef OV_QUEUE_SETTINGS_INIT

QueueSettings::~QueueSettings() = default;

void QueueSettings::inheritFrom(const QueueSettings& general)
{
#define OV_QUEUE_SETTINGS_INHERIT(type_, member_, default_) member_.inheritFrom(general.member_);
    OV_QUEUE_SETTINGS(OV_QUEUE_SETTINGS_INHERIT)
#undef OV_QUEUE_SETTINGS_INHERIT
    dkimOptions.inheritFrom(general.dkimOptions);
}

const char* QueueSettings::typeToText(Type type)
{
    switch (type) {
    case TYPE_SMTP:
        return "smtp";
    case TYPE_PIPE:
        return "pipe";
    case TYPE_DISCARD:
        return "discard";
    case TYPE_FILE:
        return "file";
    case TYPE_GM_IMPRINTER:
        return "gm-imprinter";
    case TYPE_KVSS_SIGNER:
        return "kvss-signer";
    case TYPE_BOUNCE_PROCESSOR:
        return "bounce-processor";
    case TYPE_FBL_PROCESSOR:
        return "feedback-loop-processor";
    }
    // Reached for a value outside the enum. Having no default case lets compilers warn when a new
    // enumerator is not handled.
    return "???";
}

const char* QueueSettings::fileFormatToText(const FileFormatType& format)
{
    switch (format) {
    case FORMAT_APPEND_MBOX:
        return "append-mbox";
    case FORMAT_NEWFILE_PLAIN:
        return "newfile-plain";
    case FORMAT_NEWFILE_PICKUP:
        return "newfile-pickup";
    }
    return "???";
}

int32_t QueueSettings::getMaxWorkers() const
{
    // The limit depends on this record's type, so the type has to be merged before the result is
    // meaningful.
    switch (type.value) {
    case TYPE_SMTP:
        return maxSmtpOut.value;
    case TYPE_GM_IMPRINTER:
        return maxGmImprinter.value;
    case TYPE_KVSS_SIGNER:
        return maxKvssSigner.value;
    default:
        return -1;
    }
}

int32_t QueueSettings::getMinWorkers() const
{
    return type.value == TYPE_SMTP ? minSmtpOut.value : 0;
}

Ptr<LinkedList> QueueSettings::getBackoffNotify() const
{
    Ptr<LinkedList> list(new LinkedList());
    const String& text = backoffNotify.value;
    int32_t pos = 0;
    const int32_t n = text.length;
    // Any bytes left give one more entry, empty when they are only blanks.
    while (pos < n) {
        // Blanks, a comma or both separate entries: "a, b" and "a b" both give "a" and "b", while
        // "a,,b" gives "a", an empty entry and "b". A comma at the very end adds nothing.
        while (pos < n && spaceAndTab.contains(text[pos]))
            ++pos;
        int32_t start = pos;
        while (pos < n && text[pos] != ' ' && text[pos] != '\t' && text[pos] != ',')
            ++pos;
        list->addLast(Ptr<Object>(StringObject::New(StringDsc(text.pointer + start, pos - start))));
        while (pos < n && spaceAndTab.contains(text[pos]))
            ++pos;
        if (pos < n && text[pos] == ',')
            ++pos;
    }
    return list;
}
