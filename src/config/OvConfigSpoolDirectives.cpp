// The spool and pickup directives.
#include "config/ConfigValues.h"
#include "config/OvConfig.h"

#include "lang/Exception.h"

namespace {

// The value text of the third argument, the empty text when absent.
StringDsc thirdValue(const ArgList& args)
{
    const ArgList::Arg* arg = args.next(args.next(args.first()));
    return arg ? StringDsc(arg->value) : StringDsc();
}

// Appends "/" unless the text already ends in one.
void terminateDirectory(String& dir)
{
    if (!dir.endsWith(SSTR("/")))
        dir.append('/');
}

}  // namespace

void OvConfig::addSpoolLocation(const ArgList& args, ReadContext& context, Ptr<TraceSink> sink)
{
    Ptr<File> dir = cfgvalue::pathValue(*context.fileSystem, cfgvalue::first(args), _rootDirectory);
    if (!dir)
        throw ConfigurationException(SSTR("no spool location specified"));
    for (SpoolLocSettings* loc = _spoolLocations.First(); loc; loc = _spoolLocations.Next(loc)) {
        if (loc->directory->equals(Ptr<Object>(dir))) {
            String message("spool location ");
            message.append(dir->getPath()).append(" already configured");
            throw ConfigurationException(message);
        }
    }
    if (args.count() > 1 && sink)
        sink->write(SSTR("per-spool location file limit ignored (unsupported)"));
    uint32_t fileLimit = args.count() >= 3 ? cfgvalue::unsignedValue(thirdValue(args)) : 0;
    SpoolLocSettings* location = new SpoolLocSettings(dir);
    location->fileLimit = fileLimit;
    _spoolLocations.Append(location);
}

void OvConfig::setPickup(const ArgList& args)
{
    String pickup(cfgvalue::first(args));
    String badMail(cfgvalue::second(args));
    if (pickup.isEmpty())
        throw ConfigurationException(SSTR("no pickup directory specified"));
    if (badMail.isEmpty())
        throw ConfigurationException(SSTR("no \"bad mail\" directory specified"));
    if (!pickup.startsWith(SSTR("/")))
        throw ConfigurationException(SSTR("pickup directory is not an absolute path"));
    if (!badMail.startsWith(SSTR("/")))
        throw ConfigurationException(SSTR("\"bad mail\" directory is not an absolute path"));
    terminateDirectory(pickup);
    terminateDirectory(badMail);
    _pickupDir = pickup;
    _badMailDir = badMail;
}

bool OvConfig::setSpoolDirective(const StringDsc& name, const ArgList& args, ReadContext& context, Ptr<CfgChecker>,
                                 Ptr<TraceSink> sink)
{
    using namespace cfgvalue;
    if (name.equalsIgnoreCase("spool")) {
        addSpoolLocation(args, context, sink);
    } else if (name.equalsIgnoreCase("spool-min-free-space")) {
        _spoolMinFreeSpace = megabytesValue(first(args));
    } else if (name.equalsIgnoreCase("spool-init-threads")) {
        _spoolInitThreads = countValue(first(args));
    } else if (name.equalsIgnoreCase("spool-max-recycled-files")) {
        _spoolMaxRecycledFiles = countValue(first(args));
    } else if (name.equalsIgnoreCase("spool-delete-corrupted")) {
        _spoolDeleteCorrupted = booleanValue(first(args));
    } else if (name.equalsIgnoreCase("spool-delete-unsupported")) {
        _spoolDeleteUnsupported = booleanValue(first(args));
    } else if (name.equalsIgnoreCase("spool-max-recipients") || name.equalsIgnoreCase("spool-max-files")) {
        if (name.equalsIgnoreCase("spool-max-files") && sink)
            sink->write(SSTR("spool-max-files obsolete; use spool-max-recipients instead"));
        StringDsc value = first(args);
        _spoolMaxRecipients = value.equalsIgnoreCase("auto") ? -1 : countValue(value);
    } else if (name.equalsIgnoreCase("spool-log-errors")) {
        _spoolLogErrors = booleanValue(first(args));
    } else if (name.equalsIgnoreCase("sync-msg-create")) {
        _syncMsgCreate = booleanValue(first(args));
    } else if (name.equalsIgnoreCase("sync-msg-update")) {
        _syncMsgUpdate = booleanValue(first(args));
    } else if (name.equalsIgnoreCase("pickup")) {
        setPickup(args);
    } else if (name.equalsIgnoreCase("pickup-retry-interval")) {
        int32_t seconds = intervalValue(first(args));
        if (seconds == 0)
            throw ConfigurationException(SSTR("interval too short"));
        _pickupRetryInterval = seconds;
    } else if (name.equalsIgnoreCase("pickup-debug")) {
        _pickupDebug = booleanValue(first(args));
    } else {
        return false;
    }
    return true;
}
