// One received message in memory: its envelope, the delivery options of every
// copy and its place in the spool. Counted by Ptr<Message>; the last release
// hands the message back to the spool store.
#pragma once

#include <stdint.h>

#include <mutex>

#include "config/SourceSettings.h"
#include "lang/Monitor.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "net/IpAddress.h"
#include "spool/SpoolFile.h"
#include "util/BinaryTime.h"
#include "util/Item.h"

class AccountingProcessor;
class BinaryWriter;
class Message;
class OutputStream;

// One offset in a list of offsets (the dot-line offsets of the content).
struct OffsetItem : public Item {
    explicit OffsetItem(uint32_t value) : offset(value) {}
    uint32_t offset;
};

// The receiver of released messages (the spool store). Its DelMessage is
// called once per release, with the count at 0 and no message lock held.
class MessageReleaseHandler {
public:
    virtual void DelMessage(Message* message) = 0;

protected:
    ~MessageReleaseHandler() = default;
};

class Message : public Item, public Pointee {
public:
    Message();
    ~Message() override;
    OV_HEAP_ALLOCATED

    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    void incReference();
    // The release that brings the count to 0 hands the message to the release
    // handler (deleted when none is installed); do not touch it afterwards.
    void decReference();
    int32_t getRefCount() const;

    // Installs the process-wide release handler (nullptr: delete).
    static void setReleaseHandler(MessageReleaseHandler* handler);
    static MessageReleaseHandler* getReleaseHandler();

    // jobId, or else one taken from an "orvn-" envelope id when it passes
    // JobId::checkSyntax; otherwise empty.
    String getJobId() const;
    String getSpoolId(unsigned hostId) const;

    int getSourceAcctLength() const;
    void writeSourceAcct(BinaryWriter& w) const;
    void writeSourceNewAcct(AccountingProcessor& p) const;

    String dbgToString() const;

    // Writes the message records at out's position; dotOffsets are the
    // offsets, from contentBegin, of the content lines that begin with a dot.
    void writeObject(OutputStream& out, const List<OffsetItem>& dotOffsets) const;

    // Back to the values of a new message (the spool file reset); place,
    // file and count stay.
    void reset();

    // Where the message is stored.
    SpoolFile spoolFile;
    // The number of spoolFile.spoolDir, kept by the spool store with it; -1
    // while unassigned.
    int32_t spoolDirNo;

    // Envelope.
    String originator;
    bool verp;
    bool merge;
    bool oldMerge;
    uint8_t bodyType;
    uint8_t returnType;
    uint8_t sourceType;
    String envelopeId;
    String mtaName;
    IpAddress sourceIp;
    String arrivalDate;
    BinaryTime entryTime;
    String jobId;
    bool hideMessageSource;
    bool addMessageId;
    bool addReceivedHeader;
    SourceSettings::DateHeaderAction dateHeaderAction;
    SourceSettings::DateHeaderTime dateHeaderTime;
    int32_t prependDataBegin;
    int32_t prependDataLength;
    uint64_t receiptTimestamp;
    // The spool's recipient bound when the store made the message (-1:
    // none: its recipients take nothing of the recipient budget).
    int32_t maxSpoolRecipients;
    // The size bound reception held the message to, which a merged copy
    // keeps too; not stored, so a message loaded from the spool has the
    // 1 GiB bound.
    uint32_t sizeLimit;

private:
    void resetEnvelope();

    // Guards _refCount only; never held across a call out.
    mutable std::mutex _lock;
    int32_t _refCount;
};
