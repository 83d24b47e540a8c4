/*
 * Keeps the diagnostic commands in one list sorted by position, which constructors insert into and
 * Find and Next walk. The list is made by the first constructor to run, so lookups before that
 * return null.
 */
#include "util/DebugCmd.h"

#include <cctype>
#include <climits>

// Constant initialisation makes this null before constructors of static objects run in whatever
// file.
List<DebugCmd>* DebugCmd::_commands = nullptr;

namespace {

bool sameNameIgnoringCase(const StringDsc& a, const StringDsc& b)
{
    if (a.length != b.length)
        return false;
    for (int32_t i = 0; i < a.length; ++i) {
        if (std::tolower(static_cast<unsigned char>(a.pointer[i])) !=
            std::tolower(static_cast<unsigned char>(b.pointer[i])))
            return false;
    }
    return true;
}

}  // namespace

DebugCmd::DebugCmd(const char* name) : DebugCmd(name, INT_MAX) {}

DebugCmd::DebugCmd(const char* name, int position) : _name(name), _position(position)
{
    if (!_commands)
        _commands = new List<DebugCmd>(false, false);
    DebugCmd* after = _commands->First();
    // Passing equal positions keeps registration order among them: with 10, 20 and INT_MAX
    // present, a new 20 goes just before INT_MAX.
    while (after && after->_position <= position)
        after = _commands->Next(after);
    if (after)
        _commands->LinkBefore(after, this);
    else
        _commands->Append(this);
}

DebugCmd::~DebugCmd()
{
    // A command that goes away must not stay reachable through the registry.
    if (_commands)
        _commands->Unlink(this);
}

DebugCmd* DebugCmd::Find(const StringDsc& name)
{
    if (!_commands)
        return nullptr;
    for (DebugCmd* cmd = _commands->First(); cmd; cmd = _commands->Next(cmd)) {
        if (sameNameIgnoringCase(cmd->_name, name))
            return cmd;
    }
    return nullptr;
}

DebugCmd* DebugCmd::Next(const DebugCmd* cmd)
{
    if (!_commands)
        return nullptr;
    return _commands->Next(cmd);
}
