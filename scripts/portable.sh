#!/usr/bin/env bash
# The portable build: one archive of the plug-in for any x86-64 Linux OBS Studio (another
# distribution's, or the Flatpak), with libavcodec (the H.264 decoder and parser only), libavutil,
# libswscale, libswresample and libplist linked in statically.
#
#   ./scripts/portable.sh                     the archive, in build/portable/
#   ./scripts/portable.sh --prefix-only       only the static libraries (prints their prefix)
#
# 1. The static libraries are built from this Debian release's own source packages (`apt-get
#    source`, the versions of the installed libavcodec-dev and libplist-dev), with Debian's patches
#    and FFmpeg's assembly (nasm). apt is pointed at a private configuration made from this
#    machine's sources (deb-src instead of deb), so the system's apt state is left alone. The
#    prefix is kept outside the clone in $ORVANTO_CI_CACHE/portable-<versions>-<recipe> (default
#    /var/cache/orvanto-ci) and reused by later runs.
# 2. The plug-in and orvanto-doctor are built against that prefix (-DORVANTO_PORTABLE=ON), the C++
#    runtime linked statically, every symbol hidden but the module's six exports.
# 3. scripts/check-portable.sh checks the archive: its layout, the libraries the plug-in needs
#    (libobs and the C runtime, nothing else) and its exports.
#
# The archive, orvanto-<version>-linux-x86_64.tar.gz, holds OBS's per-user plug-in layout:
#   orvanto/bin/64bit/orvanto.so   orvanto/bin/orvanto-doctor   orvanto/data/...
# Environment: ORVANTO_CI_CACHE (the cache), ORVANTO_PORTABLE_BUILD (build folder, default
# build/portable), ORVANTO_JOBS (default 2). Needs root (or password-less sudo) only to install
# nasm and the autotools when they are missing.
. "$(dirname "$0")/lib/help.sh" && script_help "$0" "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
me=portable
say() { echo "$me: $*"; }
die() {
    echo "$me: $*" >&2
    exit 1
}

prefix_only=0
case "${1:-}" in
"") ;;
--prefix-only) prefix_only=1 ;;
*)
    echo "usage: $0 [--prefix-only]" >&2
    exit 2
    ;;
esac

cache=${ORVANTO_CI_CACHE:-/var/cache/orvanto-ci}
build=${ORVANTO_PORTABLE_BUILD:-$repo/build/portable}
jobs=${ORVANTO_JOBS:-2}
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo -n)

timings=()
timed() { # name command...
    local name=$1 start=$SECONDS
    shift
    "$@"
    timings+=("$(printf '%-28s %5d s' "$name" $((SECONDS - start)))")
}

# --- what the static libraries are made of ------------------------------------------------------
# FFmpeg: the H.264 decoder and its parser, libswscale and libswresample; no programs, documents,
# network or external libraries found by chance; Debian's hardened toolchain flags and the x86
# assembly (nasm) as in Debian's build, but position independent so that it can go into a shared
# object. No --enable-gpl: what goes into the plug-in stays LGPL.
ffmpeg_flags=(
    --toolchain=hardened --enable-static --disable-shared --enable-pic
    --disable-programs --disable-doc --disable-network --disable-autodetect
    --disable-everything --enable-decoder=h264 --enable-parser=h264
    --disable-avdevice --disable-avformat --disable-avfilter --disable-postproc
    --enable-swscale --enable-swresample --enable-x86asm
    --disable-debug
)
plist_flags=(--enable-static --disable-shared --with-pic --without-cython)

source_of() { # binary package -> "source-package version"
    dpkg-query -W -f='${source:Package} ${source:Version}' "$1" 2>/dev/null ||
        die "$1 is not installed (./scripts/setup.sh installs it): its version picks the source"
}
read -r ffmpeg_src ffmpeg_version <<<"$(source_of libavcodec-dev)"
read -r plist_src plist_version <<<"$(source_of libplist-dev)"

