// A delivery environment: a spool in a temporary folder, a published
// configuration whose domains cover the delivery kinds, and messages stored
// and entered into gQueues; every queue is emptied afterwards.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "config/ConfigReaderFixture.h"
#include "delivery/OutboundEmail.h"
#include "queue/QueueFixture.h"
#include "queue/Queues.h"
#include "queue/RegistryFixture.h"
#include "spool/MessageFixture.h"
#include "spool/SpoolFixture.h"

namespace dlvfix {

// Builds the surroundings for delivery tests: a configuration text, a spool, and messages that
// travel from a SpoolFileWriter through its list of stored recipients into gQueues. DeliveryEnv
// ties these together: its constructor loads and publishes the configuration and starts the spool,
// store() writes and queues a message, and its destructor empties the queues. StoreOptions lets a
// test step in at three points of store(). The sink and the sender keep what they are given for
// later checks.
inline std::string deliveryConfigText()
{
    return "host-name mx.example.com\n"
           "host-id 7\n"
           "log-file /var/log/orvn/orvn.log\n"
           "spool /var/spool/orvn-q\n"
           "<domain dropped.test>\ntype discard\nbounce-after 1d\n</domain>\n"
           "<domain plain.test>\ntype discard\ndsn-format plain-text\n</domain>\n";
}

class StringSink : public OutputStream {
public:
    void write(const StringDsc& d) override { bytes.append(d.pointer, static_cast<size_t>(d.length)); }
    void flush() override {}
    std::string bytes;
};

// Records the recipients it is handed.
class CollectingSender : public OutboundEmail::RcptSender {
public:
    void sendRecipient(const OutboundEmail::Rcpt& r) override
    {
        addresses.push_back(str(r.getAddress()));
        orcpts.push_back(str(r.getOriginalRecipient()));
    }
    std::vector<std::string> addresses;
    std::vector<std::string> orcpts;
};

struct StoreOptions {
    std::function<void(SpoolFileWriter&)> writer;      // before the recipients
    std::function<void(Recipient&)> recipient;         // each recipient
    std::function<void(Recipient&)> stored;            // each stored one, before it is queued
    std::vector<std::string> lines{"Subject: hi", "", "body"};
    bool merge = false;
    std::string originator = "s@x.example";
};

inline StoreOptions opts(std::function<void(SpoolFileWriter&)> writer,
                         std::function<void(Recipient&)> recipient = nullptr)
{
    StoreOptions o;
    o.writer = writer;
    o.recipient = recipient;
    return o;
}

class DeliveryEnv {
public:
    explicit DeliveryEnv(const std::string& extra = "")
        : config(loadTestConfig(dir, deliveryConfigText() + extra)), published(config)
    {
        // The result is only kept, not checked, so a test can assert it for itself.
        started = spool.start();
        // Queues made by earlier tests take this configuration's settings.
        gQueues.updateSettings(Ptr<const OvConfig>(config));
    }
    // This body runs before the members are destroyed, so the queues are emptied while the spool
    // and the configuration still exist.
    ~DeliveryEnv()
    {
        takeAllQueued([](ConcreteEmailQueue*, Recipient*) {});
        clearAllSchedules();
    }

    // Stores a message (from s@x.example unless o says otherwise) and enters
    // its recipients.
    Ptr<Message> store(std::initializer_list<const char*> rcpts, const StoreOptions& o = StoreOptions())
    {
        Ptr<Message> m = gSpool.newMessage(0);
        SpoolFileWriter w;
        w.open(m);
        w.setMailmerge(o.merge);
        w.setOriginator(StringDsc(o.originator.c_str()));
        if (o.writer)
            o.writer(w);
        for (const char* a : rcpts) {
            Recipient* r = w.newRecipient();
            r->address = a;
            if (o.recipient)
                o.recipient(*r);
            w.addRecipient(r);
            // The recipient belongs to this loop and goes once it is written; what is queued later
            // comes from the list that close() returns.
            delete r;
        }
        for (const std::string& l : o.lines) {
            // A line such as "#2" is not written as text but begins part 2. Only the one digit
            // after the sign is read, so parts above 9 cannot be named, and a body line cannot
            // start with this sign.
            if (!l.empty() && l[0] == '#')
                w.beginPart(l[1] - '0');
            else
                w.writeln(StringDsc(l.c_str()));
        }
        Ptr<SpoolFileWriter::RecipientList> list = w.close(nullptr, nullptr);
        // The last chance to change the stored recipients, since enter() hands them to the queues.
        if (o.stored)
            for (Recipient* r = list->list.First(); r; r = list->list.Next(r))
                o.stored(*r);
        Queues::enter(list->list, Ptr<const OvConfig>(config), 0);
        return m;
    }
    Ptr<EmailQueue> queue(const char* domain, const char* vmta = "")
    {
        return Ptr<EmailQueue>(gQueues.findQueue(StringDsc(domain), StringDsc(vmta)).get());
    }
    int queued(const char* domain, const char* vmta = "")
    {
        Ptr<ConcreteEmailQueue> q = gQueues.findQueue(StringDsc(domain), StringDsc(vmta));
        if (!q)
            return 0;
        // The count is read under the monitor of the domain, which must be held before
        // getRcptCountL() is called.
        Monitor::Synchronizer sync(q->getDomain());
        return q->getRcptCountL();
    }

    // The order of these members matters: they are built from top to bottom and destroyed in
    // reverse. The configuration is loaded from dir and then published, so dir must come before
    // config, and config before published.
    KeepMainLog keepLog;
    spoolfix::SpoolEnv spool;
    ConfigDir dir;
    Ptr<OvConfig> config;
    PublishedConfig published;
    bool started = false;
};

}  // namespace dlvfix
