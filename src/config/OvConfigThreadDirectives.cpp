// Worker-pool maxima, thread priorities and thread creation settings.
#include "config/ConfigValues.h"
#include "config/OvConfig.h"
#include "config/OvConfigDirectives.h"
#include "lang/Exception.h"

// Builds the table for the directives that size the worker pools and set how threads are created
// and prioritised. OvConfig::set reaches it through directiveGroups and runs the matching entry on
// the configuration being read. Most entries name a field for the setCount or setSwitch template;
// the others convert the first argument in a lambda and assign it. The entries only record values
// in the configuration and start or change no threads, and a repeated directive overwrites the
// earlier value.
OvConfig::DirectiveTable OvConfig::threadDirectives()
{
    using cfgvalue::first;
    using ovdirective::setCount;
    using ovdirective::setSwitch;
    static const Directive table[] = {
        // Unsigned values; one that does not fit the signed field is refused.
        {"total-max-smtp-in", &setCount<&OvConfig::_totalMaxSmtpIn>},
        {"total-max-smtp-out", &setCount<&OvConfig::_totalMaxSmtpOut>},
        {"total-max-dummy-smtp", &setCount<&OvConfig::_totalMaxDummySmtp>},
        {"total-max-cmd", &setCount<&OvConfig::_totalMaxCmd>},
        {"total-max-http", &setCount<&OvConfig::_totalMaxHttp>},
        {"total-max-pipe", &setCount<&OvConfig::_totalMaxPipe>},
        {"total-max-discard", &setCount<&OvConfig::_totalMaxDiscard>},
        {"total-max-file", &setCount<&OvConfig::_totalMaxFile>},
        {"total-max-gm-imprinter", &setCount<&OvConfig::_totalMaxGmImprinter>},
        {"total-max-kvss-signer", &setCount<&OvConfig::_totalMaxKvssSigner>},
        {"total-max-resolver", &setCount<&OvConfig::_totalMaxResolver>},
        {"total-max-bounce-processor", &setCount<&OvConfig::_totalMaxBounceProcessor>},
        {"total-max-feedback-loop-processor", &setCount<&OvConfig::_totalMaxFeedbackLoopProcessor>},
        {"smtp-in-priority",
         [](OvConfig& config, const DirectiveLine& line) { config._smtpInPriority = Priority(first(line.args)); }},
        {"smtp-out-priority",
         [](OvConfig& config, const DirectiveLine& line) { config._smtpOutPriority = Priority(first(line.args)); }},
        {"spool-init-priority",
         [](OvConfig& config, const DirectiveLine& line) { config._spoolInitPriority = Priority(first(line.args)); }},
        {"thread-min-priority",
         [](OvConfig& config, const DirectiveLine& line) {
             // Minimum and maximum priority are read as plain integers and not compared here, so
             // either line may come first.
             config._threadMinPriority = cfgvalue::intValue(first(line.args));
         }},
        {"thread-max-priority",
         [](OvConfig& config, const DirectiveLine& line) {
             config._threadMaxPriority = cfgvalue::intValue(first(line.args));
         }},
        {"thread-reuse", &setSwitch<&OvConfig::_threadReuse>},
        {"thread-scope",
         [](OvConfig& config, const DirectiveLine& line) {
             // Exactly two words are accepted, in any letter case: "system" stores true and
             // "process" stores false. Other text, including none, throws and leaves the field as
             // it was.
             StringDsc value = first(line.args);
             if (value.equalsIgnoreCase("system"))
                 config._threadScopeSystem = true;
             else if (value.equalsIgnoreCase("process"))
                 config._threadScopeSystem = false;
             else
                 throw ConfigurationException(SSTR("invalid value"));
         }},
        {"thread-use-realtime", &setSwitch<&OvConfig::_threadUseRealtime>},
    };
    return table;
}
