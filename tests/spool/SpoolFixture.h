// Shared helpers of the spool tests: the tools directory with the
// independent decoder, a decoded file as flat key=value pairs, a temporary
// directory, and a spool store environment (configuration, log file,
// queues) around gSpool.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/CfgChecker.h"
#include "config/FileSystem.h"
#include "config/OvConfig.h"
#include "io/LogFile.h"
#include "io/TraceSink.h"
#include "queue/Queues.h"
#include "spool/SpoolFileWriter.h"
#include "spool/ov_spool.h"
#include "support/SourceTree.h"
#include "util/ArgList.h"
#include "util/BinaryTime.h"

namespace spoolfix {

namespace fs = std::filesystem;

class NoChecks : public CfgChecker {
public:
    void check(const CString&, const StringDsc&) override {}
};

class IgnoringSink : public TraceSink {
public:
    void writeLines(const StringDsc&) override {}
};

// tests/spool, found from the source path when it is absolute, else upwards
// from the program and from the working directory.
inline fs::path spoolToolsDir()
{
    return findSourceDir(fs::path(__FILE__).parent_path().parent_path() / "spool");
}

// The decoder's --flat output ("key=value" lines) as a map.
inline std::map<std::string, std::string> parseFlat(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// The decoder's flat output for file; "error" holds its complaint when it
// refuses the file.
inline std::map<std::string, std::string> decodeFile(const std::string& file)
{
    std::string cmd = "/usr/bin/python3 '" + (spoolToolsDir() / "spool_decode.py").string() + "' --flat '" + file +
                      "' 2>&1";
    CommandResult run = runCommand(cmd);
    if (!run.started)
        return {{"error", "popen"}};
    if (run.status != 0)
        return {{"error", run.out}};
    return parseFlat(run.out);
}

// Decodes several files in one run of the decoder: for each, the line it
// prints ("<name> {...}"); empty when the decoder refused any.
inline std::map<std::string, std::string> decodeFiles(const std::vector<std::string>& files, std::string& error)
{
    std::map<std::string, std::string> out;
    if (files.empty())
        return out;
    std::string cmd = "/usr/bin/python3 '" + (spoolToolsDir() / "spool_decode.py").string() + "'";
    for (const std::string& f : files)
        cmd += " '" + f + "'";
    cmd += " 2>&1";
    CommandResult run = runCommand(cmd);
    if (!run.started) {
        error = "popen";
        return out;
    }
    if (run.status != 0) {
        error = run.out;
        return {};
    }
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        size_t space = line.find(' ');
        if (space != std::string::npos)
            out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Lowers the file-size limit so that the next append is cut short (EFBIG).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &_old);
        _oldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit l = _old;
        l.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &_old);
        signal(SIGXFSZ, _oldHandler);
    }

private:
    rlimit _old;
    sighandler_t _oldHandler;
};

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/ovspool.XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path.empty())
            fs::remove_all(path, ec);
    }
    std::string path;
};

// Queues that keep what they are given.
class KeepingQueues : public SpoolQueues {
public:
    ~KeepingQueues() { clear(); }
    int getQueuedRecipients() const override { return queued; }
    void tryEnter(List<Recipient>& rcpts, Ptr<OvConfig const>, int) override
    {
        Monitor::Synchronizer sync(lock);
        for (Recipient* r = rcpts.First(); r; r = rcpts.First()) {
            rcpts.Unlink(r);
            held.Append(r);
            ++entered;
        }
    }
    void clear()
    {
        Monitor::Synchronizer sync(lock);
        held.Drop();
    }
    Monitor lock;
    List<Recipient> held;
    int queued = 0;
    int entered = 0;
};

// Opens m in w with the sender s@x.example and the given recipients, each
// with the job id when given and told to drop the Subject when noSubject.
inline void beginMessage(SpoolFileWriter& w, const Ptr<Message>& m, std::initializer_list<const char*> rcpts,
                         const char* jobId = nullptr, bool noSubject = false)
{
    w.open(m);
    w.setOriginator(SSTR("s@x.example"));
    for (const char* a : rcpts) {
        Recipient* r = w.newRecipient();
        r->address = a;
        if (jobId)
            r->defineVariable(SSTR("*jobId"), StringDsc(jobId));
        if (noSubject)
            r->addHeaderToRemove(SSTR("Subject"));
        w.addRecipient(r);
        delete r;
    }
}

