#!/usr/bin/env bash
# CI on another Debian release from a Debian 12 machine: Debian 13 ("trixie") or Debian testing
# ("forky"). The tracked files of this clone are copied into a root of that release, where
# scripts/setup.sh installs what they need, and then the release build (warnings and deprecations
# as errors) runs every test suite there, the real usbmuxd and OBS Studio GUI tests included; the
# package is built and checked, the demo runs, and on testing a clang build checks that everything
# compiles with the newest clang too.
#
#   sudo ./scripts/ci-debian.sh trixie|forky
#   sudo ORVANTO_ARCHIVE=<portable archive> ./scripts/ci-debian.sh trixie|forky   and load it there
#   sudo ./scripts/ci-debian.sh forky --prepare      only the root and its packages (network, disk)
#   sudo ./scripts/ci-debian.sh forky --in-root 'cmake --build build/release'   one command in the root
#
# The root is made once with debootstrap from the Debian mirror this machine's apt uses (read
# from its sources at run time) and kept between runs in $ORVANTO_CI_CACHE/<release> (default
# /var/cache/orvanto-ci), with a compiler cache inside it; ORVANTO_CI_FRESH=1 makes it anew.
# Everything is mounted in a mount namespace of its own and unmounted again on exit, also when
# a stage fails. Each stage prints how long it took.
#
# Testing changes daily and a package can be uninstallable for days during a library transition:
# when apt cannot make the root or install its packages, the run says so in one line and exits
# 77 (skipped); any other failure, of our build or our suites, exits 1.
. "$(dirname "$0")/lib/help.sh" && script_help "$0" "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
release=${1:-}
case "$release" in
trixie | forky) ;;
*)
    echo "usage: $0 trixie|forky [--in-root COMMAND]" >&2
    exit 2
    ;;
esac
shift
me="ci-$release"
cache=${ORVANTO_CI_CACHE:-/var/cache/orvanto-ci}
root=$cache/$release
jobs=2
# The release whose archive may break under us for a while without it being our fault.
moving=0
[ "$release" = forky ] && moving=1

if [ "$(id -u)" -ne 0 ]; then
    echo "$me: needs root (debootstrap, mount, chroot)" >&2
    exit 1
fi
for tool in debootstrap unshare chroot git; do
    command -v "$tool" >/dev/null || {
        echo "$me: $tool is missing (apt-get install debootstrap util-linux git)" >&2
        exit 1
    }
done
# The mounts below stay inside a mount namespace of this process alone: nobody else on the
# machine sees them, and they cannot outlive it.
outer_namespace=$(readlink /proc/self/ns/mnt)
if [ "${ORVANTO_CI_OUTER_NAMESPACE:-$outer_namespace}" = "$outer_namespace" ]; then
    exec unshare --mount --propagation private \
        env ORVANTO_CI_OUTER_NAMESPACE="$outer_namespace" "$0" "$release" "$@"
fi

timings=()
skip_reason=
stage_log=$(mktemp /tmp/orvanto-ci-stage.XXXXXX)
stage_status=$(mktemp /tmp/orvanto-ci-status.XXXXXX)
# Each stage runs as a job of its own (job control: its own process group) and is waited for, so
# that INT or TERM reach the trap at once rather than when the stage ends, and finish ends the
# stage with everything it started.
set -m
stage_pid=
stage() { # name command...: runs one stage (in a subshell, stopping at its first failure)
    local name=$1 start=$SECONDS status
    shift
    echo "== $release: $name"
    echo 1 >"$stage_status"
    (
        {
            # Not "|| status=$?": errexit would then be ignored inside the stage as well.
            set +e
            (
                set -e
                "$@"
            ) 2>&1
            echo $? >"$stage_status"
        } | tee "$stage_log"
    ) &
    stage_pid=$!
    wait "$stage_pid" || true
    stage_pid=
    status=$(cat "$stage_status")
    timings+=("$(printf '%-34s %4d s%s' "$name" $((SECONDS - start)) "$([ "$status" = 0 ] || echo "  FAILED ($status)")")")
    echo "== $release: $name: $((SECONDS - start)) s"
    return "$status"
}
end_stage() {
    [ -n "$stage_pid" ] || return 0
    kill -TERM -- "-$stage_pid" 2>/dev/null || true
    wait "$stage_pid" 2>/dev/null || true
}

# apt's and debootstrap's words for an archive that cannot be used as it is today (a library
# transition, a package dropped from testing, a mirror half updated), as opposed to our failures.
archive_trouble='unmet dependencies|held broken packages|Unable to correct problems|Unable to locate package|has no installation candidate|Failed to fetch|Hash Sum mismatch|File has unexpected size|Couldn.t download|Failed getting release file|Temporary failure resolving'
archive_stage() { # name command...: a stage that only fetches and installs packages
    stage "$@" && return 0
    local status=$?
    if [ $moving = 1 ] && grep -Eq "$archive_trouble" "$stage_log"; then
        skip_reason="testing's own packages cannot be installed today: $(grep -Em1 "$archive_trouble" "$stage_log")"
        exit 77
    fi
    return $status
}

