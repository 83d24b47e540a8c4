// The per-destination settings of a queue: one record per domain block,
// merged from more general records by inheritFrom.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "config/CfgChecker.h"
#include "config/DKIMOptions.h"
#include "config/SettingValue.h"
#include "io/TraceSink.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "util/ArgList.h"
#include "util/LinkedList.h"

// A declaration is enough, since serialize takes the processor by reference; users of the settings
// are spared its header.
class XmlProcessor;

// Each setting is a public SettingValue that holds the value together with the state inheritFrom
// relies on. Merge the nearest record first: if maxSmtpOut is still default here, a nearer record
// sets 5 and a farther one 50, the first merge gives 5 and the second leaves it, because the
// setting no longer counts as default. Merging in the opposite order would give 50.
class QueueSettings {
public:
    enum Type {
        // The default type, and the one type for which getMinWorkers returns a setting instead of
        // 0.
        TYPE_SMTP = 0,
        TYPE_PIPE = 1,
        TYPE_DISCARD = 2,
        TYPE_FILE = 3,
        // Its worker limit is maxGmImprinter, whose default is -1, and not maxSmtpOut.
        TYPE_GM_IMPRINTER = 4,
        // Limited by maxKvssSigner, which likewise starts at -1.
        TYPE_KVSS_SIGNER = 5,
        TYPE_BOUNCE_PROCESSOR = 6,
        // Its text is "feedback-loop-processor", so the enumerator's abbreviation does not appear
        // in output made with typeToText.
        TYPE_FBL_PROCESSOR = 7,
    };
    enum FileFormatType {
        FORMAT_APPEND_MBOX = 0,
        // The default, although it is not the enumerator with value 0; a zeroed field would mean
        // FORMAT_APPEND_MBOX instead.
        FORMAT_NEWFILE_PLAIN = 1,
        FORMAT_NEWFILE_PICKUP = 2,
    };

// Every setting in declaration order: X(value type, member, default value).
// Counts and times are signed 32-bit; -1 means unlimited or never where
// the setting allows it.
#define OV_QUEUE_SETTINGS(X)                                                  \
    X(Type, type, TYPE_SMTP)                                                  \
    X(String, fileDestination, String())                                      \
    X(FileFormatType, fileFormat, FORMAT_NEWFILE_PLAIN)                       \
    X(int32_t, maxSmtpOut, 20)                                                \
    X(int32_t, minSmtpOut, 1)                                                 \
    X(int32_t, mxConnectionAttempts, 1)                                       \
    X(int32_t, maxRcptPerMessage, 1000)                                       \
    X(int32_t, maxMsgPerConnection, -1)                                       \
    X(int32_t, bounceAfter, 345600)                                           \
    X(int32_t, checkExpirationEvery, 600)                                     \
    X(int32_t, retryAfter, 600)                                               \
    X(bool, retryUponNewMail, false)                                          \
    X(bool, logResolution, false)                                             \
    X(bool, logConnections, false)                                            \
    X(bool, logMessages, false)                                               \
    X(bool, logCommands, false)                                               \
    X(bool, logData, false)                                                   \
    X(String, route, String())                                                \
    X(bool, assumeDeliveryUponDataTerminationTimeout, false)                  \
    X(bool, bounceUpon5xxGreeting, true)                                      \
    X(bool, bounceUponNoMx, false)                                            \
    X(bool, bounceUponTransferFailure, false)                                 \
    X(bool, bounceUponPixTransferFailure, false)                              \
    X(bool, pixBugWorkaround, true)                                           \
    X(uint32_t, maxEventsRecorded, 10u)                                       \
    X(bool, logTransferFailures, false)                                       \
    X(bool, allowCancelDuringTransfer, true)                                  \
    X(String, command, String())                                              \
    X(int32_t, connectTimeout, 120)                                           \
    X(int32_t, smtpGreetingTimeout, 300)                                      \
    X(int32_t, dataSendTimeout, 180)                                          \
    X(int32_t, smtpDataTerminationTimeout, 600)                               \
    X(int32_t, smtpDefaultTimeout, 600)                                       \
    X(String, maxConnectRate, String("unlimited"))                            \
    X(String, maxMsgRate, String("unlimited"))                                \
    X(int32_t, rateLimitMaxWait, 10)                                          \
    X(bool, ignore8BitMime, false)                                            \
    X(bool, ignoreChunking, false)                                            \
    X(bool, useStartTls, false)                                               \
    X(bool, requireStartTls, true)                                            \
    X(bool, verifyStartTlsPeer, false)                                        \
    X(bool, useUnencryptedPlainAuth, false)                                   \
    X(String, smtpPatternList, String())                                      \
    X(int32_t, queuePriority, 50)                                             \
    X(bool, allowPriorityInterruption, true)                                  \
    X(bool, allowPriorityInterruptionDuringTransfer, false)                   \
    X(String, authUsername, String())                                         \
    X(String, authPassword, String())                                         \
    X(bool, checkMfromOutbound, false)                                        \
    X(bool, checkPraOutbound, false)                                          \
    X(bool, alwaysSendEhloAfterAuth, false)                                   \
    X(bool, addGmToken, false)                                                \
    X(bool, dkimSign, false)                                                  \
    X(String, dkimIdentity, String(DKIMOptions::ID_SENDER_OR_FROM))           \
    X(String, dkimIdentityFallback, String())                                 \
    X(bool, dkSign, false)                                                    \
    X(bool, kvssSign, false)                                                  \
    X(int32_t, skipImprintingAfter, -1)                                       \
    X(int32_t, maxGmImprinter, -1)                                            \
    X(bool, imprintingErrorsPermanent, true)                                  \
    X(int32_t, maxKvssSigner, -1)                                             \
    X(bool, kvssErrorsPermanent, true)                                        \
    X(int32_t, backoffRetryAfter, 3600)                                       \
    X(String, backoffMaxConnectRate, String("unlimited"))                     \
    X(String, backoffMaxMsgRate, String("unlimited"))                         \
    X(String, backoffNotify, String())                                        \
    X(String, backoffRerouteToVirtualMta, String())                           \
    X(int32_t, backoffToNormalAfter, -1)                                      \
    X(bool, backoffToNormalAfterDelivery, false)                              \
    X(String, queueTo, String())                                              \
    X(bool, deliverLocalDsn, true)                                            \
    X(bool, dsnFormatPlainText, false)                                        \
    X(int32_t, defaultSmtpPort, 25)                                           \
    X(int32_t, maxColdVirtualMtaMsg, 0)                                       \
    X(int32_t, maxErrorsPerConnection, -1)                                    \
    X(String, rerouteToVirtualMta, String())                                  \
    X(bool, removeSenderHeader, false)                                        \
    X(bool, smtp421MeansMxUnavailable, false)                                 \
    X(bool, smtp553MeansInvalidMailbox, false)

// Turns a list entry into a member: X(int32_t, maxSmtpOut, 20) becomes "SettingValue<int32_t>
// maxSmtpOut;". The default is ignored here and used by the constructor, which expands the same
// list. A type with a comma outside parentheses, such as a two-argument template, would be split
// into extra macro arguments and needs an alias first.
#define OV_QUEUE_SETTINGS_DECLARE(type_, member_, default_) SettingValue<type_> member_;
    // Members are initialized in the order they are declared, whatever the initializer list says.
    // As both come from the one list, the two orders agree, with dkimOptions last in each. Adding
    // an entry creates the member, its default and its merging; the directive name that sets it
    // comes from the tables of set and has to be added there.
    OV_QUEUE_SETTINGS(OV_QUEUE_SETTINGS_DECLARE)
#undef OV_QUEUE_SETTINGS_DECLARE

