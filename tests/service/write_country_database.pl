#!/usr/bin/perl
# Writes the small country database the tests of the country lookup read:
#   write_country_database.pl OUTPUT
# Loopback addresses stand in for proxies abroad. Records come in both shapes the service reads:
# a flat `country_code` and a nested `country.iso_code`.
use strict;
use warnings;

use MaxMind::DB::Writer::Tree;

my $output = shift or die "usage: $0 OUTPUT\n";

my %types = (
    country_code => 'utf8_string',
    country      => 'map',
    iso_code     => 'utf8_string',
    asn          => 'uint32',
);

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 24,
    database_type            => 'Tessivar-Test-Country',
    languages                => ['en'],
    description              => { en => 'Tessivar test country database' },
    # Loopback and the other special ranges are exactly what the tests map.
    remove_reserved_networks => 0,
    alias_ipv6_to_ipv4       => 1,
    map_key_type_callback    => sub { $types{ $_[0] } },
);
$tree->_set_build_epoch(1_700_000_000);

$tree->insert_network('127.0.0.2/32',  { country_code => 'DE' });
$tree->insert_network('127.0.0.3/32',  { country_code => 'fr' });
$tree->insert_network('127.0.0.4/32',  { country      => { iso_code => 'JP' } });
$tree->insert_network('127.0.0.5/32',  { asn          => 64512 });
$tree->insert_network('127.0.0.6/32',  { country_code => 'DEU' });
$tree->insert_network('2001:db8::/32', { country_code => 'NL' });

open my $fh, '>:raw', "$output.tmp" or die "$output.tmp: $!\n";
$tree->write_tree($fh);
close $fh or die "$output.tmp: $!\n";
rename "$output.tmp", $output or die "$output: $!\n";