# Every process whose root directory is the root or the one debootstrap is making (what a stage
# started there, daemons that a test left behind included): TERM, then KILL what is left after 10 s.
root_processes() {
    local pid
    for pid in /proc/[0-9]*; do
        case $(readlink "$pid/root" 2>/dev/null) in
        "$root" | "$root.new") echo "${pid#/proc/}" ;;
        esac
    done
}
end_root_processes() {
    local signal pids tries
    for signal in TERM KILL; do
        mapfile -t pids < <(root_processes)
        [ ${#pids[@]} -gt 0 ] || return 0
        echo "$me: ending ${#pids[@]} process(es) left in the root ($signal)"
        kill "-$signal" "${pids[@]}" 2>/dev/null || true
        for tries in $(seq 20); do
            [ -n "$(root_processes)" ] || return 0
            sleep 0.5
        done
    done
}

# Everything mounted on or under the root, innermost first.
unmount_all() {
    local target
    findmnt -rn -o TARGET | grep -E "^$root(\.new)?(/|\$)" | sort -r | while read -r target; do
        umount "$target" 2>/dev/null || umount -l "$target" || echo "$me: cannot unmount $target" >&2
    done
}
finish() {
    local status=$?
    # 77 means skipped only when the archive was at fault.
    [ $status != 77 ] || [ -n "$skip_reason" ] || status=1
    end_stage
    end_root_processes
    unmount_all
    rm -f "$stage_log" "$stage_status"
    if [ ${#timings[@]} -gt 0 ]; then
        echo "== $release: stage times"
        printf '   %s\n' "${timings[@]}"
    fi
    case $status in
    0) echo "== $release: passed" ;;
    77) echo "== $release: SKIPPED: $skip_reason" ;;
    *) echo "== $release: FAILED" ;;
    esac
    exit $status
}
trap finish EXIT
trap 'exit 1' INT TERM HUP

# --- where packages come from -------------------------------------------------------------------
# This machine's Debian sources (scripts/lib/apt-sources.sh): debian_sources, suite_exists.
. "$repo/scripts/lib/apt-sources.sh"
host_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$host_release" ] || { echo "$me: this machine names no release in /etc/os-release" >&2; exit 1; }
# Debian's own sources of this machine's release, moved to the target release: "bookworm-updates"
# becomes "trixie-updates", and so on. A suite the target release lacks (testing has no
# backports) is left out, and said so.
target_sources=
while read -r uri suite components; do
    [ "$suite" = "$host_release" ] || [[ $suite == "$host_release"-* ]] || continue
    suite=$release${suite#"$host_release"}
    if suite_exists "$uri" "$suite"; then
        target_sources+="$uri $suite $components"$'\n'
    else
        echo "$me: skipped $uri $suite: no such suite there"
    fi
done < <(debian_sources | sort -u)
target_sources=$(sort -u <<<"$target_sources" | sed '/^$/d')
mirror=$(awk -v to="$release" '$2 == to { print $1; exit }' <<<"$target_sources")
[ -n "$mirror" ] || {
    echo "$me: found no Debian mirror with $release among this machine's apt sources (apt-get update first?)" >&2
    exit 1
}

in_root() { # command line, run by bash inside the root
    chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive \
        CCACHE_DIR=/var/cache/ccache CCACHE_MAXSIZE=2G CCACHE_BASEDIR=/src/orvanto \
        CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache \
        bash -euo pipefail -c "$1"
}

make_root() {
    if [ "${ORVANTO_CI_FRESH:-0}" = 1 ] || [ ! -f "$root/.orvanto-ci-root" ]; then
        if findmnt -rn -o TARGET | grep -Eq "^$root(\.new)?(/|\$)"; then
            echo "$me: something is still mounted under $root; not touching it" >&2
            return 1
        fi
        rm -rf "$root" "$root.new"
        mkdir -p "$cache"
        # An older debootstrap may lack the newest release's script; testing uses sid's.
        local script=/usr/share/debootstrap/scripts/$release
        [ -e "$script" ] || script=/usr/share/debootstrap/scripts/sid
        echo "debootstrap $release from $mirror"
        debootstrap --variant=minbase "$release" "$root.new" "$mirror" "$script" \
            >"$cache/debootstrap-$release.log" 2>&1 ||
            { tail -n 30 "$cache/debootstrap-$release.log"; return 1; }
        # No services start inside the root.
        printf '#!/bin/sh\nexit 101\n' >"$root.new/usr/sbin/policy-rc.d"
        chmod 755 "$root.new/usr/sbin/policy-rc.d"
        touch "$root.new/.orvanto-ci-root"
        mv "$root.new" "$root"
    fi
    rm -f "$root/etc/apt/sources.list"
    # The mirror may be a snapshot whose Release files have passed their Valid-Until date
    # (testing's expires a week after it is made).
    echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99orvanto-ci"
    while read -r uri suite components; do
        printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: %s\nSigned-By: %s\n\n' \
            "$uri" "$suite" "$components" /usr/share/keyrings/debian-archive-keyring.gpg
    done <<<"$target_sources" >"$root/etc/apt/sources.list.d/debian.sources"
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
}

mount_root() {
    # The root must itself be a mount point: the real-daemon tests make a private mount
    # namespace and remount / private, which fails on a plain directory.
    mount --bind "$root" "$root"
    mount --bind /proc "$root/proc"
    mount --bind /sys "$root/sys"
    mount --bind /dev "$root/dev"
    mount --bind /dev/pts "$root/dev/pts"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
}

copy_tree() { # [keep]: leave the build folders of an earlier run in the root
    # The clone's tracked files as they are in its work tree now (uncommitted changes included),
    # read without writing anything into the clone, which may be another user's: no stash, no
    # index refresh (--no-optional-locks).
    local git=(git -c safe.directory='*' --no-optional-locks -C "$repo") changed=
    [ "${1:-}" = keep ] || rm -rf "$root/src/orvanto"
    mkdir -p "$root/src/orvanto"
    "${git[@]}" ls-files -z | tar -C "$repo" --null -T - --ignore-failed-read -cf - |
        tar -x -C "$root/src/orvanto"
    "${git[@]}" diff --quiet HEAD -- || changed=" with uncommitted changes"
    echo "copied $("${git[@]}" rev-parse --short HEAD)$changed"
}

install_packages() {
    # An interrupted run may have left dpkg half done: finish that first.
    in_root "dpkg --configure -a && apt-get update -qq && apt-get dist-upgrade -y -qq >/dev/null &&
        cd /src/orvanto && ORVANTO_GUI=1 ./scripts/setup.sh &&
        { dpkg-query -W -f='\${Status}' ccache 2>/dev/null | grep -q 'ok installed' ||
          apt-get install -y -qq --no-install-recommends ccache >/dev/null; } &&
        dpkg-query -W -f='\${Package} \${Version}\n' libobs-dev obs-studio libavcodec-dev \
            libplist-dev usbmuxd g++ clang cmake"
}

# The README's test command as a user runs it, without the sanitizer builds and the fuzz smoke
# runs (Debian 12's leg runs those): the format check, the release build with warnings and
# deprecations as errors, and every suite.
test_command() {
    in_root "cd /src/orvanto && ORVANTO_SANITIZERS=0 ORVANTO_FUZZ_SMOKE=0 \
        ORVANTO_REQUIRED_TESTS='${ORVANTO_REQUIRED_TESTS:-}' ./scripts/test.sh"
}

package() {
    in_root "cd /src/orvanto && cmake --build build/release --target package >/dev/null &&
        version=\$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt) &&
        deb=build/release/orvanto_\${version}_\$(dpkg --print-architecture).deb &&
        dpkg-deb -f \"\$deb\" Package Version Depends"
}

demo() {
    in_root "cd /src/orvanto && ./scripts/demo.sh"
}

# The portable archive built on Debian 12 ($ORVANTO_ARCHIVE), unchanged, in this release's OBS
# Studio with its own FFmpeg in the process.
archive_in_obs() {
    cp "$ORVANTO_ARCHIVE" "$root/src/orvanto/"
    in_root "cd /src/orvanto && . scripts/lib/ctest.sh &&
        ORVANTO_ARCHIVE=/src/orvanto/$(basename "$ORVANTO_ARCHIVE") ORVANTO_REQUIRED_TESTS=gui_obs_archive \
            checked_ctest build/release -R gui_obs_archive --no-tests=error"
}

clang_build() {
    in_root "cd /src/orvanto && cmake --preset ci-clang >/dev/null && cmake --build build/clang -j$jobs"
}

# For working on the code: --in-root COMMAND runs one command in the root's copy of the tree
# (copied again first, earlier build folders kept) instead of the stages.
if [ "${1:-}" = --in-root ]; then
    shift
    make_root
    mount_root
    copy_tree keep
    in_root "cd /src/orvanto && $*"
    exit
fi

archive_stage "root (debootstrap, cached)" make_root
stage "mounts" mount_root
if [ "${1:-}" = --prepare ]; then
    # Only scripts/setup.sh is needed here: the leg copies the tree afresh.
    stage "copy the tracked files" copy_tree keep
    archive_stage "packages (scripts/setup.sh)" install_packages
    exit 0
fi
stage "copy the tracked files" copy_tree
archive_stage "packages (scripts/setup.sh)" install_packages
stage "./scripts/test.sh (gcc, no sanitizers)" test_command
stage "package" package
stage "demo" demo
if [ -n "${ORVANTO_ARCHIVE:-}" ]; then
    stage "portable archive in this release's OBS" archive_in_obs
fi
# Debian 12's leg builds with clang 14 and testing's with its newest clang; Debian 13's clang 19
# lies between the two and would find nothing they do not.
[ "$release" = trixie ] || stage "clang build" clang_build
