// QueueSettings::serialize: the queue settings XML, one element per setting
// that matters for the record's queue type. auth-password is never written.
#include "config/QueueSettings.h"
#include "config/XmlSerializer.h"

namespace {

using W = XmlSettingsWriter;

}  // namespace

// Writes the values in effect, defaults included, except where a line asks isExplicit first.
// Elements appear in the order of the statements, so moving one changes the output. A setting
// given through an alias comes out under a single name: reroute-to-vmta as reroute-to-virtual-mta,
// and "max-msg-per-hour 500" as a max-msg-rate of "500/h".
void QueueSettings::serialize(XmlProcessor& out) const
{
    XmlSerializer xml(out);
    const int t = type.value;
    const bool smtp = t == TYPE_SMTP;
    // Relies on the order of the Type values: whatever lies from TYPE_SMTP to TYPE_FILE counts as
    // ordinary, so a type inserted between them would get these elements with no change here.
    const bool ordinary = t >= TYPE_SMTP && t <= TYPE_FILE;
    const bool processor = t == TYPE_BOUNCE_PROCESSOR || t == TYPE_FBL_PROCESSOR;
    const bool imprinter = t == TYPE_GM_IMPRINTER;

    xml.handleString(SSTR("type"), typeToText(type.value));
    if (ordinary)
        W::writeYesNo(xml, SSTR("add-gm-token"), addGmToken.value);
    if (smtp)
        W::writeYesNo(xml, SSTR("allow-cancel-during-transfer"), allowCancelDuringTransfer.value);
    W::writeYesNo(xml, SSTR("allow-priority-interruption"), allowPriorityInterruption.value);
    if (smtp) {
        W::writeYesNo(xml, SSTR("allow-priority-interruption-during-transfer"),
                      allowPriorityInterruptionDuringTransfer.value);
        // Unlike its neighbours this is written only when explicit, so a missing element does not
        // mean that the setting has no value.
        if (alwaysSendEhloAfterAuth.isExplicit())
            W::writeYesNo(xml, SSTR("always-send-ehlo-after-auth"), alwaysSendEhloAfterAuth.value);
        W::writeYesNo(xml, SSTR("assume-delivery-upon-data-termination-timeout"),
                      assumeDeliveryUponDataTerminationTimeout.value);
        xml.handleString(SSTR("auth-username"), authUsername.value);
        xml.handleString(SSTR("backoff-max-connect-rate"), backoffMaxConnectRate.value);
    }
    // Message rates are written for all types but the two processors, connect rates for SMTP
    // alone.
    if (!processor)
        xml.handleString(SSTR("backoff-max-msg-rate"), backoffMaxMsgRate.value);
    xml.handleString(SSTR("backoff-notify"), backoffNotify.value);
    xml.handleString(SSTR("backoff-reroute-to-virtual-mta"), backoffRerouteToVirtualMta.value);
    W::writeTime(xml, SSTR("backoff-retry-after"), backoffRetryAfter.value);
    // May hold the -1 that scanNeverOrTime stores for "never", so writeTime has to cope with a
    // negative number here.
    W::writeTime(xml, SSTR("backoff-to-normal-after"), backoffToNormalAfter.value);
    W::writeYesNo(xml, SSTR("backoff-to-normal-after-delivery"), backoffToNormalAfterDelivery.value);
    W::writeTime(xml, SSTR("bounce-after"), bounceAfter.value);
    if (smtp) {
        W::writeYesNo(xml, SSTR("bounce-upon-5xx-greeting"), bounceUpon5xxGreeting.value);
        W::writeYesNo(xml, SSTR("bounce-upon-no-mx"), bounceUponNoMx.value);
        W::writeYesNo(xml, SSTR("bounce-upon-pix-transfer-failure"), bounceUponPixTransferFailure.value);
        W::writeYesNo(xml, SSTR("bounce-upon-transfer-failure"), bounceUponTransferFailure.value);
        if (checkExpirationEvery.isExplicit())
            W::writeTime(xml, SSTR("check-expiration-every"), checkExpirationEvery.value);
        W::writeYesNo(xml, SSTR("check-mfrom-outbound"), checkMfromOutbound.value);
        W::writeYesNo(xml, SSTR("check-pra-outbound"), checkPraOutbound.value);
        W::writeTime(xml, SSTR("connect-timeout"), connectTimeout.value);
        W::writeTime(xml, SSTR("data-send-timeout"), dataSendTimeout.value);
        W::writeInt(xml, SSTR("default-smtp-port"), defaultSmtpPort.value);
    }
    if (t == TYPE_PIPE)
        xml.handleString(SSTR("command"), command.value);
    if (ordinary) {
        W::writeYesNo(xml, SSTR("deliver-local-dsn"), deliverLocalDsn.value);
        // Turns the flag back into the words that applyDsnFormat accepts.
        if (dsnFormatPlainText.isExplicit())
            xml.handleString(SSTR("dsn-format"), dsnFormatPlainText.value ? SSTR("plain-text") : SSTR("standard"));
        W::writeYesNo(xml, SSTR("dk-sign"), dkSign.value);
        xml.handleString(SSTR("dkim-identity"), dkimIdentity.value);
        W::writeYesNo(xml, SSTR("dkim-sign"), dkimSign.value);
        if (dkimIdentityFallback.isExplicit())
            xml.handleString(SSTR("dkim-identity-fallback"), dkimIdentityFallback.value);
        // The detailed signing options follow only when dkim-sign is on. The identity above is
        // written either way, so options given while signing is off do not show in the output.
        if (dkimSign.value)
            dkimOptions.serialize(xml);
    }
    if (t == TYPE_FILE) {
        xml.handleString(SSTR("file-destination"), fileDestination.value);
        xml.handleString(SSTR("file-format"), fileFormatToText(fileFormat.value));
    }
    if (smtp) {
        W::writeYesNo(xml, SSTR("ignore-8bitmime"), ignore8BitMime.value);
        W::writeYesNo(xml, SSTR("ignore-chunking"), ignoreChunking.value);
    }
    if (imprinter)
        W::writeYesNo(xml, SSTR("imprinting-errors-permanent"), imprintingErrorsPermanent.value);
    if (smtp || imprinter)
        W::writeYesNo(xml, SSTR("log-connections"), logConnections.value);
    if (imprinter || processor)
        W::writeYesNo(xml, SSTR("log-messages"), logMessages.value);
    if (smtp || t == TYPE_PIPE)
        W::writeYesNo(xml, SSTR("log-commands"), logCommands.value);
    // The only test that names TYPE_KVSS_SIGNER. A change to the conditions on other lines, such
    // as !processor, can therefore change that type's output without mentioning it.
    if (smtp || imprinter || t == TYPE_KVSS_SIGNER)
        W::writeYesNo(xml, SSTR("log-data"), logData.value);
    if (smtp) {
        W::writeYesNo(xml, SSTR("log-resolution"), logResolution.value);
        W::writeYesNo(xml, SSTR("log-transfer-failures"), logTransferFailures.value);
    }
    xml.handleUint32(SSTR("max-events-recorded"), maxEventsRecorded.value);
    if (ordinary) {
        String perDay;
        // A count of 100 gives "100/day", a form applyMaxColdVmtaMsg can read back. 0 gives
        // "0/day", which it accepts as well.
        perDay.append(static_cast<int>(maxColdVirtualMtaMsg.value)).append("/day");
        xml.handleString(SSTR("max-cold-virtual-mta-msg"), perDay);
    }
    if (smtp)
        W::writeLimit(xml, SSTR("max-errors-per-connection"), maxErrorsPerConnection.value);
    if (imprinter)
        W::writeLimit(xml, SSTR("max-gm-imprinter"), maxGmImprinter.value);
    if (smtp) {
        // Holds -1 for unlimited even when the directive said 0, so this goes through writeLimit
        // and not writeInt.
        W::writeLimit(xml, SSTR("max-msg-per-connection"), maxMsgPerConnection.value);
        xml.handleString(SSTR("max-connect-rate"), maxConnectRate.value);
    }
    if (!processor)
        xml.handleString(SSTR("max-msg-rate"), maxMsgRate.value);
    if (smtp || t == TYPE_FILE)
        xml.handleUint32(SSTR("max-rcpt-per-message"), static_cast<uint32_t>(maxRcptPerMessage.value));
    if (smtp) {
        W::writeInt(xml, SSTR("max-smtp-out"), maxSmtpOut.value);
        // max-smtp-out is written for every SMTP record, but this minimum and the connection
        // attempts below only when explicit.
        if (minSmtpOut.isExplicit())
            W::writeInt(xml, SSTR("min-smtp-out"), minSmtpOut.value);
        if (mxConnectionAttempts.isExplicit())
            W::writeInt(xml, SSTR("mx-connection-attempts"), mxConnectionAttempts.value);
        W::writeYesNo(xml, SSTR("pix-bug-workaround"), pixBugWorkaround.value);
    }
    W::writeInt(xml, SSTR("queue-priority"), queuePriority.value);
    // Depends on being explicit but not on the type, so it can appear for any record.
    if (rateLimitMaxWait.isExplicit())
        W::writeTime(xml, SSTR("rate-limit-max-wait"), rateLimitMaxWait.value);
    if (!processor && removeSenderHeader.isExplicit())
        W::writeYesNo(xml, SSTR("remove-sender-header"), removeSenderHeader.value);
    if (smtp)
        W::writeYesNo(xml, SSTR("require-starttls"), requireStartTls.value);
    // Left out when empty, whereas backoff-reroute-to-virtual-mta above is written even then.
    if (!rerouteToVirtualMta.value.isEmpty())
        xml.handleString(SSTR("reroute-to-virtual-mta"), rerouteToVirtualMta.value);
    W::writeTime(xml, SSTR("retry-after"), retryAfter.value);
    W::writeYesNo(xml, SSTR("retry-upon-new-mail"), retryUponNewMail.value);
    if (smtp)
        xml.handleString(SSTR("route"), route.value);
    // Another time that can be -1 for "never"; it is written for the imprinter type alone.
    if (imprinter)
        W::writeTime(xml, SSTR("skip-imprinting-after"), skipImprintingAfter.value);
    if (smtp) {
        W::writeTime(xml, SSTR("smtp-data-termination-timeout"), smtpDataTerminationTimeout.value);
        if (smtpDefaultTimeout.isExplicit())
            W::writeTime(xml, SSTR("smtp-default-timeout"), smtpDefaultTimeout.value);
        W::writeTime(xml, SSTR("smtp-greeting-timeout"), smtpGreetingTimeout.value);
        // The value is the name of a list, the same text applyText gives to the checker; the
        // patterns themselves are not written here.
        xml.handleString(SSTR("smtp-pattern-list"), smtpPatternList.value);
        W::writeYesNo(xml, SSTR("smtp-553-means-invalid-mailbox"), smtp553MeansInvalidMailbox.value);
        W::writeYesNo(xml, SSTR("use-starttls"), useStartTls.value);
        W::writeYesNo(xml, SSTR("use-unencrypted-plain-auth"), useUnencryptedPlainAuth.value);
        // The element has the directive's spelling. The member needs its "smtp" prefix because a
        // C++ name cannot begin with a digit.
        W::writeYesNo(xml, SSTR("421-means-mx-unavailable"), smtp421MeansMxUnavailable.value);
    }
}
