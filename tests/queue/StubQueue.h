// An email queue for tests of the code around queues (schedules, rosters,
// pools): it has a name, a virtual MTA and settings and does nothing else.
#pragma once

#include "runtime/EmailQueue.h"

// The overrides add up to one consistent picture, an empty and idle queue: isEmpty is true, get
// finds nothing, and the void calls change nothing, lists passed in included.
class StubQueue : public EmailQueue {
public:
    // Both texts default to empty, so a test that needs just some queue object can create it
    // without arguments.
    explicit StubQueue(const char* name = "", const char* vmta = "") : _name(name), _vmta(vmta) {}
    void enter(List<Recipient>&) override {}
    void checkMsgRate() override {}
    void updateMsgRate() override {}
    void updateConnectRate() override {}
    // False with an untouched list means that nothing was taken, which agrees with isEmpty.
    bool get(List<Recipient>&, bool, int) override { return false; }
    void putBackForRetry(List2<Recipient>&) override {}
    void getAllOld(List2<Recipient>&, const BinaryTime&) override {}
    void getAll(List2<Recipient>&) override {}
    void getAllMatching(List2<Recipient>&, const RecipientFilter&) override {}
    void updateRemoved(const List<Recipient>&) override {}
    bool isEmpty() const override { return true; }
    void schedule(const BinaryTime&, int) override {}
    String getQueueName() const override { return _name; }
    // Each call builds fresh default settings, so changing one result does not affect the next.
    QueueSettings getQueueSettings() const override { return QueueSettings(); }
    String getVirtualMta() const override { return _vmta; }
    void signalError(const StringDsc&) override {}
    void startDelivery(int) override {}
    void signalDlvBegin() override {}
    void signalEmailDelivered() override {}
    void signalWorkerInterrupted() override {}
    void signalDlvEnd() override {}
    void setBackoff(bool, const CString&) override {}

protected:
    String _name;
    String _vmta;
};