# --- apt-get source through a private apt state ----------------------------------------------
# This machine's Debian sources (scripts/lib/apt-sources.sh), this release's suites only: other
# projects' repositories are signed with other keys and may have no source packages.
. "$repo/scripts/lib/apt-sources.sh"

fetch_sources() { # into directory $1: the two source packages, unpacked with Debian's patches
    local dest=$1 release apt
    release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$release" ] || die "this machine names no release in /etc/os-release"
    apt=$cache/portable-apt
    mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
    debian_sources | awk -v r="$release" '$2 == r || index($2, r "-") == 1' | sort -u |
        while read -r uri suite components; do
            printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\nSigned-By: %s\n\n' \
                "$uri" "$suite" "$components" /usr/share/keyrings/debian-archive-keyring.gpg
        done >"$apt/sources.list.d/debian-src.sources"
    [ -s "$apt/sources.list.d/debian-src.sources" ] || die "no Debian $release source in this machine's apt"
    local opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/sources.list.d"
        -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o Acquire::Languages=none
        -o APT::Sandbox::User=root)
    say "apt-get update (deb-src, private state in $apt)"
    apt-get "${opts[@]}" update -qq
    mkdir -p "$dest"
    (
        cd "$dest"
        say "apt-get source $ffmpeg_src=$ffmpeg_version $plist_src=$plist_version"
        apt-get "${opts[@]}" source -qq "$ffmpeg_src=$ffmpeg_version" "$plist_src=$plist_version"
    ) >"$dest.log" 2>&1 || {
        tail -n 20 "$dest.log"
        die "apt-get source failed"
    }
}

# Each is configured for the prefix it ends up in (pkg-config's files name it) and installed into
# a staging root first (DESTDIR), so that an interrupted build leaves no half prefix.
build_ffmpeg() { # source work staging-root
    (
        mkdir -p "$2/ffmpeg" && cd "$2/ffmpeg" &&
            nice -n 19 "$1/configure" --prefix="$prefix" "${ffmpeg_flags[@]}" &&
            nice -n 19 make -j"$jobs" && make install DESTDIR="$3"
    ) >"$2/ffmpeg.log" 2>&1 || {
        tail -n 30 "$2/ffmpeg.log"
        die "building FFmpeg failed"
    }
}
build_plist() { # source work staging-root
    (
        cd "$1" &&
            nice -n 19 autoreconf -fi &&
            nice -n 19 ./configure --prefix="$prefix" "${plist_flags[@]}" &&
            nice -n 19 make -j"$jobs" && make install DESTDIR="$3"
    ) >"$2/plist.log" 2>&1 || {
        tail -n 30 "$2/plist.log"
        die "building libplist failed"
    }
}

# nasm for FFmpeg's assembly; autoreconf for libplist, whose Debian build runs it too.
build_tools() {
    local missing=() tool
    for tool in nasm:nasm autoreconf:autoconf aclocal:automake libtoolize:libtool; do
        command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        say "installing ${missing[*]}"
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null || die "cannot install ${missing[*]}"
    fi
}

build_prefix() {
    local work=$prefix.work stage=$prefix.new
    rm -rf "$work" "$stage"
    mkdir -p "$work"
    timed "sources (apt-get source)" fetch_sources "$work/src"
    local ffmpeg_dir plist_dir
    ffmpeg_dir=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$ffmpeg_src-*" | head -1)
    plist_dir=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$plist_src-*" | head -1)
    [ -d "$ffmpeg_dir" ] && [ -d "$plist_dir" ] || die "the sources did not unpack into $work/src"

    say "FFmpeg $ffmpeg_version: configure and build (log: $work/ffmpeg.log)"
    timed "FFmpeg (static)" build_ffmpeg "$ffmpeg_dir" "$work" "$stage"
    say "libplist $plist_version: configure and build (log: $work/plist.log)"
    timed "libplist (static)" build_plist "$plist_dir" "$work" "$stage"
    # Static libraries only: a shared one in the prefix would be linked instead.
    local built=$stage$prefix
    find "$built" -name '*.so*' -delete
    find "$built" -name '*.la' -delete
    printf 'ffmpeg %s\nlibplist %s\nrecipe %s\n' "$ffmpeg_version" "$plist_version" "$recipe" >"$built/ORVANTO-PORTABLE"
    rm -rf "$prefix"
    mv "$built" "$prefix"
    rm -rf "$stage"
    rm -rf "$work"
}

