// Base64 (standard alphabet, "=" padding) as an output stream that hands
// lines of 76 characters to a line writer.
#pragma once

#include "io/LineWriter.h"
#include "io/OutputStream.h"
#include "lang/String.h"

class Base64Encoder : public OutputStream {
public:
    // The writer is not owned; it chooses the line end.
    explicit Base64Encoder(LineWriter& out) : _out(out), _remaining(0), _held{}, _pos(_line) {}
    Base64Encoder(const Base64Encoder&) = delete;
    Base64Encoder& operator=(const Base64Encoder&) = delete;

    // Encodes every complete group of three bytes; keeps up to two bytes.
    void write(const StringDsc& data) override;
    // Ends the encoding: pads the held bytes and writes the unfinished line.
    // Meant to be called once, at the end.
    void flush() override;

    // The base64 form of text as one unbroken String.
    static String encode(const StringDsc& text);

private:
    void encodeGroup(unsigned char b0, unsigned char b1, unsigned char b2);
    void append(char c0, char c1, char c2, char c3);

    LineWriter& _out;
    int _remaining;
    unsigned char _held[2];
    char* _pos;
    char _line[76];
};
