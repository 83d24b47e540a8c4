// Static rewrites that make remote SMTP replies comparable with each other.
#pragma once

#include "lang/String.h"

class SmtpReplyGeneralizer {
public:
    SmtpReplyGeneralizer() = delete;

    // Replaces the blank-delimited word that holds the first "@" by
    // "...@...". The word starts after the nearest blank before the "@" (at
    // the start of the text when there is none) and ends before the next
    // blank, before the first of two consecutive dots, or at the end of the
    // text. A text without "@" stays as it is.
    static void replaceEmailAddress(String& text);
};