# --- the cache key: everything the static libraries are made from ------------------------------
# The sources' versions, the configure flags, the build steps as written above, the compilers and
# tools that run them, and the environment that FFmpeg's and libplist's configure scripts read.
recipe_inputs() {
    echo "ffmpeg $ffmpeg_src $ffmpeg_version" "libplist $plist_src $plist_version"
    printf '%s\n' "${ffmpeg_flags[@]}" "${plist_flags[@]}"
    declare -f fetch_sources build_ffmpeg build_plist build_prefix
    local name tool
    for name in CC CFLAGS CPPFLAGS CXX CXXFLAGS LDFLAGS; do echo "$name=${!name-}"; done
    for tool in "${CC:-cc}" "${CXX:-c++}" gcc; do "$tool" --version 2>&1 | sed -n 1p; done
    nasm -v
    for tool in autoreconf automake libtoolize; do "$tool" --version | sed -n 1p; done
}
build_tools
recipe=$(recipe_inputs | sha256sum | cut -c1-12)
strip_epoch() { echo "${1#*:}"; }
prefix=$cache/portable-$ffmpeg_src-$(strip_epoch "$ffmpeg_version")-$plist_src-$(strip_epoch "$plist_version")-$recipe

mkdir -p "$cache"
if [ -f "$prefix/ORVANTO-PORTABLE" ]; then
    say "static libraries: $prefix (built earlier)"
else
    say "static libraries: building $prefix"
    build_prefix
fi
if [ $prefix_only = 1 ]; then
    echo "$prefix"
    exit 0
fi

# --- the plug-in and the doctor --------------------------------------------------------------------
configure_and_build() {
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTO_WERROR=ON \
        -DORVANTO_PORTABLE=ON -DORVANTO_PORTABLE_PREFIX="$prefix" -DORVANTO_USER_PLUGIN_DIR= \
        -DORVANTO_INSTALL_LAYOUT=user >"$build.configure.log" 2>&1 ||
        {
            cat "$build.configure.log"
            return 1
        }
    nice -n 19 cmake --build "$build" -j"$jobs" --target orvanto orvanto-doctor
}
mkdir -p "$(dirname "$build")"
timed "plug-in and doctor" configure_and_build

# --- the archive --------------------------------------------------------------------------------
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || die "no project version in $build/CMakeCache.txt"
archive=$build/orvanto-$version-linux-x86_64.tar.gz
make_archive() {
    local stage=$build/archive plugins
    rm -rf "$stage" "$archive"
    # The user layout's own install rules, for a HOME of its own.
    plugins=$stage/.config/obs-studio/plugins
    HOME=$stage DESTDIR= cmake --install "$build" --component plugin >/dev/null
    strip --strip-unneeded "$plugins/orvanto/bin/64bit/orvanto.so" "$plugins/orvanto/bin/orvanto-doctor"
    # The same bytes from the same tree: fixed owners, order and times.
    local epoch
    epoch=$(git -C "$repo" log -1 --format=%ct 2>/dev/null || echo 0)
    tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
        -C "$plugins" -cf - orvanto | gzip -n -9 >"$archive"
}
timed "archive" make_archive
"$repo/scripts/check-portable.sh" "$archive"
say "$archive ($(du -k "$archive" | cut -f1) KiB)"
printf '   %s\n' "${timings[@]}"
