#!/usr/bin/perl
# Writes a small MMDB country database for the tests and benchmarks. Loopback and the other
# reserved ranges are kept, since the test world lives on 127.0.0.0/8.
#
# Usage: write_country_database.pl [--build-epoch SECONDS] [--type TYPE] OUT.mmdb NETWORK=RECORD...
#   RECORD is a country code as the record's flat `country_code` (the shape of the service's
#   default database), e.g. 127.10.0.0/16=DE, or PATH:VALUE for any other shape, e.g.
#   127.0.0.4/32=country.iso_code:JP or 127.0.0.5/32=asn:64512. The build time is now unless given;
#   the database type (its metadata's database_type) is Tessivar-Test-Country unless given.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $epoch;
my $type = 'Tessivar-Test-Country';
while (@ARGV && $ARGV[0] =~ /^--(build-epoch|type)$/) {
    shift @ARGV;
    if ($1 eq 'build-epoch') {
        $epoch = shift @ARGV;
    } else {
        $type = shift @ARGV;
    }
}
my $out = shift @ARGV
    or die "usage: $0 [--build-epoch SECONDS] [--type TYPE] OUT.mmdb NETWORK=RECORD...\n";

my %types = (
    country_code => 'utf8_string',
    country      => 'map',
    iso_code     => 'utf8_string',
    asn          => 'uint32',
);
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 24,
    database_type            => $type,
    languages                => ['en'],
    description              => { en => 'Tessivar test country database' },
    remove_reserved_networks => 0,
    alias_ipv6_to_ipv4       => 1,
    map_key_type_callback    => sub { $types{ $_[0] } // 'utf8_string' },
);
$tree->_set_build_epoch($epoch) if defined $epoch;

for my $pair (@ARGV) {
    my ($network, $record) = split /=/, $pair, 2;
    die "not NETWORK=RECORD: $pair\n" unless defined $record && length $record;
    my %data;
    if ($record =~ /^([\w.]+):(.*)$/) {
        my ($path, $value) = ($1, $2);
        my @keys = split /\./, $path;
        my $node = \%data;
        $node = $node->{ shift @keys } //= {} while @keys > 1;
        $node->{ $keys[0] } = $value;
    } else {
        $data{country_code} = $record;
    }
    $tree->insert_network($network, \%data);
}

open my $fh, '>:raw', "$out.tmp" or die "cannot write $out.tmp: $!\n";
$tree->write_tree($fh);
close $fh or die "cannot write $out.tmp: $!\n";
rename "$out.tmp", $out or die "cannot rename $out.tmp: $!\n";
