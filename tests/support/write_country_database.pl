#!/usr/bin/perl
# Writes a small MMDB country database for the tests: records keyed country_code, the shape of
# the service's default database. Loopback and other reserved ranges are kept, since the test
# world lives on 127.0.0.0/8.
#
# Usage: write_country_database.pl OUT.mmdb NETWORK=CC...    e.g. 127.10.0.0/16=DE
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $out = shift @ARGV or die "usage: $0 OUT.mmdb NETWORK=CC...\n";
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 4,
    record_size              => 24,
    database_type            => 'Tessivar-Test-Country',
    languages                => ['en'],
    description              => { en => 'Tessivar test country database' },
    remove_reserved_networks => 0,
    map_key_type_callback    => sub { 'utf8_string' },
);
for my $pair (@ARGV) {
    my ($network, $country) = split /=/, $pair, 2;
    die "not NETWORK=CC: $pair\n" unless defined $country && $country =~ /^[A-Z]{2}$/;
    $tree->insert_network($network, { country_code => $country });
}
open my $fh, '>:raw', "$out.tmp" or die "cannot write $out.tmp: $!\n";
$tree->write_tree($fh);
close $fh or die "cannot write $out.tmp: $!\n";
rename "$out.tmp", $out or die "cannot rename $out.tmp: $!\n";
