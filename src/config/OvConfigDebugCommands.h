// The debug commands that show parts of the configuration in force.
#pragma once

#include "util/DebugCmd.h"

// "show-local-addresses": the local mailboxes, then the aliases.
class ShowLocalAddresses : public DebugCmd {
public:
    ShowLocalAddresses() : DebugCmd("show-local-addresses", 18) {}
    // Replaces output with the listing; the arguments are ignored.
    bool Execute(String& output, const ArgList& args) const override;
};

// "show-vmta-pools": each virtual-MTA pool with its members.
class ShowVmtaPools : public DebugCmd {
public:
    ShowVmtaPools() : DebugCmd("show-vmta-pools", 19) {}
    bool Execute(String& output, const ArgList& args) const override;
};

extern ShowLocalAddresses gShowLocalAddresses;
extern ShowVmtaPools gShowVmtaPools;
