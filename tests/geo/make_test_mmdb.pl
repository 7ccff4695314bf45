#!/usr/bin/perl
# Writes a small MaxMind DB file for tests, with Debian's
# libmaxmind-db-writer-perl:
#
#   make_test_mmdb.pl OUT.mmdb FIXTURE.json
#
# FIXTURE: {"ip_version": 6, "database_type": "...", "types": {key: type},
#        "build_epoch": seconds, "networks": {"81.2.69.0/24": {record}, ...}}
# Records are maps of maps, arrays and strings; every key is a string unless
# "types" (merged over the city database's layout below) says otherwise.
use strict;
use warnings;
use JSON::PP;
use MaxMind::DB::Writer::Tree;

my ($out, $fixture_path) = @ARGV;
die "usage: $0 OUT.mmdb FIXTURE.json\n" unless defined $fixture_path;
open my $in, '<', $fixture_path or die "$fixture_path: $!\n";
my $fixture = decode_json(do { local $/; <$in> });
close $in;

my %types = (
    country            => 'map',
    continent          => 'map',
    registered_country => 'map',
    city               => 'map',
    names              => 'map',
    subdivisions       => [ 'array', 'map' ],
    %{ $fixture->{types} // {} },
);
for my $k (keys %types) {
    $types{$k} = [ @{ $types{$k} } ] if ref $types{$k} eq 'ARRAY';
}

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => $fixture->{ip_version} // 6,
    record_size              => 24,
    database_type            => $fixture->{database_type} // 'Quaylock-Test',
    languages                => ['en'],
    description              => { en => 'quaylock test database' },
    map_key_type_callback    => sub { $types{ $_[0] } // 'utf8_string' },
    remove_reserved_networks => 0,
);
# The build time in the metadata; now, unless the fixture gives one.
$tree->_set_build_epoch($fixture->{build_epoch}) if defined $fixture->{build_epoch};
my $networks = $fixture->{networks};
for my $net (sort keys %$networks) {
    $tree->insert_network($net, $networks->{$net});
}
open my $fh, '>:raw', "$out.tmp" or die "$out.tmp: $!\n";
$tree->write_tree($fh);
close $fh or die "$out.tmp: $!\n";
# Renamed into place, as a database is replaced while in use.
rename "$out.tmp", $out or die "$out: $!\n";
