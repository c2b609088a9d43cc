#!/usr/bin/env bash
# Checks that no code of src/ reads or writes a wire buffer at a literal offset: the
# records are read and written through the cursors of src/wire/ by their own read and
# write functions (the record files below), and everything else names what it touches.
# Prints each offender as file:line: text and exits 1 if there is one.
#
# The rule. A byte buffer is a name declared as a uint8_t pointer (uint8_t* p, const
# uint8_t* p) or as a uint8_t array whose size is not a bare number (uint8_t buf[N_MAX]),
# in the file itself (parameters, locals, globals) or as a field in a header of src/
# (then only after . or ->). A uint8_t array of a bare number of bytes (uint8_t cam[3],
# uint8_t vtl_id[4]) is a value, an identity or an address, not a buffer, and so is a
# pointer named as one of those or set from one or from an address (&x); *B + 1 is a
# byte's value, not an offset. On a byte buffer B the check flags
#   B[N]        an integer N of 1 or more (B[0] is where the buffer starts);
#   B[E], B + E an offset E of constants and integers alone (upper-case names, kNames,
#               numbers, joined by + and -) with an integer of 1 or more in it, such as
#               B[HEADER + 9], B + 7 or memcpy(B + HEADER + 9, ...).
# Offsets that count with a variable (B[i + 1], B + at) are a cursor's business but
# not this check's. Comments and string literals are not read.
# Usage: scripts/check-offsets.sh [source tree, default: this one]
#        scripts/check-offsets.sh --self-test   (the rule on a small tree of known cases)
set -euo pipefail

if [[ ${1:-} == --self-test ]]; then
  tree=$(mktemp -d)
  trap 'rm -rf "$tree"' EXIT
  mkdir -p "$tree/src/transport" "$tree/src/core"
  cat >"$tree/src/core/table.h" <<'CASES'
struct Entry { uint8_t txMsg[TX_MSG_SIZE]; uint8_t vtl_id[4]; };
void Take(const uint8_t* p, int len);
CASES
  # The lines that end in "flagged" are the ones the check must name, and no other.
  cat >"$tree/src/transport/cases.cpp" <<'CASES'
void F(uint8_t* p, Entry* e, const uint8_t* vtl_id, const sockaddr_in& a) {
  uint8_t buf[HEADER_LEN + 4];
  uint8_t cam[3];
  const uint8_t* v = e->vtl_id;
  const uint8_t* q = reinterpret_cast<const uint8_t*>(&a.sin_addr);
  p[7] = 1;  // flagged
  memcpy(p + 7, cam, 3);  // flagged
  memcpy(buf + HEADER + 9, cam, 3);  // flagged
  buf[TUNNEL_THREAD_HEADER_LEN + 2] = 0;  // flagged
  e->txMsg[3] = 0;  // flagged
  x = p[0] + buf[kFirst + 1];  // flagged
  x = cam[1] + e->vtl_id[2] + vtl_id[1] + v[3] + q[2];
  p[PKT_LENGTH] = 4;
  y = buf + len + 1; z = p[i + 1]; w = *p + 1;
  // p[9] in a comment
  s = "p[9]";
}
CASES
  want=$(grep -n 'flagged$' "$tree/src/transport/cases.cpp" | cut -d: -f1 | tr '\n' ' ')
  got=$(bash "$0" "$tree" | grep -o '^src/transport/cases.cpp:[0-9]*' | cut -d: -f2 | tr '\n' ' ' || true)
  if [[ $got != "$want" ]]; then
    echo "offsets self-test: flagged lines [$got], expected [$want]"
    exit 1
  fi
  echo "offsets self-test: the rule flags exactly the known cases"
  exit 0
fi

ROOT=$(cd "${1:-$(dirname "$0")/..}" && pwd)

# The record files: each holds one record's read and write functions, which may
# place fields at their offsets.
RECORDS=(
  core/packet core/tunnel_thread_header
  core/relay_packet media/interleaved_frame
  rendezvous/port_info rendezvous/port_info_body rendezvous/stun_msg
  transport/relay_record transport/tunnel_frame
  viewer/frame viewer/settings_record
)
# Lines that must keep a literal offset, as file:text-fragment, each with the reason.
EXCEPTIONS=(
)

