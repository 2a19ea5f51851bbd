#!/usr/bin/env bash
# Checks a portable archive (scripts/portable.sh makes it) as it is handed to users:
#
#   ./scripts/check-portable.sh orvanto-<version>-linux-x86_64.tar.gz
#
# - its files are OBS's per-user plug-in layout and nothing else: orvanto/bin/64bit/orvanto.so,
#   orvanto/bin/orvanto-doctor, orvanto/data/ with every file of this tree's data/, and the relay's
#   units for OBS's Flatpak, orvanto/systemd/ (this tree's tools/relay/);
# - orvanto.so needs libobs.so.0 and the C runtime only (libc, libm, the dynamic loader, and on
#   an older glibc libpthread, libdl or librt): no FFmpeg, no libplist, no C++ runtime, whether
#   by name (readelf -d) or by symbol version (no GLIBCXX_, CXXABI_ or GCC_ reference);
#   orvanto-doctor the same without libobs; neither needs a glibc symbol newer than 2.35 (Ubuntu
#   22.04's glibc);
# - orvanto.so exports exactly the module's six entry points (cmake/exports.map);
# - neither has text relocations.
# Prints what it read (the libraries, ldd where it can resolve them, the newest glibc symbol
# version used). Exits 0 when everything holds, 1 otherwise.
. "$(dirname "$0")/lib/help.sh" && script_help "$0" "$@"
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
archive=${1:-}
[ -f "$archive" ] || {
    echo "usage: $0 ARCHIVE.tar.gz" >&2
    exit 2
}
failures=0
say() { echo "check-portable: $*"; }
bad() {
    say "FAIL: $*"
    failures=$((failures + 1))
}
for tool in readelf nm objdump tar; do
    command -v "$tool" >/dev/null || {
        say "$tool is missing (binutils, tar)"
        exit 1
    }
done

work=$(mktemp -d /tmp/orvanto-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
tar -xzf "$archive" -C "$work" || {
    say "FAIL: cannot unpack $archive"
    exit 1
}

# --- layout ---------------------------------------------------------------------------------------
want=$(
    echo orvanto/bin/64bit/orvanto.so
    echo orvanto/bin/orvanto-doctor
    for f in "$here"/data/*; do echo "orvanto/data/$(basename "$f")"; done
    for f in "$here"/tools/relay/*; do echo "orvanto/systemd/$(basename "$f")"; done
)
got=$(cd "$work" && find . -type f -o -type l | sed 's|^\./||')
[ "$(sort <<<"$want")" = "$(sort <<<"$got")" ] ||
    bad "files differ: expected [$(echo $want)], got [$(echo $got)]"
for f in "$here"/data/*; do
    cmp -s "$f" "$work/orvanto/data/$(basename "$f")" || bad "data/$(basename "$f") differs from the tree's"
done
for f in "$here"/tools/relay/*; do
    cmp -s "$f" "$work/orvanto/systemd/$(basename "$f")" || bad "systemd/$(basename "$f") differs from the tree's"
done
[ -f "$work/orvanto/data/manifest.json" ] || bad "no data/manifest.json"
module=$work/orvanto/bin/64bit/orvanto.so
doctor=$work/orvanto/bin/orvanto-doctor
[ -f "$module" ] && [ -f "$doctor" ] || {
    say "FAIL: the plug-in or the doctor is missing"
    exit 1
}
[ -x "$doctor" ] || bad "orvanto-doctor is not executable"

# --- what each binary needs ---------------------------------------------------------------------
# Ubuntu 22.04's glibc, the oldest among the systems the archive is for.
glibc_newest=2.35
c_runtime='libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1'
needs() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
check_needs() { # binary, allowed (extended regex), required library or ""
    local binary=$1 name
    name=$(basename "$binary")
    local needed
    needed=$(needs "$binary")
    say "$name needs: $(echo $needed)"
    local extra
    extra=$(grep -Evx "$2" <<<"$needed")
    [ -z "$extra" ] || bad "$name needs more than libobs and the C runtime: $(echo $extra)"
    [ -z "$3" ] || grep -Fxq "$3" <<<"$needed" || bad "$name does not need $3"
    local versions
    versions=$(objdump -T "$binary" | grep -Eo '\((GLIBCXX|CXXABI|GCC)_[0-9.]+\)' | sort -u)
    [ -z "$versions" ] || bad "$name refers to the C++ runtime or libgcc_s: $(echo $versions)"
    # No glibc symbol newer than $glibc_newest: the archive runs on every glibc from that on.
    local newest above
    newest=$(objdump -T "$binary" | grep -Eo 'GLIBC_[0-9.]+' | sed 's/^GLIBC_//' | sort -uV | tail -1)
    say "$name: newest glibc symbol version GLIBC_$newest"
    above=$(objdump -T "$binary" | awk -v max="$glibc_newest" '
        match($0, /GLIBC_[0-9.]+/) {
            v = substr($0, RSTART + 6, RLENGTH - 6); split(v, a, "."); split(max, b, ".")
            if (a[1] + 0 > b[1] + 0 || (a[1] + 0 == b[1] + 0 && a[2] + 0 > b[2] + 0)) print $NF "@GLIBC_" v
        }' | sort -u)
    [ -z "$above" ] || bad "$name needs glibc above $glibc_newest: $(echo $above)"
    ! readelf -d "$binary" | grep -q TEXTREL || bad "$name has text relocations"
}
check_needs "$module" "libobs\.so\.0|$c_runtime" libobs.so.0
check_needs "$doctor" "$c_runtime" ""
# ldd also lists what libobs itself loads (OBS's FFmpeg among it): only the plug-in's own lines.
if command -v ldd >/dev/null; then
    say "ldd orvanto.so, the libraries it needs itself:"
    ldd "$module" | grep -E "^[[:space:]]*(/[^ ]*/)?($(needs "$module" | sed 's/\./\\./g' | paste -sd'|'))( |$)" |
        sed 's/ (0x[0-9a-f]*)$//; s/^[[:space:]]*/    /'
fi

# --- exports ------------------------------------------------------------------------------------
exports=$(sed -n '/global:/,/local:/p' "$here/cmake/exports.map" | grep -Eo '^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*;' | tr -d ' ;\t' | sort)
defined=$(nm -D --defined-only "$module" | awk '{ print $NF }' | sed 's/@.*//' | sort)
[ "$(wc -l <<<"$exports")" = 6 ] || bad "cmake/exports.map does not list six entry points"
[ "$defined" = "$exports" ] ||
    bad "orvanto.so exports [$(echo $defined)], not exactly [$(echo $exports)]"
say "orvanto.so exports: $(echo $defined)"

if [ $failures = 0 ]; then
    say "PASS ($(basename "$archive"))"
    exit 0
fi
say "$failures failure(s)"
exit 1
