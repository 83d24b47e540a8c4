// Named diagnostic commands. Each command is an object of static lifetime
// that registers itself, on construction, in one process-wide list.
#pragma once

#include "lang/String.h"
#include "util/ArgList.h"
#include "util/Item.h"

class DebugCmd : public Item {
public:
    // Copies the name and appends the command to the registry.
    explicit DebugCmd(const char* name);
    // The same, placed by position (ascending) before every command of a
    // higher position and every command registered without one, so that
    // the listing order does not depend on the order of static
    // initialisation between files.
    DebugCmd(const char* name, int position);
    DebugCmd(const DebugCmd&) = delete;
    DebugCmd& operator=(const DebugCmd&) = delete;
    // Leaves the registry.
    ~DebugCmd() override;

    // Runs the command: true with the result appended to output, or false
    // with the error text in output.
    virtual bool Execute(String& output, const ArgList& args) const = 0;

    const String& getName() const { return _name; }

    // The first command registered under name, compared without regard to
    // case; null when there is none.
    static DebugCmd* Find(const StringDsc& name);
    // The first command for null, else the one registered after cmd; null at
    // the end.
    static DebugCmd* Next(const DebugCmd* cmd);

private:
    String _name;
    int _position;

    // Created by the first registration; never destroyed. Does not own the
    // commands.
    static List<DebugCmd>* _commands;
};
