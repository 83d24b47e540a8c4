// A message held in memory, sent in pieces as the spool reader hands them
// over.
#pragma once

#include <algorithm>
#include <string>

#include "delivery/OutboundEmail.h"
#include "io/OutputStream.h"

namespace benchsup {

class TextEmail : public EmailContentSender {
public:
    explicit TextEmail(const std::string& text) : _text(text) {}
    void sendContent(OutputStream& out) override
    {
        for (size_t i = 0; i < _text.size(); i += 8192)
            out.write(StringDsc(_text.data() + i, static_cast<int32_t>(std::min<size_t>(8192, _text.size() - i))));
    }

private:
    const std::string& _text;
};

}  // namespace benchsup