    // The DKIM options (dkim-algorithm and the other "dkim-" options), each
    // with its own flags; placed after dkim-identity-fallback in the
    // declaration order.
    DKIMOptions dkimOptions;

    // Every setting at its default, still default and not inherited.
    QueueSettings();
    // Copies the whole SettingValue objects, not just their values, and the DKIM options with
    // them. Declaring the copy operations also keeps the compiler from generating moves, so moving
    // a record copies it.
    QueueSettings(const QueueSettings&) = default;
    // Replaces every setting, including those set explicitly here; use inheritFrom to fill in just
    // the missing ones. Assignment is not virtual: through a reference to this class it leaves the
    // other parts of a derived object as they were.
    QueueSettings& operator=(const QueueSettings&) = default;
    // Virtual so that a derived object can be deleted through a pointer to this class. The other
    // methods declared here are not virtual, so a derived class can hide them but not change what
    // a call through QueueSettings does.
    virtual ~QueueSettings();

    // Fills the settings still default here from general's explicit or
    // inherited values.
    void inheritFrom(const QueueSettings& general);

    // One directive of a domain block: name as written (case ignored), the
    // value from the first argument. Errors are ParseException,
    // ConfigurationException or the address exceptions; warnings go to sink.
    void set(const StringDsc& name, const ArgList& args, Ptr<CfgChecker> checker, Ptr<TraceSink> sink);
    // Every name set accepts, from its own tables (those of the DKIM options
    // last), aliases included.
    static std::vector<std::string_view> directiveNames();

    // The queue settings XML.
    void serialize(XmlProcessor& out) const;

    // Returns a string literal, never null: the caller must not free it and may keep the pointer.
    static const char* typeToText(Type type);                       // "???" when unknown
    // Also returns a literal that the caller must not free. Pass fileFormat.value, as the setting
    // itself is a SettingValue.
    static const char* fileFormatToText(const FileFormatType& format);  // "???" when unknown

    // max-smtp-out for smtp, max-gm-imprinter for gm-imprinter,
    // max-kvss-signer for kvss-signer, else -1.
    int32_t getMaxWorkers() const;
    // min-smtp-out for smtp, else 0.
    int32_t getMinWorkers() const;
    // The backoff-notify addresses in order, as StringObjects.
    Ptr<LinkedList> getBackoffNotify() const;
};
