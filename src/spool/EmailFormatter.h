// Produces the header section of one recipient's copy of a stored message
// (merged for a mail-merge message) from the spool file, and stops after the
// blank line that ends it.
#pragma once

#include "io/BufferedFile.h"
#include "io/LineWriter.h"
#include "io/OutputStream.h"
#include "spool/Recipient.h"
#include "spool/SpoolFile.h"

class EmailFormatter {
public:
    // Raised (status 0) to stop the output once the header section is out.
    class EnoughException : public IOException {
    public:
        EnoughException() : IOException(SSTR("end of headers"), 0) {}
    };

    // Passes lines on; an empty line at the start of a line ends the output.
    class JustHeadersFilter : public LineWriter {
    public:
        explicit JustHeadersFilter(LineWriter& out) : _out(out), _atBol(true) {}
        void write(const StringDsc& text) override;
        void writeln(const StringDsc& text) override;

    private:
        LineWriter& _out;
        bool _atBol;
    };

    // The recipient must not be a report and must have its variables.
    EmailFormatter(const Recipient* recipient, BufferedFile& file);

    void writeHeaders(LineWriter& out);
    void writeParts(OutputStream& out);
    void writePart(OutputStream& out, const SpoolFile::MergePart& part);
    // One block of content from the file's position; -1 at contentEnd.
    int readBlock(OutputStream& out, int max);

private:
    const Recipient* _recipient;
    BufferedFile& _file;
};
