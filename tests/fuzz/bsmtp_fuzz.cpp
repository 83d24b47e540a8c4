// A batch-SMTP pickup file, in blocks of every size, through the reader into
// a spool writer that keeps nothing.
#include "FuzzSupport.h"
#include "io/LineSplitter.h"
#include "smtp/BsmtpProcessor.h"
#include "smtp/PickupHeaderFilter.h"

namespace {

// What the reader hands the spool writer is taken and dropped; the state
// the reader asks back (merge mode) is kept.
class DroppingWriter : public SpoolFileWriter {
public:
    DroppingWriter() : _message(new Message()) {}

    void write(const StringDsc& text) override { _last = String(text); }
    void writeln(const StringDsc& text) override { _last = String(text); }
    void setMailmerge(bool merge) override { _merge = merge; }
    bool isMailmerge() const override { return _merge; }
    void setVerp(bool) override {}
    void setBodyType(int) override {}
    void setReturnType(int) override {}
    void setDefaultEnvelopeId(const StringDsc& id) override { _last = String(id); }
    void setOriginator(const StringDsc& address) override { _last = String(address); }
    Recipient* newRecipient() override { return new Recipient(_message); }
    void addRecipient(Recipient* r) override { _last = r->address; }
    void addFailedRecipient(Recipient* r, const ReportData&) override { _last = r->address; }
    void beginPart(int) override {}

private:
    Ptr<Message> _message;
    bool _merge = false;
    String _last;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Pieces pieces(data, size);
    BsmtpProcessor::isBsmtp(StringDsc(pieces.all().data(), static_cast<int32_t>(pieces.all().size())));
    DroppingWriter writer;
    BsmtpProcessor processor(writer);
    LineSplitter splitter(processor);
    try {
        pieces.writeTo(splitter);
        processor.signalEof();
        processor.doneProcessing();
    } catch (const Exception& e) {
        fuzz::refused(e);
    }
    return 0;
}
