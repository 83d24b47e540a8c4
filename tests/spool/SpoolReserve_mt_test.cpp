// The store's reserve of empty files under concurrent reception: every file
// goes to one message only, the reserve is made again behind the
// receivers, emptied files are taken again before any new one is made, and
// reception goes on when the reserve is stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "spool/MessageFixture.h"
#include "spool/SpoolFileWriter.h"
#include "spool/SpoolFixture.h"
#include "spool/ov_msgload.h"
#include "support/TestThread.h"

namespace {

using namespace spoolfix;

struct Tree {
    int full = 0;
    int empty = 0;
};

Tree countTree(const SpoolEnv& env)
{
    Tree t;
    for (const std::string& loc : env.locationPaths)
        for (auto& e : fs::recursive_directory_iterator(loc))
            if (e.is_regular_file())
                ++(e.file_size() == 0 ? t.empty : t.full);
    return t;
}

TEST(SpoolReserveThreads, ReceiversShareTheReserveAndEmptiedFilesComeFirst)
{
    SpoolEnv env(2);
    ASSERT_TRUE(env.start()) << env.error;
    const int perLocation = 16;
    gSpool.startReserve(perLocation);
    // Made from the first demand on, not before.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, gSpool.getReserveCount());

    const int receivers = 4;
    const int each = 50;
    std::vector<std::vector<Ptr<SpoolFileWriter::RecipientList>>> held(receivers);
    std::vector<Ptr<FnThread>> threads;
    for (int t = 0; t < receivers; ++t)
        threads.push_back(startThread([t, &held] {
            SpoolFileWriter w;
            for (int i = 0; i < each; ++i) {
                std::string rcpt = "r" + std::to_string(t) + "-" + std::to_string(i) + "@y.example";
                held[t].push_back(receive(w, 0, {rcpt.c_str()}));
            }
        }));
    for (Ptr<FnThread>& t : threads)
        t->join();

    // One file per message, each loading back with its own recipient.
    std::set<std::string> names;
    for (int t = 0; t < receivers; ++t)
        for (int i = 0; i < each; ++i) {
            const Recipient* r = held[t][i]->list.First();
            std::string name = str(r->message->spoolFile.fileName);
            EXPECT_TRUE(names.insert(name).second) << name << " handed out twice";
            Ptr<Message> m(new Message());
            m->spoolFile.fileName = StringDsc(name.c_str());
            m->spoolFile.retired = true;
            List<Recipient> rcpts;
            BufferedFile file;
            ASSERT_EQ(0u, LoadMessage(m, rcpts, file, nullptr)) << name;
            ASSERT_EQ(1u, rcpts.Count());
            EXPECT_EQ(str(r->address), str(rcpts.First()->address));
            rcpts.Drop();
        }
    // Stopped, the reserve holds the only empty files.
    gSpool.stopReserve();
    Tree tree = countTree(env);
    EXPECT_EQ(receivers * each, tree.full);
    EXPECT_EQ(gSpool.getReserveCount(), tree.empty);
    const int files = tree.full + tree.empty;

    // Delivered: their emptied files serve the next messages and fill the
    // reserve again; no file is added.
    held.clear();
    gSpool.startReserve(perLocation);
    {
        SpoolFileWriter w;
        std::vector<Ptr<SpoolFileWriter::RecipientList>> again;
        for (int i = 0; i < 3 * receivers * each / 4; ++i)
            again.push_back(receive(w));
        gSpool.stopReserve();
        tree = countTree(env);
        EXPECT_EQ(3 * receivers * each / 4, tree.full);
        EXPECT_EQ(files, tree.full + tree.empty);
    }

    // Without the reserve, reception makes its own files.
    SpoolFileWriter w;
    for (int i = 0; i < 3 * perLocation; ++i)
        EXPECT_NO_THROW(receive(w));
}

}  // namespace
