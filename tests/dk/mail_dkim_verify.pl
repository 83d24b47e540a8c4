#!/usr/bin/perl
# Verifies DKIM-Signature and DomainKey-Signature fields with Mail::DKIM,
# answering its key queries from a file instead of DNS.
#
#   mail_dkim_verify.pl KEYFILE MESSAGE...
#
# KEYFILE holds lines "NAME TEXT" (NAME such as sel._domainkey.example.com).
# Prints one line per message: the file name, then "dkim=RESULT" and
# "dk=RESULT" for each signature found, or "none".
use strict;
use warnings;
use Mail::DKIM::Verifier;
use Net::DNS;

my $keyfile = shift @ARGV;
my %keys;
open my $kf, '<', $keyfile or die "$keyfile: $!";
while (my $line = <$kf>) {
    chomp $line;
    my ($name, $text) = split / /, $line, 2;
    $keys{lc $name} = $text;
}
close $kf;

{
    no warnings 'redefine';
    *Mail::DKIM::DNS::query = sub {
        my ($domain, $type) = @_;
        my $text = $keys{lc $domain};
        if (!defined $text || uc $type ne 'TXT') {
            $@ = 'NXDOMAIN';
            return;
        }
        my @parts = unpack '(A200)*', $text;
        return Net::DNS::RR->new(name => $domain, type => 'TXT', txtdata => [@parts]);
    };
}

for my $file (@ARGV) {
    open my $fh, '<:raw', $file or die "$file: $!";
    my $dkim = Mail::DKIM::Verifier->new();
    while (my $chunk = <$fh>) {
        $dkim->PRINT($chunk);
    }
    close $fh;
    $dkim->CLOSE;
    my @results;
    for my $sig ($dkim->signatures) {
        my $kind = $sig->isa('Mail::DKIM::DkSignature') ? 'dk' : 'dkim';
        my $detail = $sig->result_detail;
        $detail =~ s/\s+/_/g;
        push @results, "$kind=$detail";
    }
    print "$file ", (@results ? join(' ', @results) : 'none'), "\n";
}
