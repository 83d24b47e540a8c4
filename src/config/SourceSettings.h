// The settings of one source block: how mail from one kind of client is
// treated. A plain value record read field by field and copied by value;
// the settings of a connection are combined from several records with
// inheritFrom.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "config/CfgChecker.h"
#include "config/SettingValue.h"
#include "io/TraceSink.h"
#include "lang/Object.h"
#include "lang/String.h"

class SourceSettings {
public:
    enum DateHeaderAction : int32_t {
        DATE_HEADER_NO = 0,
        DATE_HEADER_YES = 1,
        DATE_HEADER_OVERRIDE = 2,
    };
    enum DateHeaderTime : int32_t {
        DATE_HEADER_TIME_RECEPTION = 0,
        DATE_HEADER_TIME_DELIVERY = 1,
    };

    // DSN return type codes: bit 0x80 marks the type as requested by the
    // sender (passed on as RET); the low bits are 0 full message, 1 headers.
    static constexpr int32_t DSN_RETURN_REQUESTED = 0x80;
    static constexpr int32_t DSN_RETURN_FULL = 0;
    static constexpr int32_t DSN_RETURN_HEADERS = 1;

// Every setting in record order: X(value type, member, default, directive,
// value syntax). The syntaxes are the parse functions of SourceSettings.cpp.
#define OV_SOURCE_SETTINGS(X)                                                                    \
    X(bool, logConnections, false, "log-connections", Boolean)                                  \
    X(bool, logCommands, false, "log-commands", Boolean)                                        \
    X(bool, logData, false, "log-data", Boolean)                                                \
    X(bool, autoQualifyDomain, true, "auto-qualify-domain", Boolean)                            \
    X(uint32_t, maxMessageSize, 0u, "max-message-size", CountOrUnlimited)                       \
    X(uint32_t, maxRcptPerMessage, 0u, "max-rcpt-per-message", CountOrUnlimited)                \
    X(bool, tooManyRcptsFailsMessage, false, "too-many-rcpts-fails-message", Boolean)           \
    X(bool, hideMessageSource, false, "hide-message-source", Boolean)                           \
    X(bool, processXVirtualMta, false, "process-x-virtual-mta", Boolean)                        \
    X(bool, processXEnvid, false, "process-x-envid", Boolean)                                   \
    X(bool, processXJob, false, "process-x-job", Boolean)                                       \
    X(bool, retainXVirtualMta, false, "retain-x-virtual-mta", Boolean)                          \
    X(bool, retainXJob, false, "retain-x-job", Boolean)                                         \
    X(bool, smtpService, true, "smtp-service", Boolean)                                         \
    X(bool, alwaysAllowRelaying, false, "always-allow-relaying", Boolean)                       \
    X(bool, disconnectOnTransientError, false, "disconnect-on-transient-error", Boolean)        \
    X(String, defaultVirtualMta, String(), "default-virtual-mta", VmtaOrPoolName)               \
    X(String, patternList, String(), "pattern-list", PatternListName)                           \
    X(bool, removeReceivedHeaders, false, "remove-received-headers", Boolean)                   \
    X(bool, addMessageIdHeader, false, "add-message-id-header", Boolean)                        \
    X(bool, addReceivedHeader, true, "add-received-header", Boolean)                            \
    X(bool, allowMailmerge, false, "allow-mailmerge", Boolean)                                  \
    X(bool, oldMailmergeProtocol, false, "old-mailmerge-protocol", Boolean)                     \
    X(bool, allowAuth, true, "allow-auth", Boolean)                                             \
    X(bool, allowUnencryptedPlainAuth, false, "allow-unencrypted-plain-auth", Boolean)          \
    X(bool, brokenAuthClients, true, "broken-auth-clients", Boolean)                            \
    X(bool, requireAuth, false, "require-auth", Boolean)                                        \
    X(String, jobidHeader, String(), "jobid-header", Text)                                      \
    X(String, jobIdPrefix, String(), "job-id-prefix", Text)                                     \
    X(bool, checkMfromInbound, false, "check-mfrom-inbound", Boolean)                           \
    X(String, checkMfromInboundBestGuess, String(), "check-mfrom-inbound-best-guess", Text)     \
    X(bool, rejectMfromCheckTemperror, true, "reject-mfrom-check-temperror", Boolean)           \
    X(bool, rejectMfromCheckPermerror, true, "reject-mfrom-check-permerror", Boolean)           \
    X(bool, rejectMfromCheckFail, true, "reject-mfrom-check-fail", Boolean)                     \
    X(bool, checkDomainkeysInbound, false, "check-domainkeys-inbound", Boolean)                 \
    X(bool, checkDkimInbound, false, "check-dkim-inbound", Boolean)                             \
    X(bool, checkPraInbound, false, "check-pra-inbound", Boolean)                               \
    X(String, checkPraInboundBestGuess, String(), "check-pra-inbound-best-guess", Text)         \
    X(bool, traceMfromCheck, false, "trace-mfrom-check", Boolean)                               \
    X(bool, tracePraCheck, false, "trace-pra-check", Boolean)                                   \
    X(bool, traceDomainkeysCheck, false, "trace-domainkeys-check", Boolean)                     \
    X(bool, traceDkimCheck, false, "trace-dkim-check", Boolean)                                 \
    X(uint32_t, maxMessageHops, 100u, "max-message-hops", Count)                                \
    X(String, rewriteList, String(), "rewrite-list", RewriteListName)                           \
    X(int32_t, dsnReturnDefault, DSN_RETURN_HEADERS, "dsn-return-default", DsnReturn)           \
    X(bool, verpDefault, false, "verp-default", Boolean)                                        \
    X(bool, resetUponQuit, false, "reset-upon-quit", Boolean)                                   \
    X(DateHeaderAction, addDateHeader, DATE_HEADER_NO, "add-date-header", AddDateHeader)        \
    X(DateHeaderTime, dateHeaderTime, DATE_HEADER_TIME_RECEPTION, "date-header-time",           \
      DateHeaderTimeValue)                                                                       \
    X(String, removeHeader, String(), "remove-header", Text)                                    \
    X(String, sourceGroup, String(), "source-group", SourceGroupName)                           \
    X(bool, alwaysAllowApiSubmission, false, "always-allow-api-submission", Boolean)            \
    X(bool, acceptInvalidRecipients, false, "accept-invalid-recipients", Boolean)               \
    X(String, bcc, String(), "bcc", EmailAddressText)

#define OV_SOURCE_SETTINGS_DECLARE(type_, member_, default_, directive_, syntax_) \
    SettingValue<type_> member_;
    OV_SOURCE_SETTINGS(OV_SOURCE_SETTINGS_DECLARE)
#undef OV_SOURCE_SETTINGS_DECLARE

    // Every setting at its default, still default and not inherited.
    SourceSettings();
    SourceSettings(const SourceSettings&) = default;
    SourceSettings& operator=(const SourceSettings&) = default;

    // One directive of a source block: the name (case ignored) and the
    // line's first argument. ParseException for unknown directives, boolean
    // and number syntax; ConfigurationException for dsn-return-default and
    // date-header-time values; the address exceptions for bcc. A failing
    // line stores nothing. Names of other blocks go to checker (when given)
    // for verification after the load; warnings (none at present) go to
    // warnings.
    void set(const StringDsc& name, const StringDsc& value, Ptr<CfgChecker> checker, Ptr<TraceSink> warnings);
    // The names set accepts, in record order.
    static std::vector<std::string_view> directiveNames();

    // Each setting still default here and not default in other takes
    // other's value and is marked inherited; of several calls the first
    // that supplies a setting decides it.
    void inheritFrom(const SourceSettings& other);

    // "no", "yes", "override"; "?" for any other value.
    static String dateHeaderAction2String(DateHeaderAction action);
    // "reception", "delivery"; "?" for any other value.
    static String dateHeaderTime2String(DateHeaderTime time);
};