// Stores a message from s@x.example with the header lines given (see
// beginMessage for jobId and noSubject) and enters its recipients, queued
// at time, time + 1, ..., into the queue domain/vmta of gQueues; returns
// the spool file's name.
inline std::string storeQueued(SpoolFileWriter& w, const char* domain, const char* vmta,
                               std::initializer_list<const char*> headers, std::initializer_list<const char*> rcpts,
                               int64_t time, const char* jobId = nullptr, bool noSubject = false)
{
    Ptr<Message> m = gSpool.newMessage(0);
    beginMessage(w, m, rcpts, jobId, noSubject);
    for (const char* h : headers)
        w.writeln(StringDsc(h));
    w.writeln(SSTR(""));
    w.writeln(SSTR("body"));
    Ptr<SpoolFileWriter::RecipientList> stored = w.close(nullptr, nullptr);
    List<Recipient> mine;
    mine.AppendFrom(stored->list);
    for (Recipient* r = mine.First(); r; r = mine.Next(r))
        r->entryTime = BinaryTime(time++);
    const String& name = m->spoolFile.fileName;
    std::string file(name.pointer, static_cast<size_t>(name.length));
    gQueues.getQueue(StringDsc(domain), StringDsc(vmta))->enter(mine);
    return file;
}

// Writes and completes one message in a new spool file; returns its
// recipients.
inline Ptr<SpoolFileWriter::RecipientList> receive(SpoolFileWriter& w, unsigned flags = 0,
                                                   std::initializer_list<const char*> rcpts = {"r@y.example"})
{
    beginMessage(w, gSpool.newMessage(flags), rcpts);
    w.writeln(SSTR("Subject: t"));
    w.writeln(SSTR(""));
    w.writeln(SSTR("body"));
    return w.close(nullptr, nullptr);
}

// gSpool over spool locations in a temporary directory, logging to a file
// there.
class SpoolEnv {
public:
    explicit SpoolEnv(int locations = 1)
        : files(new RealFileSystem()), config(new OvConfig("/etc/orvn/", files)), sink(new IgnoringSink())
    {
        context.fileSystem = files;
        for (int i = 0; i < locations; ++i) {
            std::string loc = dir.path + "/spool" + std::to_string(i);
            fs::create_directories(loc);
            locationPaths.push_back(loc + "/");
            set("spool", {loc.c_str()});
        }
        logPath = dir.path + "/log";
        log.Open(CString(logPath.c_str()), nullptr);
        savedLog = gLog;
        gLog = &log;
        gSpool.setQueues(&queues);
        gSpool.setOwner(-1, -1);
    }
    ~SpoolEnv()
    {
        queues.clear();
        gSpool.clear();
        gSpool.setQueues(nullptr);
        Message::setReleaseHandler(nullptr);
        gLog = savedLog;
    }

    void set(const char* name, std::initializer_list<const char*> values)
    {
        ArgList args;
        for (const char* value : values)
            args.append(StringDsc(), value);
        config->set(StringDsc(name), args, context, Ptr<CfgChecker>(new NoChecks()), sink);
    }

    // Phase 1 of the start-up; false with the reason in error.
    bool start()
    {
        gSpool.reloadConfig(config);
        String text;
        bool ok = gSpool.initializePhase1(text, config);
        error = std::string(text.pointer, static_cast<size_t>(text.length));
        return ok;
    }

    // The log lines without their time stamps, read from the start or from
    // the last mark.
    std::vector<std::string> logLines()
    {
        log.flush();
        std::string text = readFile(logPath).substr(logMark);
        std::vector<std::string> lines;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            size_t cut = line.find(' ', line.find(' ') + 1);
            lines.push_back(cut == std::string::npos ? line : line.substr(cut + 1));
        }
        return lines;
    }
    void markLog()
    {
        log.flush();
        logMark = readFile(logPath).size();
    }

    // A second configuration with the same locations.
    class ConfigOnly {
    public:
        explicit ConfigOnly(SpoolEnv& env)
            : config(new OvConfig("/etc/orvn/", env.files)), sink(new IgnoringSink())
        {
            context.fileSystem = env.files;
            for (const std::string& p : env.locationPaths)
                set("spool", {p.c_str()});
        }
        void set(const char* name, std::initializer_list<const char*> values)
        {
            ArgList args;
            for (const char* value : values)
                args.append(StringDsc(), value);
            config->set(StringDsc(name), args, context, Ptr<CfgChecker>(new NoChecks()), sink);
        }
        Ptr<OvConfig> config;
        OvConfig::ReadContext context;
        Ptr<IgnoringSink> sink;
    };

    TempDir dir;
    std::vector<std::string> locationPaths;
    Ptr<FileSystem> files;
    Ptr<OvConfig> config;
    OvConfig::ReadContext context;
    Ptr<IgnoringSink> sink;
    std::string logPath;
    LogFile log;
    LogFile* savedLog = nullptr;
    KeepingQueues queues;
    std::string error;
    size_t logMark = 0;
};

}  // namespace spoolfix
