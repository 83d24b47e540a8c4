// A process that receives messages with synced completion is killed with
// SIGKILL at random moments: every message whose completion had returned is
// found again with all its recipients, by the loader and by the independent
// decoder, and no half-written file ever reads as a message.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "spool/MessageFixture.h"
#include "spool/SpoolFileWriter.h"
#include "spool/SpoolFixture.h"
#include "spool/ov_msgload.h"

namespace {

using namespace spoolfix;

// The child writes this many recipients into each message and the parent expects the same number
// back, so a lost one shows as a wrong count.
constexpr int recipientsPerMessage = 3;

// The child: receives messages until it is killed; after each completion
// it appends the file name to the journal.
[[noreturn]] void receiveForever(SpoolEnv& env, const std::string& journal, int round)
{
    // fork() gave the child a copy of the parent's gSpool, so it is emptied before the environment
    // is started a second time.
    gSpool.clear();
    if (!env.start())
        _exit(2);
    // Files come from the reserve, as in the daemon.
    gSpool.startReserve(16);
    // One journal serves all rounds, so each child must append to it. It needs no sync: a killed
    // process loses nothing that write() has already handed to the kernel.
    int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    SpoolFileWriter writer;
    std::vector<Ptr<SpoolFileWriter::RecipientList>> held;
    std::string body(3000, 'b');
    for (int n = 0;; ++n) {
        Ptr<Message> m = gSpool.newMessage(0);
        writer.open(m);
        writer.setSyncOnClose(true);
        writer.setOriginator(SSTR("s@x.example"));
        for (int i = 0; i < recipientsPerMessage; ++i) {
            Recipient* r = writer.newRecipient();
            std::string a = "r" + std::to_string(round) + "-" + std::to_string(n) + "-" + std::to_string(i) + "@y.example";
            r->address = StringDsc(a.c_str());
            writer.addRecipient(r);
            // The caller still owns the recipient after addRecipient().
            delete r;
        }
        writer.writeln(SSTR("Subject: crash"));
        writer.writeln(SSTR(""));
        // Sizes cycle so that kills land at different points of a write: n = 0 gives one line of
        // 3000 bytes, n = 6 gives seven, n = 7 one again.
        for (int i = 0; i < 1 + n % 7; ++i)
            writer.writeln(StringDsc(body.c_str()));
        // The name goes to the journal only after close() has returned. Journaling earlier would
        // promise messages that may still be incomplete.
        held.push_back(writer.close(nullptr, nullptr));
        std::string line = str(m->spoolFile.fileName) + "\n";
        // A short write would leave a torn name for the parent to read, so the child exits, and
        // the parent's WIFSIGNALED check then fails the test.
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            _exit(3);
    }
}

TEST(SpoolCrashTest, CompletedMessagesSurviveKillsAndPartialOnesNeverLoad)
{
    SpoolEnv env;
    env.set("spool-init-threads", {"0"});
    ASSERT_TRUE(env.start()) << env.error;
    std::string journal = env.dir.path + "/journal";
    // The fixed seed repeats the same series of delays in each run; where the child stands when
    // the signal arrives still varies.
    std::mt19937 random(12345);
    int completed = 0;
    int partial = 0;
    // Completed files that went through the decoder in an earlier round. The loader reads them
    // again each round, the decoder does not.
    std::set<std::string> checked;
    std::set<std::string> unreported;
    for (int round = 0; round < 8; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // receiveForever() never returns, so the child cannot run on into the parent's checks.
        if (child == 0)
            receiveForever(env, journal, round);
        // The delay is 40 to 199 milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + random() % 160));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << status;

        // The journal is cumulative, so this set holds the names from all rounds so far, and old
        // messages must survive later kills too.
        std::set<std::string> done;
        {
            std::istringstream lines(readFile(journal));
            for (std::string l; std::getline(lines, l);)
                done.insert(l);
        }
        // Every file in the tree: a complete message or an empty one.
        int found = 0;
        std::vector<std::string> fresh;
        for (auto& e : fs::recursive_directory_iterator(env.locationPaths[0])) {
            if (!e.is_regular_file())
                continue;
            std::string name = e.path().string();
            Ptr<Message> m(new Message());
            m->spoolFile.fileName = StringDsc(name.c_str());
            m->spoolFile.retired = true;
            List<Recipient> rcpts;
            BufferedFile file;
            uint32_t result = LoadMessage(m, rcpts, file, nullptr);
            if (done.count(name)) {
                EXPECT_EQ(0u, result) << name;
                EXPECT_EQ(static_cast<unsigned>(recipientsPerMessage), rcpts.Count()) << name;
                if (!checked.count(name))
                    fresh.push_back(name);
                ++found;
            } else if (result == 0) {
                // Completed, but killed before it could say so.
                EXPECT_EQ(static_cast<unsigned>(recipientsPerMessage), rcpts.Count()) << name;
                // A set, because the same file turns up again in each later round and must count
                // once.
                unreported.insert(name);
            } else {
                EXPECT_EQ(StatusMessageEmpty, result) << name << " was never reported complete";
                fresh.push_back(name);
                // Counts sightings, not files: an empty file still there in three rounds adds
                // three.
                ++partial;
            }
            rcpts.Drop();
        }
        std::string error;
        std::map<std::string, std::string> decoded = decodeFiles(fresh, error);
        EXPECT_EQ("", error.substr(0, 300));
        for (const std::string& name : fresh) {
            const std::string& d = decoded[name];
            if (done.count(name)) {
                size_t n = 0;
                // Stepping p past the start of each match lets find() move on to the next one.
                for (size_t p = 0; (p = d.find("'address':", p)) != std::string::npos; ++p)
                    ++n;
                EXPECT_EQ(static_cast<size_t>(recipientsPerMessage), n) << name;
                checked.insert(name);
            } else {
                EXPECT_EQ("{'empty': True}", d.substr(0, 40)) << name;
            }
        }
        // Fails if a journaled file has vanished from the tree, which the loop over existing files
        // could not notice.
        EXPECT_EQ(static_cast<int>(done.size()), found);
        // A child handles one message at a time, so a kill between completion and the journal
        // write leaves one such file: at most 1 after the first round, 8 after the last.
        EXPECT_LE(unreported.size(), static_cast<size_t>(round + 1)) << "one per kill at most";
        completed = static_cast<int>(done.size());
    }
    EXPECT_GT(completed, 8) << "too few messages completed to test anything";
    RecordProperty("completed", completed);
    RecordProperty("partial", partial);
}

}  // namespace