cd "$ROOT/src"
files=()
while IFS= read -r f; do
  [[ $f == wire/* ]] && continue
  stem=${f%.*}
  skip=0
  for r in "${RECORDS[@]}"; do [[ $stem == "$r" ]] && skip=1; done
  ((skip)) || files+=("$f")
done < <(find . -name '*.cpp' -o -name '*.h' | sed 's|^\./||' | sort)

status=0
perl - "${#EXCEPTIONS[@]}" "${EXCEPTIONS[@]}" -- "${files[@]}" <<'PERL' || status=$?
use strict;
use warnings;
my $nexc = shift @ARGV;
my @exceptions = splice(@ARGV, 0, $nexc);
shift @ARGV;  # --
my @files = @ARGV;

# Comments and string or character literals blanked, line by line (a block comment may
# run over lines).
sub strip_lines {
  my ($text) = @_;
  my @out;
  my $in_block = 0;
  for my $line (split /\n/, $text, -1) {
    my $s = '';
    my $i = 0;
    while ($i < length $line) {
      my $two = substr($line, $i, 2);
      my $c = substr($line, $i, 1);
      if ($in_block) {
        if ($two eq '*/') { $in_block = 0; $i += 2; } else { $i++; }
        $s .= ' ';
        next;
      }
      if ($two eq '/*') { $in_block = 1; $i += 2; $s .= '  '; next; }
      last if $two eq '//';
      if ($c eq '"' || $c eq "'") {
        my $q = $c;
        $s .= $q;
        $i++;
        while ($i < length $line && substr($line, $i, 1) ne $q) {
          $i += substr($line, $i, 1) eq '\\' ? 2 : 1;
          $s .= ' ';
        }
        $s .= $q;
        $i++;
        next;
      }
      $s .= $c;
      $i++;
    }
    push @out, $s;
  }
  return @out;
}

sub slurp {
  my ($f) = @_;
  open(my $fh, '<', $f) or die "$f: $!";
  local $/;
  my $t = <$fh>;
  return $t;
}

# Values: uint8_t arrays of a bare number of bytes, named in a text.
sub values_in {
  my ($text, $into) = @_;
  while ($text =~ /\buint8_t\s+(\w+)\s*\[\s*\d+\s*\](?:\s*,\s*(\w+)\s*\[\s*\d+\s*\])?/g) {
    $into->{$1} = 1;
    $into->{$2} = 1 if defined $2;
  }
}
# Names declared as byte buffers in a text: pointers and arrays not of a bare size. A
# pointer named as a value, or set from a value or an address (&x), views that value.
# With fields set, only declarations that are statements of their own count (fields,
# not the parameters of a prototype).
sub buffers_in {
  my ($text, $values, $fields) = @_;
  my %names;
  my $lead = $fields ? qr/(?:^|[;{}])\s*(?:static\s+|const\s+)*/m : qr/\b/;
  while ($text =~ /$lead(?:const\s+)?uint8_t\s*(?:const\s*)?\*+\s*(?:const\s+)?(\w+)(\s*=\s*[^;,)]*)?/g) {
    my ($name, $init) = ($1, $2 // '');
    next if $values->{$name} || $init =~ /&/;
    next if grep { $values->{$_} } ($init =~ /(\w+)/g);
    $names{$name} = 1;
  }
  while ($text =~ /$lead(?:const\s+)?uint8_t\s+(\w+)\s*\[([^\]]*)\]/g) {
    my ($name, $size) = ($1, $2);
    $names{$name} = 1 unless $size =~ /^\s*\d+\s*$/;
  }
  return \%names;
}

# Fields of the headers: buffers (matched after . or ->) and values.
my (%field_buffers, %values);
for my $h (glob('*/*.h')) { values_in(join("\n", strip_lines(slurp($h))), \%values); }
for my $h (glob('*/*.h')) {
  my $b = buffers_in(join("\n", strip_lines(slurp($h))), \%values, 1);
  $field_buffers{$_} = 1 for grep { !$values{$_} } keys %$b;
}

my $const = qr/(?:[A-Z][A-Z0-9_]*|k[A-Z]\w*|\d+)/;
my $offset = qr/$const(?:\s*[-+]\s*$const)*/;
my $bad = 0;
for my $f (@files) {
  my @lines = strip_lines(slurp($f));
  my %known = %values;
  values_in(join("\n", @lines), \%known);
  my $locals = buffers_in(join("\n", @lines), \%known, 0);
  for my $n (0 .. $#lines) {
    my $l = $lines[$n];
    my @hits;
    while ($l =~ /((?:(\.|->)\s*|(?<![*\w.>]))\b(\w+))\s*(\[\s*($offset)\s*\]|\+\s*($offset)(?![\w.(\[]|\s*[*\/]))/g) {
      my ($member, $name, $expr) = ($2, $3, $5 // $6);
      next if substr($l, 0, $-[0]) =~ /\buint8_t\s*$/;  # a declaration's size
      my $is_buffer = $locals->{$name} || ($member && $field_buffers{$name});
      next unless $is_buffer;
      next unless grep { $_ >= 1 } ($expr =~ /(?<![\w])(\d+)(?![\w])/g);
      push @hits, 1;
    }
    next unless @hits;
    my $orig = (split /\n/, slurp($f), -1)[$n];
    my $excused = 0;
    for my $e (@exceptions) {
      my ($ef, $frag) = split /:/, $e, 2;
      $excused = 1 if $ef eq $f && index($orig, $frag) >= 0;
    }
    next if $excused;
    (my $shown = $orig) =~ s/^\s+//;
    print "src/$f:", $n + 1, ": a literal offset on a wire buffer: $shown\n";
    $bad = 1;
  }
}
exit $bad;
PERL
((status == 0)) && echo "offsets: no literal offset on a wire buffer outside src/wire and the record files"
exit "$status"
