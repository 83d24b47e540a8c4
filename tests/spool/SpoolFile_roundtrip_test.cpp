// A whole spool file: header, content, recipient records and message records,
// written and read back, against a golden byte image.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "spool/Message.h"
#include "spool/MessageRecords.h"
#include "spool/Recipient.h"
#include "spool/RecipientRecord.h"
#include "spool/SpoolFormat.h"
#include "spool/SpoolMemoryFile.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Returns the complete file image. On the way it sets the content extent in m and the record
// offset in r, which the caller checks. The offsets in the header are zero at first and are filled
// in last.
std::string writeFile(Message& m, Recipient& r, const std::string& content)
{
    SpoolMemoryFile f;
    SpoolFormat::writeFileHeader(f, 0, 0);
    f.write(StringDsc(content.data(), static_cast<int32_t>(content.size())));
    m.spoolFile.contentBegin = 16;
    m.spoolFile.contentEnd = 16 + static_cast<int>(content.size());
    RecipientRecord::write(r, f);
    MessageRecords::write(m, f, nullptr, 0);
    SpoolFormat::writeContentOffsets(f, static_cast<uint32_t>(m.spoolFile.contentBegin),
                                     static_cast<uint32_t>(m.spoolFile.contentEnd));
    return f.data;
}

TEST(SpoolFileImage, EmptyContentMessageGoldenAndBack)
{
    // Both spellings of the null sender must come back as they were given, not turned into one
    // another.
    for (const char* nullSender : {"", "#@[]"}) {
        Ptr<Message> m(new Message());
        m->originator = nullSender;
        m->entryTime = BinaryTime(0x10);
        std::unique_ptr<Recipient> r(new Recipient(m));
        r->address = "abc";
        r->notifyWhen = 0;
        std::string image = writeFile(*m, *r, "");
        std::string origin = std::string(nullSender);
        // With no content, both offsets in the header are 16. The recipient record follows at
        // once: 0x41 for type 1, length 8, then a length byte of 3, the three letters and four
        // zero bytes. The sender record's length byte is 0 or 4, depending on the spelling.
        std::string expected = std::string("OVmsg001") + bytes({0, 0, 0, 16, 0, 0, 0, 16}) +
                               bytes({0x41, 0x08, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x00, 0x00}) +
                               bytes({0x40, static_cast<int>(origin.size())}) + origin +
                               bytes({0x43, 0x10, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0}) +
                               bytes({0x63, 0x01, 0x01}) + bytes({0x60, 0x01, 0x00});
        EXPECT_EQ(image, expected);
        EXPECT_EQ(r->offset, 16);

        // Free the recipient record in place, append a changed one, read back.
        SpoolMemoryFile f(image);
        r->address = "xyz";
        // Without the seek to the end, the new record would overwrite the start of the image.
        f.seek(static_cast<int64_t>(image.size()));
        RecipientRecord::write(*r, f);
        // Offset 16 and length 8 name the first recipient record. Its type byte goes from 0x41 to
        // 0x42 and the length byte stays, so readers can still step over it.
        SpoolFormat::rewriteRecordType(f, 16, 8, MsgRecFree);
        EXPECT_EQ(f.data.substr(16, 2), bytes({0x42, 0x08}));

        f.seek(0);
        SpoolRecordReader in(f);
        String magic;
        uint32_t begin, end;
        ASSERT_TRUE(in.readFileHeader(magic, begin, end));
        EXPECT_EQ(str(magic), "OVmsg001");
        // Skips nothing here, since end is 16 as well.
        in.skip(end - 16);
        Ptr<Message> back(new Message());
        std::string types, rcpts;
        String vmta;
        unsigned type, length;
        int64_t offset;
        while (in.nextRecord(type, length, offset)) {
            types += std::to_string(type) + " ";
            // This image holds no optional records, so a type that is not known means that the
            // reader lost its place.
            ASSERT_EQ(SpoolFormat::classifyRecord(type), SpoolFormat::RecordKnown);
            if (type == MsgRecFree) {
                in.skip(length);
            } else if (type == MsgRecRcpt) {
                // Back to the record header, which the recipient reader expects to parse itself.
                f.seek(offset);
                std::unique_ptr<Recipient> rr(RecipientRecord::read(in, back));
                rcpts += str(rr->address);
            } else {
                ASSERT_TRUE(MessageRecords::read(*back, in, type, length, vmta));
            }
        }
        // The changed recipient comes last, behind the message records, so a reader must not stop
        // looking for recipients once those begin.
        EXPECT_EQ(types, "2 0 3 35 32 1 ");
        EXPECT_EQ(rcpts, "xyz");
        EXPECT_EQ(str(back->originator), nullSender);
    }
}

}  // namespace
