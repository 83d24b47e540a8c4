// The spool and pickup directives.
#include "config/ConfigValues.h"
#include "config/OvConfig.h"
#include "config/OvConfigDirectives.h"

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
    // "/in" becomes "/in/" and "/in/" stays as it is. Empty text would turn into "/", which is why
    // setPickup rejects empty values before calling this.
    if (!dir.endsWith(SSTR("/")))
        dir.append('/');
}

}  // namespace

// Adds one directory to _spoolLocations, keeping the order of the spool lines. The same directory
// given twice is an error, not a replacement.
void OvConfig::addSpoolLocation(const ArgList& args, ReadContext& context, Ptr<TraceSink> sink)
{
    Ptr<File> dir = cfgvalue::pathValue(*context.fileSystem, cfgvalue::first(args), _rootDirectory);
    if (!dir)
        throw ConfigurationException(SSTR("no spool location specified"));
    // Compares File objects, not the argument text, and runs before anything is allocated, so a
    // refused line leaves the list unchanged.
    for (SpoolLocSettings* loc = _spoolLocations.First(); loc; loc = _spoolLocations.Next(loc)) {
        if (loc->directory->equals(Ptr<Object>(dir))) {
            String message("spool location ");
            message.append(dir->getPath()).append(" already configured");
            throw ConfigurationException(message);
        }
    }
    if (args.count() > 1 && sink) {
        sink->write(SSTR("per-spool location file limit ignored (unsupported)"));
        args.takeAll();  // warned of here
    }
    uint32_t fileLimit = args.count() >= 3 ? cfgvalue::unsignedValue(thirdValue(args)) : 0;
    // Allocated only after the checks and conversions that can throw; Append then puts it on the
    // list.
    SpoolLocSettings* location = new SpoolLocSettings(dir);
    location->fileLimit = fileLimit;
    _spoolLocations.Append(location);
}

// Works on local copies and stores both directories only after every check has passed, so a bad
// line leaves the earlier pair intact. The values "/in" and "/bad" are stored as "/in/" and
// "/bad/".
void OvConfig::setPickup(const ArgList& args)
{
    String pickup(cfgvalue::first(args));
    String badMail(cfgvalue::second(args));
    if (pickup.isEmpty())
        throw ConfigurationException(SSTR("no pickup directory specified"));
    if (badMail.isEmpty())
        throw ConfigurationException(SSTR("no \"bad mail\" directory specified"));
    // Unlike a spool location, a pickup path is not resolved against _rootDirectory, so it must
    // begin with "/".
    if (!pickup.startsWith(SSTR("/")))
        throw ConfigurationException(SSTR("pickup directory is not an absolute path"));
    if (!badMail.startsWith(SSTR("/")))
        throw ConfigurationException(SSTR("\"bad mail\" directory is not an absolute path"));
    terminateDirectory(pickup);
    terminateDirectory(badMail);
    _pickupDir = pickup;
    _badMailDir = badMail;
}

// Both spool-max-recipients and spool-max-files lead to the same handler and field, so if both
// appear, the later line wins.
OvConfig::DirectiveTable OvConfig::spoolDirectives()
{
    using namespace cfgvalue;
    using ovdirective::setCount;
    using ovdirective::setSwitch;
    // spool-max-files is the older name of spool-max-recipients.
    static constexpr auto maxRecipients = [](OvConfig& config, const DirectiveLine& line) {
        // The handler serves two names, so the name on the line decides whether to warn; the value
        // is stored in either case.
        if (line.name.equalsIgnoreCase("spool-max-files") && line.sink)
            line.sink->write(SSTR("spool-max-files obsolete; use spool-max-recipients instead"));
        StringDsc value = first(line.args);
        // "auto" in any letter case is stored as -1; other text has to pass countValue.
        config._spoolMaxRecipients = value.equalsIgnoreCase("auto") ? -1 : countValue(value);
    };
    // Entries that only assign a switch or a count use the shared templates; the lambdas are for
    // values needing another conversion or a check.
    static const Directive table[] = {
        {"spool",
         [](OvConfig& config, const DirectiveLine& line) {
             config.addSpoolLocation(line.args, line.context, line.sink);
         }},
        {"spool-min-free-space",
         [](OvConfig& config, const DirectiveLine& line) {
             config._spoolMinFreeSpace = megabytesValue(first(line.args));
         }},
        {"spool-init-threads", &setCount<&OvConfig::_spoolInitThreads>},
        {"spool-max-recycled-files", &setCount<&OvConfig::_spoolMaxRecycledFiles>},
        {"spool-delete-corrupted", &setSwitch<&OvConfig::_spoolDeleteCorrupted>},
        {"spool-delete-unsupported", &setSwitch<&OvConfig::_spoolDeleteUnsupported>},
        {"spool-max-recipients", maxRecipients},
        {"spool-max-files", maxRecipients},
        {"spool-log-errors", &setSwitch<&OvConfig::_spoolLogErrors>},
        {"sync-msg-create", &setSwitch<&OvConfig::_syncMsgCreate>},
        {"sync-msg-update", &setSwitch<&OvConfig::_syncMsgUpdate>},
        {"pickup", [](OvConfig& config, const DirectiveLine& line) { config.setPickup(line.args); }},
        {"pickup-retry-interval",
         [](OvConfig& config, const DirectiveLine& line) {
             int32_t seconds = intervalValue(first(line.args));
             // The check precedes the assignment, so a refused zero leaves the previous interval
             // untouched.
             if (seconds == 0)
                 throw ConfigurationException(SSTR("interval too short"));
             config._pickupRetryInterval = seconds;
         }},
        {"pickup-debug", &setSwitch<&OvConfig::_pickupDebug>},
    };
    return table;
}
