// The spool store: up to 16 spool locations of numbered directories and
// files; hands an empty open spool file to every new message, takes it back
// when the message is released, keeps emptied files for reuse, bounds the
// recipients held, watches free disk space and scans the spool at start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "config/OvConfig.h"
#include "io/SecurityAttr.h"
#include "lang/Monitor.h"
#include "lib/status.h"
#include "spool/Message.h"
#include "spool/Recipient.h"
#include "util/BitField.h"
#include "util/DebugCmd.h"


class SpoolLoc;
class SpoolInitThread;

class SpoolDir : public Item {
public:
    SpoolDir(SpoolLoc* location, int dirNumber, const StringDsc& dirPath)
        : loc(location), number(dirNumber), path(dirPath) {}
    ~SpoolDir() override = default;

    SpoolLoc* loc;
    int number;
    String path;  // location path, directory name, "/"
    BitField<4096> filesUsed;
    BitField<4096> filesExists;
};

class SpoolLoc {
public:
    SpoolLoc() : recycled(false), reserve(false), number(0), nFiles(0), nFilesInUse(0), minFilesPurge(0) {}

    String path;  // the configured directory and "/"
    List<Message> recycled;  // newest first; deleted by the store
    // Empty files made ahead of demand, open, their entries on disk; their
    // numbers stay marked used. Deleted by the store.
    List<Message> reserve;
    int number;
    List<SpoolDir> dirs;
    BitField<4096> dirExists;
    int nFiles;
    int nFilesInUse;
    int minFilesPurge;
    // Free numbers whose empty file exists, at most (a hint for reuse).
    int nFreeFiles = 0;
    // Turn of the directories new files are spread over.
    unsigned spreadTurn = 0;
    // Making another directory failed; new files use those there are.
    bool noNewDirs = false;
};

class SpoolReserveThread;

// What the store needs of the queues: their recipient total, and entering
// the recipients of a loaded message (the list is empty afterwards;
// EmailAddressException leaves them in it).
class SpoolQueues {
public:
    virtual int getQueuedRecipients() const = 0;
    virtual void tryEnter(List<Recipient>& rcpts, Ptr<OvConfig const> config, int flags) = 0;

protected:
    ~SpoolQueues() = default;
};

// The queue registry's hand-off, used while no other is set.
SpoolQueues* defaultSpoolQueues();

class OvSpool : public Monitor, public MessageReleaseHandler {
public:
    static constexpr unsigned maxLocations = 16;
    // New files go to this many directories of a location in turn.
    static constexpr int spreadDirs = 16;
    // Files kept in reserve over all locations by default.
    static constexpr int defaultReserve = 512;
    // newMessage flag: skip the recipient-limit and free-space checks.
    static constexpr unsigned NoLimits = 1;

    OvSpool();
    ~OvSpool() override;

    // A new message with an open, empty spool file of its own.
    Ptr<Message> newMessage(unsigned flags);
    void DelMessage(Message* message) override;
    // Drops a message held only by p without releasing its file; its number
    // stays in use until the next start.
    void IgnoreMessage(Ptr<Message>& p);
    // For the exit, once no thread delivers: a message released from now on
    // keeps its file as it stands, so that recipients still queued are
    // loaded again at the next start.
    void shutdown();

    void checkDiskSpace();
    bool isDiskFull() const;
    int getMaxRecipients() const;
    int getTotalRecipientsInQueue() const;

    // Starts the thread that keeps perLocation empty files ready in each
    // location (0: defaultReserve over all), from the first newMessage on;
    // newMessage then never creates a file. The thread's files have their
    // directories synced before any is handed out.
    void startReserve(int perLocation = 0);
    // Stops that thread; the reserve stays until the locations go.
    void stopReserve();
    // Files waiting in the reserves.
    int getReserveCount() const;
    // For the reserve thread: makes files until interrupted.
    void runReserve();

