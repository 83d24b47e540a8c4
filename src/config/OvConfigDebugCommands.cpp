#include "config/OvConfigDebugCommands.h"

#include "config/OvConfig.h"

// Registered in this order during static initialisation.
ShowLocalAddresses gShowLocalAddresses;
ShowVmtaPools gShowVmtaPools;

// Each command holds the snapshot only while it builds the text, so a reload
// meanwhile neither waits for it nor changes what it lists.

bool ShowLocalAddresses::Execute(String& output, const ArgList&) const
{
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    output = config ? config->dbgListLocal() : String();
    return true;
}

bool ShowVmtaPools::Execute(String& output, const ArgList&) const
{
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    output = config ? config->dbgListVmtaPools() : String();
    return true;
}
