// Anti-forgery tokens of the console's state-changing forms, and the check
// that a request came from a page of this console.
//
// A token is "<issue time>.<hex HMAC-SHA256>" over the form's name, the
// client address and the issue time, keyed with a random secret made once
// per process. It travels as the hidden field fieldName of the form and is
// good for lifetimeSeconds after it was issued.
#pragma once

#include <cstdint>

#include "console/HttpServletRequest.h"
#include "lang/String.h"
#include "lang/StringObject.h"
#include "net/IpAddress.h"

class FormToken {
public:
    FormToken() = delete;

    static constexpr char fieldName[] = "formToken";
    static constexpr int64_t lifetimeSeconds = 3600;
    // How far a token's time may lie ahead of the clock (a clock set back).
    static constexpr int64_t clockSkewSeconds = 60;

    static String issue(const StringDsc& form, IpAddress client, int64_t now);
    // The same at the current time.
    static String issue(const StringDsc& form, IpAddress client);
    // Whether token was issued for form and client and is still good at now;
    // the MAC is compared in constant time.
    static bool verify(const StringDsc& form, IpAddress client, const StringDsc& token, int64_t now);

    // The hidden input element carrying a fresh token.
    static String hiddenField(const StringDsc& form, IpAddress client);

    // Whether Origin (or, without one, Referer) names "http://" or
    // "https://" followed by host, the request's Host. False without Host,
    // without both headers and for the origin "null".
    static bool sameOrigin(const StringObject* host, const StringObject* origin, const StringObject* referer);

    // Why a submission of form must be refused (a short text for the log and
    // the error page); empty when its token and origin are good.
    static String refusal(const HttpServletRequest& request, const StringDsc& form);
    static String refusal(const HttpServletRequest& request, const StringDsc& form, int64_t now);
};
