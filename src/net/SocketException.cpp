/*
 * Composes the texts of the socket errors and fixes the status of those that stand for one
 * condition. The toString methods build their text on demand from the stored fields, and
 * FormatStatus appends the status by way of StatusName.
 */
#include "net/SocketException.h"

#include <errno.h>

#include "lib/status.h"

String SocketException::toString() const
{
    String text(SSTR("Socket error"));
    String message = getMessage();
    // Errors built with an empty message, such as PortUnreachableException, inherit this method
    // and get no parentheses: the text then runs "Socket error, status = " and the status.
    if (!message.isEmpty()) {
        text.append(SSTR(" ("));
        text.append(message);
        text.append(')');
    }
    text.append(SSTR(", status = "));
    FormatStatus(text, getStatus(), StatusName);
    return text;
}

SocketTimeoutException::SocketTimeoutException() : InterruptedIOException(SSTR("Timed out"), ETIMEDOUT) {}

PortUnreachableException::PortUnreachableException() : SocketException(StringDsc(), ECONNREFUSED) {}

NoRouteToHostException::NoRouteToHostException() : SocketException(StringDsc(), EHOSTUNREACH) {}

String ConnectException::toString() const
{
    String text(SSTR("Connection attempt failed, status = "));
    FormatStatus(text, getStatus(), StatusName);
    return text;
}

String BindException::toString() const
{
    String text(SSTR("Error binding socket to "));
    text.append(_address.toString());
    text.append(':');
    text.append(_port);
    text.append(SSTR(", status = "));
    FormatStatus(text, getStatus(), StatusName);
    return text;
}

SSLException::SSLException(const StringDsc& text) : IOException(text, StatusSslError) {}

String SSLException::toString() const
{
    String text(SSTR("SSL error: "));
    text.append(getMessage());
    return text;
}
