// Worker-pool maxima, thread priorities and thread creation settings.
#include "config/ConfigValues.h"
#include "config/OvConfig.h"
#include "lang/Exception.h"

namespace {

struct PoolMaximum {
    const char* name;
    int32_t OvConfig::*member;
};

}  // namespace

bool OvConfig::setThreadDirective(const StringDsc& name, const ArgList& args, ReadContext&, Ptr<CfgChecker>,
                                  Ptr<TraceSink>)
{
    // Unsigned values; one that does not fit the signed field is refused.
    static const PoolMaximum maxima[] = {
        {"total-max-smtp-in", &OvConfig::_totalMaxSmtpIn},
        {"total-max-smtp-out", &OvConfig::_totalMaxSmtpOut},
        {"total-max-dummy-smtp", &OvConfig::_totalMaxDummySmtp},
        {"total-max-cmd", &OvConfig::_totalMaxCmd},
        {"total-max-http", &OvConfig::_totalMaxHttp},
        {"total-max-pipe", &OvConfig::_totalMaxPipe},
        {"total-max-discard", &OvConfig::_totalMaxDiscard},
        {"total-max-file", &OvConfig::_totalMaxFile},
        {"total-max-gm-imprinter", &OvConfig::_totalMaxGmImprinter},
        {"total-max-kvss-signer", &OvConfig::_totalMaxKvssSigner},
        {"total-max-resolver", &OvConfig::_totalMaxResolver},
        {"total-max-bounce-processor", &OvConfig::_totalMaxBounceProcessor},
        {"total-max-feedback-loop-processor", &OvConfig::_totalMaxFeedbackLoopProcessor},
    };
    for (const PoolMaximum& maximum : maxima) {
        if (name.equalsIgnoreCase(maximum.name)) {
            this->*maximum.member = cfgvalue::countValue(cfgvalue::first(args));
            return true;
        }
    }

    if (name.equalsIgnoreCase("smtp-in-priority")) {
        _smtpInPriority = Priority(cfgvalue::first(args));
    } else if (name.equalsIgnoreCase("smtp-out-priority")) {
        _smtpOutPriority = Priority(cfgvalue::first(args));
    } else if (name.equalsIgnoreCase("spool-init-priority")) {
        _spoolInitPriority = Priority(cfgvalue::first(args));
    } else if (name.equalsIgnoreCase("thread-min-priority")) {
        _threadMinPriority = cfgvalue::intValue(cfgvalue::first(args));
    } else if (name.equalsIgnoreCase("thread-max-priority")) {
        _threadMaxPriority = cfgvalue::intValue(cfgvalue::first(args));
    } else if (name.equalsIgnoreCase("thread-reuse")) {
        _threadReuse = cfgvalue::booleanValue(cfgvalue::first(args));
    } else if (name.equalsIgnoreCase("thread-scope")) {
        StringDsc value = cfgvalue::first(args);
        if (value.equalsIgnoreCase("system"))
            _threadScopeSystem = true;
        else if (value.equalsIgnoreCase("process"))
            _threadScopeSystem = false;
        else
            throw ConfigurationException(SSTR("invalid value"));
    } else if (name.equalsIgnoreCase("thread-use-realtime")) {
        _threadUseRealtime = cfgvalue::booleanValue(cfgvalue::first(args));
    } else {
        return false;
    }
    return true;
}