    // Purges at most one directory; true when one was purged.
    bool Purge();
    // Purge() until a pass deletes nothing; the number of files deleted.
    int PurgeAll();
    bool PurgeSpoolDirL(SpoolLoc* loc, SpoolDir* dir);
    uint32_t NewSpoolDirL(SpoolLoc*& loc, SpoolDir*& dir);

    bool initializePhase1(String& errorText, Ptr<OvConfig const> config);
    bool initializePhase2(String& errorText);
    // Waits for the loading threads that initializePhase2 started.
    void joinLoaders();
    void reloadConfig(Ptr<OvConfig const> config);
    void DbgDump(String& out) const;

    // The queues that take loaded messages and give the recipient total.
    void setQueues(SpoolQueues* queues);
    SpoolQueues* getQueues() const;

    // For the loader: the next message to load (null when none is left), its
    // position in the load and the total.
    Ptr<Message> takeNextToLoad(int& loaded, int& total, bool& last);
    // A message whose file could not be read, with the loads tried so far:
    // loaded again at the next retry (SpoolInitThread::retryLoads).
    struct LoadRetry {
        Ptr<Message> message;
        int attempts;
    };
    void retryLoadLater(Ptr<Message>& message, int attempts);
    std::vector<LoadRetry> takeLoadRetries();
    void setLastPercent(int percent);
    int getLastPercent() const;

    unsigned getLocationCount() const { return _nLocs; }
    const SpoolLoc& getLocation(unsigned i) const { return _locations[i]; }
    // The user and group given to spool files and directories (-1: left);
    // without it, start-up looks up the user and group orvn.
    void setOwner(int uid, int gid);
    // For a test that shuts the store down and starts it again.
    void clear();

private:
    friend class SpoolInitThread;
    void releaseLocations();
    void destroyRecycledL(SpoolLoc& loc, Message* m);
    // A free number for a new message of loc (an existing empty file first,
    // else spread over the directories); loc may change when its own are
    // full. A non-zero status when none can be had.
    uint32_t allocateL(SpoolLoc*& loc, Message*& message);
    // Gives back a number that allocateL handed out and never used.
    void unallocateL(Message* m);
    // Opens or creates m's file for a new message; false with status when
    // it exists although taken for free (logged, m retired).
    void openNewFile(Message* m, bool& created);
    bool reserveLowL() const;
    void logDiskState(bool full, int64_t freeBytes);

    int _maxRecipients;
    int64_t _minFreeSpace;
    bool _diskFull;
    Ptr<SecurityAttr const> _dirAttr;
    Ptr<SecurityAttr const> _fileAttr;
    unsigned _nLocs;
    SpoolLoc _locations[maxLocations];
    int _recycledShare;
    int _nextLoc;
    std::deque<Ptr<Message>> _loadList;
    std::vector<LoadRetry> _loadRetries;
    int _totalToLoad;
    int _lastPercent;
    int _uid;
    int _gid;
    bool _ownerGiven = false;
    SpoolQueues* _queues;
    Ptr<OvConfig const> _config;
    std::vector<Ptr<SpoolInitThread>> _loaders;
    Ptr<SpoolReserveThread> _reserveThread;
    int _reserveTarget = 0;  // per location; 0 while no thread keeps one
    bool _reserveWanted = false;  // a message has asked for a file
    uint32_t _reserveStatus = 0;  // the thread's last failure, 0 after a success
    String _reserveFailure;  // the file it failed on
    std::atomic<bool> _shutDown{false};
};

extern OvSpool gSpool;

// Truncates the message's file to 0 bytes when it holds data.
void MarkFileEmpty(Message* message);

class DumpSpoolCmd : public DebugCmd {
public:
    DumpSpoolCmd() : DebugCmd("dump-spool", 16) {}
    bool Execute(String& output, const ArgList& args) const override;
};

class PurgeSpoolCmd : public DebugCmd {
public:
    PurgeSpoolCmd() : DebugCmd("purge-spool", 17) {}
    bool Execute(String& output, const ArgList& args) const override;
};

extern DumpSpoolCmd gDumpSpoolCmd;
extern PurgeSpoolCmd gPurgeCmd;
