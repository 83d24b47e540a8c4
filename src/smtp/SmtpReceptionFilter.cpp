#include "smtp/SmtpReceptionFilter.h"

#include "lang/Exception.h"

void SmtpReceptionFilter::reset()
{
    _scanState = 0;
    _inHeaders = true;
    _receivedCount = 0;
}

void SmtpReceptionFilter::process(const StringDsc& piece)
{
    static const char word[] = "received";
    OV_ASSERT(_inHeaders);
    for (int i = 0; i < piece.length && _scanState != 9; ++i) {
        char c = piece[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (_scanState >= 0 && _scanState < 8) {
            _scanState = c == word[_scanState] ? _scanState + 1 : 9;
        } else if (_scanState == 8) {
            if (piece[i] == ':' || piece[i] == ' ')
                ++_receivedCount;
            _scanState = 9;
        } else {
            OV_ASSERT(false);
        }
    }
}

void SmtpReceptionFilter::write(const StringDsc& piece)
{
    if (piece.isEmpty())
        return;
    if (_inHeaders)
        process(piece);
    _target.write(piece);
}

void SmtpReceptionFilter::writeln(const StringDsc& text)
{
    if (_inHeaders) {
        process(text);
        if (_scanState == 0 && text.isEmpty())
            _inHeaders = false;
        else
            _scanState = 0;
    }
    _target.writeln(text);
}
