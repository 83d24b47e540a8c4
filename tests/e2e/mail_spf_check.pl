#!/usr/bin/perl
# Mail::SPF's verdict for each line "IP SENDER" of standard input, printed
# as "RESULT<TAB>EXPLANATION"; the name server is the system's.
use strict;
use warnings;
use Mail::SPF;

my $scope = shift @ARGV || 'mfrom';
my $server = Mail::SPF::Server->new(default_authority_explanation => '');
$| = 1;
while (my $line = <STDIN>) {
    chomp $line;
    my ($ip, $sender) = split / /, $line, 2;
    my $result = eval {
        my $request = Mail::SPF::Request->new(scope => $scope, identity => $sender, ip_address => $ip,
                                              helo_identity => 'client.example');
        $server->process($request);
    };
    if (!$result) {
        print "error\t$@\n";
        next;
    }
    my $explanation = '';
    if ($result->can('authority_explanation')) {
        $explanation = eval { $result->authority_explanation } // '';
    }
    print $result->code, "\t", $explanation, "\n";
}
