// Three loading threads work through a stored spool while other threads
// receive new messages into the same store.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "spool/MessageFixture.h"
#include "spool/SpoolFileWriter.h"
#include "spool/SpoolFixture.h"
#include "spool/ov_msgload.h"

namespace {

using namespace spoolfix;

Ptr<SpoolFileWriter::RecipientList> receiveOne(SpoolFileWriter& w, const std::string& rcpt)
{
    return receive(w, 0, {rcpt.c_str()});
}

TEST(SpoolLoadThreads, LoadersAndReceiversShareTheStore)
{
    SpoolEnv env(2);
    env.set("spool-init-threads", {"3"});
    ASSERT_TRUE(env.start()) << env.error;
    std::string good;
    {
        SpoolFileWriter w;
        // One message is received for real, and its file's bytes then serve as the template for
        // all the stored files.
        Ptr<SpoolFileWriter::RecipientList> list = receiveOne(w, "stored@y.example");
        good = readFile(str(list->list.First()->message->spoolFile.fileName));
    }
    gSpool.clear();
    const int stored = 300;
    for (int i = 0; i < stored; ++i) {
        // The two remainders spread the files over six directories, 50 in each: file 5 becomes
        // 2/00000005 in the second location.
        std::string dir = env.locationPaths[i % 2] + std::to_string(i % 3);
        fs::create_directories(dir);
        char name[16];
        snprintf(name, sizeof name, "/%08X", i);
        writeFile(dir + name, good);
    }
    // Keeps the lines of the first start out of the count of completion lines below.
    env.markLog();
    ASSERT_TRUE(env.start()) << env.error;
    String text;
    ASSERT_TRUE(gSpool.initializePhase2(text)) << str(text);

    const int receivers = 2;
    const int each = 40;
    // Sized before the threads start, so each thread appends to its own element and needs no lock.
    std::vector<std::vector<std::string>> names(receivers);
    std::vector<std::thread> threads;
    for (int t = 0; t < receivers; ++t) {
        threads.emplace_back([t, &names] {
            SpoolFileWriter w;
            std::vector<Ptr<SpoolFileWriter::RecipientList>> held;
            for (int i = 0; i < each; ++i) {
                held.push_back(receiveOne(w, "new" + std::to_string(t) + "@y.example"));
                // The name is noted before the erase: at i = 0 the message just received is also
                // the oldest one held.
                names[t].push_back(str(held.back()->list.First()->message->spoolFile.fileName));
                if (i % 3 == 0)
                    held.erase(held.begin());  // delivered: the file is reused
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    gSpool.joinLoaders();

    // Receivers never enter their recipients into a queue, so this counts loaded ones alone, one
    // for each stored file.
    EXPECT_EQ(stored, env.queues.entered);
    int complete = 0;
    for (const std::string& l : env.logLines())
        complete += l == "Spool initialization complete.";
    EXPECT_EQ(1, complete);
    // No received message was given a stored message's file.
    std::set<std::string> loaded;
    for (Recipient* r = env.queues.held.First(); r; r = env.queues.held.Next(r))
        loaded.insert(str(r->message->spoolFile.fileName));
    // As many distinct names as files means that no file was loaded twice.
    EXPECT_EQ(static_cast<size_t>(stored), loaded.size());
    for (const auto& list : names)
        for (const std::string& n : list)
            EXPECT_EQ(0u, loaded.count(n)) << n;
}

}  // namespace
