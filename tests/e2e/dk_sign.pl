#!/usr/bin/perl
# Signs the message on standard input with a DomainKey-Signature (nofws,
# rsa-sha1) by Mail::DKIM and writes the field and the message (CR LF
# lines) to standard output.
#
#   dk_sign.pl KEYFILE SELECTOR DOMAIN
use strict;
use warnings;
use Mail::DKIM::Signer;
use Mail::DKIM::DkSignature;

my ($key, $selector, $domain) = @ARGV;
my $message = do { local $/; <STDIN> };
$message =~ s/\r?\n/\r\n/g;
my $policy = sub {
    my $dkim = shift;
    $dkim->add_signature(Mail::DKIM::DkSignature->new(
        Algorithm => "rsa-sha1", Method => "nofws", Headers => $dkim->headers,
        Domain => $domain, Selector => $selector));
    return;
};
my $signer = Mail::DKIM::Signer->new(Policy => $policy, KeyFile => $key);
$signer->PRINT($message);
$signer->CLOSE;
print $signer->signature->as_string . "\r\n" . $message;
