/*
 * Runs several configuration reads at the same time and checks that each delivers its own events
 * and nothing of the others. Each thread has its own configuration file and include folder, and
 * builds a new handler, sink and file system for each round. Results go back as texts that the
 * main thread compares after the join.
 */
#include "config/ConfigurationParser.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "lang/Exception.h"

namespace {

// Loads on different threads share nothing: each sees exactly its own events.
TEST(ConfigurationParserMt, ConcurrentReadsAreIndependent)
{
    ConfigDir dir;
    constexpr int threads = 4;
    for (int t = 0; t < threads; ++t) {
        std::string n = std::to_string(t);
        // The value is quoted with backslashes, so reading it gives one deprecation warning. That
        // is the single sink line each round expects.
        dir.write("inc" + n + "/a.conf", "<source s" + n + ">\nvalue \"v\\\"" + n + "\\\"\"\n</source>\n");
        dir.write("config" + n, "first " + n + "\ninclude " + dir.root + "/inc" + n + "/*.conf\nlast " + n + "\n");
    }
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<std::string> failures(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::string n = std::to_string(t);
            std::string path = dir.root + "/config" + n;
            std::string inc = dir.root + "/inc" + n + "/a.conf";
            // The include's events stand between first and last, with line numbers counted in
            // their own file.
            std::vector<std::string> expected = {
                "dir first (<" + n + ">) @line 1 of " + path, "begin source [s" + n + "] @line 1 of " + inc,
                "dir value (<v\"" + n + "\">) @line 2 of " + inc, "end source @line 3 of " + inc,
                "dir last (<" + n + ">) @line 3 of " + path};
            for (int round = 0; round < 20; ++round) {
                Ptr<RecordingHandler> handler(new RecordingHandler());
                Ptr<CollectingSink> sink(new CollectingSink());
                try {
                    ConfigurationParser::readConfigFile(CString(path.c_str()), Ptr<FileSystem>(new RealFileSystem()),
                                                        handler, sink, 0);
                } catch (const std::exception& e) {
                    failures[t] = e.what();
                    return;
                }
                if (handler->events != expected || sink->lines.size() != 1) {
                    failures[t] = "unexpected events in round " + std::to_string(round);
                    return;
                }
            }
        });
    }
    // failures may be read only after these joins.
    for (std::thread& w : workers)
        w.join();
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
