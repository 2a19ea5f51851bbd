#!/usr/bin/env bash
# CI: the portable archive in a real Flatpak sandbox with OBS Studio's permissions, the usbmuxd
# relay (tools/relay) and orvanto-doctor's verdicts on it, on this Debian 12 machine.
#
#   sudo ORVANTO_ARCHIVE=<portable archive> ./scripts/ci-flatpak.sh
#   sudo ./scripts/ci-flatpak.sh --prepare      only the runtime (network, disk)
#
# - A Flatpak runtime made from this release's Debian packages (debootstrap minbase, then libobs,
#   Xvfb and Mesa), exported into a local ostree repository and kept between runs in
#   $ORVANTO_CI_CACHE/flatpak (default /var/cache/orvanto-ci), with the user installation it is
#   installed into; ORVANTO_CI_FRESH=1 makes it anew.
# - An app with OBS Studio's id (com.obsproject.Studio) and its finish-args on that runtime, whose
#   command is a headless libobs (tests/flatpak/flatpak_obs.cpp) that loads the plug-in from
#   ~/.var/app/com.obsproject.Studio/config/obs-studio/plugins/, where the archive is unpacked as
#   the README says.
# - usbmuxd is orvanto-sim at /run/usbmuxd; the relay is the command and socket of the shipped
#   units, run with systemd-socket-activate (no systemd runs here). Everything but the simulator
#   runs as an unprivileged user (ORVANTO_FLATPAK_USER, default orvanto-flatpak, made when
#   missing), in a mount namespace of this script's own with /run on a tmpfs, and with private
#   D-Bus daemons.
#
# Scenarios: (a) OBS started before usbmuxd, with the relay; (b) usbmuxd restarted while the
# picture comes (a re-plug), with the relay; (e) the relay started after OBS; (c) the direct
# grant of /run/usbmuxd, usbmuxd up first, then restarted; (d) orvanto-doctor outside and inside
# the sandbox in each state of the permissions, its verdict against what the sandbox does. The build folder (ORVANTO_BUILD,
# default build/release) must hold orvanto-sim and orvanto-flatpak-obs.
#
# When the runtime's packages cannot be had, it says so in one line and exits 77 (skipped).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
me=ci-flatpak
cache=${ORVANTO_CI_CACHE:-/var/cache/orvanto-ci}/flatpak
build=${ORVANTO_BUILD:-$repo/build/release}
user=${ORVANTO_FLATPAK_USER:-orvanto-flatpak}
runtime_id=org.orvanto.Debian12
app_id=com.obsproject.Studio
prepare=0
[ "${1:-}" = --prepare ] && prepare=1

say() { echo "$me: $*"; }
die() {
    echo "$me: FAILED: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, mount, a user of its own)"
for tool in debootstrap flatpak bwrap dbus-daemon systemd-socket-activate unshare setpriv; do
    command -v "$tool" >/dev/null || {
        say "installing flatpak, debootstrap and bubblewrap"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends flatpak \
            debootstrap bubblewrap dbus systemd util-linux >/dev/null ||
            die "cannot install flatpak and debootstrap"
        break
    }
done
proxyd=/usr/lib/systemd/systemd-socket-proxyd
[ -x "$proxyd" ] || die "no $proxyd (Debian's systemd package)"

outer_namespace=$(readlink /proc/self/ns/mnt)
if [ "${ORVANTO_FLATPAK_OUTER_NAMESPACE:-$outer_namespace}" = "$outer_namespace" ]; then
    exec unshare --mount --propagation private \
        env ORVANTO_FLATPAK_OUTER_NAMESPACE="$outer_namespace" "$0" "$@"
fi

timings=()
timed() { # name command...
    local name=$1 start=$SECONDS
    shift
    "$@"
    timings+=("$(printf '%-44s %4d s' "$name" $((SECONDS - start)))")
}
skip_reason=
finish() {
    local status=$?
    [ -z "${pids:-}" ] || kill $pids 2>/dev/null || true
    [ -z "${work:-}" ] || rm -rf "$work"
    [ -z "${home:-}" ] || rm -rf "$home"
    if [ ${#timings[@]} -gt 0 ]; then
        say "times"
        printf '   %s\n' "${timings[@]}"
    fi
    case $status in
    0) say "passed" ;;
    77) say "SKIPPED: $skip_reason" ;;
    *) say "FAILED" ;;
    esac
    exit $status
}
trap finish EXIT
trap 'exit 1' INT TERM HUP

# --- the runtime (cached) -------------------------------------------------------------------------
# What the headless OBS needs: libobs and its libraries, an X server of its own, Mesa's GL.
packages=(libobs0 xvfb libgl1-mesa-dri libegl-mesa0 libglx-mesa0)
. "$repo/scripts/lib/apt-sources.sh"
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
mirror=$(host_sources | awk -v r="$release" '$2 == r { print $1; exit }')
[ -n "$mirror" ] || die "no Debian mirror for $release in this machine's apt sources"
recipe=$(printf '%s\n' "$release" "${packages[@]}" v2 | sha256sum | cut -c1-8)
ostree_repo=$cache/repo
marker=$cache/runtime-$recipe

archive_trouble='unmet dependencies|held broken packages|Unable to locate package|has no installation candidate|Failed to fetch|Hash Sum mismatch|Couldn.t download|Failed getting release file|Temporary failure resolving|Couldn.t resolve|Failed getting'
make_runtime() {
    local root=$cache/root.new dir=$cache/runtime.new log=$cache/runtime.log
    rm -rf "$root" "$dir" "$ostree_repo" "$cache"/runtime-*
    mkdir -p "$cache"
    say "debootstrap $release from $mirror, then ${packages[*]}"
    if ! {
        debootstrap --variant=minbase "$release" "$root" "$mirror" &&
            printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d" &&
            chmod 755 "$root/usr/sbin/policy-rc.d" &&
            host_sources | awk -v r="$release" '$2 == r || index($2, r "-") == 1' | sort -u |
            while read -r uri suite components; do echo "deb $uri $suite $components"; done \
                >"$root/etc/apt/sources.list" &&
            cp /etc/resolv.conf "$root/etc/resolv.conf" &&
            mount --bind /proc "$root/proc" && mount --bind /dev "$root/dev" &&
            chroot "$root" env DEBIAN_FRONTEND=noninteractive sh -c \
                "apt-get update -qq && apt-get install -y -qq --no-install-recommends ${packages[*]}"
    } >"$log" 2>&1; then
        umount "$root/proc" "$root/dev" 2>/dev/null || true
        tail -n 20 "$log"
        if grep -Eq "$archive_trouble" "$log"; then
            skip_reason="the runtime's packages cannot be had today: $(grep -Em1 "$archive_trouble" "$log")"
            exit 77
        fi
        die "making the runtime failed (log: $log)"
    fi
    umount "$root/proc" "$root/dev"
    # The headless host asks libobs for "libobs-opengl", the name libobs-dev's link gives it.
    ln -sf libobs-opengl.so.1 "$root/usr/lib/x86_64-linux-gnu/libobs-opengl.so"
    # A Flatpak runtime is the root's /usr, with its /etc inside (flatpak links /etc's entries).
    mkdir -p "$dir"
    mv "$root/usr" "$dir/files"
    cp -a "$root/etc" "$dir/files/etc"
    rm -f "$dir/files/etc/resolv.conf" "$dir/files/etc/passwd" "$dir/files/etc/group" \
        "$dir/files/etc/machine-id" "$dir/files/etc/hostname" "$dir/files/etc/hosts" \
        "$dir/files/etc/localtime"
    printf '[Runtime]\nname=%s\nruntime=%s/x86_64/12\nsdk=%s/x86_64/12\n' \
        "$runtime_id" "$runtime_id" "$runtime_id" >"$dir/metadata"
    flatpak build-export --runtime --files=files "$ostree_repo" "$dir" 12 >"$cache/export.log" 2>&1 ||
        die "flatpak build-export of the runtime failed (log: $cache/export.log)"
    chmod -R a+rX "$ostree_repo"
    rm -rf "$root" "$dir"
    # The commit, which the user's installation is compared with.
    awk '/^Commit:/ { print $2 }' "$cache/export.log" >"$marker"
    [ -s "$marker" ] || die "flatpak build-export printed no commit"
}
if [ "${ORVANTO_CI_FRESH:-0}" = 1 ] || [ ! -f "$marker" ]; then
    timed "runtime (debootstrap, export; cached)" make_runtime
else
    say "runtime: $ostree_repo (made earlier)"
fi
[ $prepare = 0 ] || exit 0

archive=${ORVANTO_ARCHIVE:-}
[ -f "$archive" ] || die "ORVANTO_ARCHIVE names no portable archive (scripts/portable.sh makes it)"
for binary in tools/sim/orvanto-sim tests/flatpak/orvanto-flatpak-obs; do
    [ -x "$build/$binary" ] || die "no $build/$binary (build it first)"
done

# --- the user, /run and the buses ---------------------------------------------------------------
id -u "$user" >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
uid=$(id -u "$user")
gid=$(id -g "$user")
work=$(mktemp -d /tmp/orvanto-flatpak.XXXXXX)
chmod 755 "$work"
# A home where users have theirs: the sandbox's "host" leaves /tmp and /var out.
mkdir -p /home
home=$(mktemp -d /home/orvanto-flatpak.XXXXXX)
# The user's installation, kept with the runtime so that it is installed once.
user_dir=$cache/user
mkdir -p "$user_dir"
chown -R "$uid:$gid" "$home" "$user_dir"
# /run of this namespace alone: the simulator's /run/usbmuxd touches nobody else's.
mount -t tmpfs -o mode=755 tmpfs /run
runtime_dir=/run/user/$uid
mkdir -p "$runtime_dir" /run/dbus
chown "$uid:$gid" "$runtime_dir"
chmod 700 "$runtime_dir"
pids=

# As the user, with its environment; setpriv and env exec, so that $! of "${as[@]}" CMD & is
# CMD's own pid.
as=(setpriv --reuid="$uid" --regid="$gid" --init-groups env -i PATH=/usr/local/bin:/usr/bin:/bin
    HOME="$home" LANG=C.UTF-8 XDG_RUNTIME_DIR="$runtime_dir" FLATPAK_USER_DIR="$user_dir"
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=/run/dbus/system_bus_socket"
    DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime_dir/bus")
as_user() { "${as[@]}" "$@"; }
# flatpak asks the system bus (parental controls) and the session bus (portals); both are
# private here, and nothing answers on them but the buses themselves.
for bus in system session; do
    socket=/run/dbus/system_bus_socket
    [ $bus = system ] || socket=$runtime_dir/bus
    cat >"$work/$bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>$bus</type><listen>unix:path=$socket</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_type="method_call"/>
<allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>
EOF
    chmod 644 "$work/$bus.conf"
    if [ $bus = system ]; then
        dbus-daemon --config-file="$work/$bus.conf" --nofork --nopidfile 2>/dev/null &
    else
        "${as[@]}" dbus-daemon --config-file="$work/$bus.conf" --nofork --nopidfile &
    fi
    pids="$pids $!"
done
for socket in /run/dbus/system_bus_socket "$runtime_dir/bus"; do
    for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
    [ -S "$socket" ] || die "the private D-Bus daemon did not start ($socket)"
done
chmod 666 /run/dbus/system_bus_socket

# --- the runtime and the app, installed for the user ----------------------------------------------
install_runtime() {
    as_user flatpak remote-add --user --if-not-exists --no-gpg-verify orvanto-ci "file://$ostree_repo"
    local have
    have=$(as_user flatpak info --user --show-commit "$runtime_id//12" 2>/dev/null) || true
    if [ -z "$have" ]; then
        as_user flatpak install --user -y --noninteractive orvanto-ci "$runtime_id//12" >/dev/null
    elif [ "$have" != "$(cat "$marker")" ]; then
        as_user flatpak install --user -y --noninteractive --reinstall orvanto-ci "$runtime_id//12" >/dev/null
    fi
}
timed "runtime installed for the user (cached)" install_runtime

# OBS Studio's finish-args as Flathub ships them (those that matter to a sandbox without a
# desktop), and the stand-in for OBS as its command.
finish_args=(--share=network --share=ipc --socket=x11 --socket=wayland --socket=pulseaudio
    --device=all --filesystem=host --filesystem=xdg-run/pipewire-0
    --talk-name=org.kde.StatusNotifierWatcher --talk-name=org.freedesktop.Flatpak
    --talk-name=org.freedesktop.Notifications --own-name=org.kde.StatusNotifierItem-2-2
    --system-talk-name=org.freedesktop.Avahi)
install_app() {
    # Built by the user, whose installation holds the runtime that build-init asks for.
    local app=$work/app/build app_repo=$work/app/repo
    mkdir -p "$work/app"
    cp "$build/tests/flatpak/orvanto-flatpak-obs" "$work/app/"
    chown -R "$uid:$gid" "$work/app"
    as_user flatpak build-init "$app" "$app_id" "$runtime_id" "$runtime_id" 12 >/dev/null
    as_user install -D -m 755 "$work/app/orvanto-flatpak-obs" "$app/files/bin/orvanto-flatpak-obs"
    as_user flatpak build-finish "$app" --command=orvanto-flatpak-obs "${finish_args[@]}" >/dev/null
    as_user flatpak build-export "$app_repo" "$app" stable >/dev/null 2>&1
    as_user flatpak remote-delete --user --force orvanto-app 2>/dev/null || true
    as_user flatpak remote-add --user --no-gpg-verify orvanto-app "file://$app_repo"
    if as_user flatpak info --user "$app_id" >/dev/null 2>&1; then
        as_user flatpak install --user -y --noninteractive --reinstall orvanto-app "$app_id" >/dev/null
    else
        as_user flatpak install --user -y --noninteractive orvanto-app "$app_id" >/dev/null
    fi
    as_user flatpak override --user --reset "$app_id"
}
timed "app $app_id (the headless OBS)" install_app

# The archive, unpacked as the README says.
plugins=$home/.var/app/$app_id/config/obs-studio/plugins
as_user mkdir -p "$plugins"
as_user tar -xzf "$archive" -C "$plugins"
units=$plugins/orvanto/systemd
[ -f "$units/orvanto-usbmuxd.socket" ] || die "the archive holds no relay units"

# --- the daemon, the relay ------------------------------------------------------------------------
sim_pid=
start_daemon() { # [path]: orvanto-sim as usbmuxd at /run/usbmuxd (or path), world-usable as usbmuxd's
    local path=${1:-/run/usbmuxd}
    (umask 0 && exec "$build/tools/sim/orvanto-sim" --socket "$path" --quiet \
        --phone serial=00008110-000A1B2C3D4E5F60,size=320x240 >>"$work/sim.log") &
    sim_pid=$!
    pids="$pids $sim_pid"
    for _ in $(seq 100); do [ -S "$path" ] && return 0; sleep 0.02; done
    die "orvanto-sim did not start at $path"
}
stop_daemon() { # as usbmuxd -x does when the last phone goes: the socket file stays behind
    [ -z "$sim_pid" ] || { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null || true; }
    sim_pid=
}
# The relay: the socket unit's ListenStream (%t is XDG_RUNTIME_DIR) and the service's ExecStart.
relay_socket=$(sed -n 's/^ListenStream=//p' "$units/orvanto-usbmuxd.socket")
relay_socket=${relay_socket//%t/$runtime_dir}
read -r -a relay_command <<<"$(sed -n 's/^ExecStart=//p' "$units/orvanto-usbmuxd.service")"
[ "$relay_socket" = "$runtime_dir/orvanto/usbmuxd" ] || die "the relay listens at $relay_socket"
relay_pid=
start_relay() {
    as_user mkdir -p -m 700 "$(dirname "$relay_socket")"
    rm -f "$relay_socket"
    "${as[@]}" systemd-socket-activate -l "$relay_socket" "${relay_command[@]}" 2>>"$work/relay.log" &
    relay_pid=$!
    pids="$pids $relay_pid"
    for _ in $(seq 100); do [ -S "$relay_socket" ] && return 0; sleep 0.02; done
    die "the relay did not start"
}
stop_relay() {
    [ -z "$relay_pid" ] || { kill "$relay_pid" 2>/dev/null; wait "$relay_pid" 2>/dev/null || true; }
    relay_pid=
    rm -rf "$(dirname "$relay_socket")"
}
# As `systemctl --user enable` leaves them: linked into the user's unit folder.
install_relay_units() {
    as_user mkdir -p "$home/.config/systemd/user"
    as_user ln -sf "$units/orvanto-usbmuxd.socket" "$units/orvanto-usbmuxd.service" \
        "$home/.config/systemd/user/"
}
remove_relay_units() { rm -rf "$home/.config/systemd"; }

# --- OBS in the sandbox ---------------------------------------------------------------------------
obs_pid=
obs_out=
start_obs() { # output file
    obs_out=$1
    : >"$obs_out"
    rm -f "$home/stop"
    "${as[@]}" flatpak run "$app_id" --seconds 120 --stop "$home/stop" >"$obs_out" 2>"$obs_out.err" &
    obs_pid=$!
    pids="$pids $obs_pid"
    wait_line ready 0 30 >/dev/null || { cat "$obs_out.err"; die "the headless OBS did not start in the sandbox"; }
}
stop_obs() {
    touch "$home/stop"
    for _ in $(seq 100); do kill -0 "$obs_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$obs_pid" 2>/dev/null || true
    wait "$obs_pid" 2>/dev/null || true
}
now_ms() { date +%s%3N; }
# The time of the first "WORD <ms>" line of OBS's output stamped at or after `since`, waiting up to
# `seconds`; fails when none comes.
wait_line() { # word since seconds
    local deadline=$((SECONDS + $3)) found
    while :; do
        found=$(awk -v w="$1" -v s="$2" '$1 == w && $2 >= s { print $2; exit }' "$obs_out")
        [ -z "$found" ] || { echo "$found"; return 0; }
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}
failures=0
check() { # description condition...
    local what=$1
    shift
    if "$@"; then
        say "  ok: $what"
    else
        say "  FAIL: $what"
        failures=$((failures + 1))
    fi
}
within() { [ "$1" -le "$2" ]; } # value limit
one_of() { # value choices...
    local value=$1 choice
    shift
    for choice in "$@"; do [ "$value" = "$choice" ] && return 0; done
    return 1
}

# --- (a) and (b): the relay -----------------------------------------------------------------------
scenario_relay() {
    as_user flatpak override --user --reset "$app_id"
    as_user flatpak override --user --filesystem=xdg-run/orvanto:ro "$app_id"
    rm -f /run/usbmuxd
    start_relay
    start_obs "$work/relay.out"
    sleep 2
    local started picture delay
    started=$(now_ms)
    start_daemon
    if picture=$(wait_line picture "$started" 10); then
        delay=$((picture - started))
        say "(a) usbmuxd started ${delay} ms before the first picture, OBS already running"
        check "(a) the picture comes within 3 s of usbmuxd starting after OBS" within $delay 3000
    else
        check "(a) the picture comes after usbmuxd starts after OBS" false
    fi
    for round in 1 2; do
        stop_daemon
        wait_line stalled "$started" 5 >/dev/null || true
        sleep 1
        started=$(now_ms)
        start_daemon
        if picture=$(wait_line picture "$started" 10); then
            delay=$((picture - started))
            say "(b) re-plug $round: the picture came back ${delay} ms after usbmuxd restarted"
            check "(b) re-plug $round: back within 3 s, OBS not restarted" within $delay 3000
        else
            check "(b) re-plug $round: the picture comes back" false
        fi
    done
    stop_obs
    stop_daemon
    stop_relay
}
timed "(a), (b): the relay, any order, re-plugs" scenario_relay

# The relay started only after OBS, its folder missing when OBS started: the sandbox does not see
# a granted folder made later, which is why the README says the relay must be listening first.
scenario_relay_late() {
    as_user flatpak override --user --reset "$app_id"
    as_user flatpak override --user --filesystem=xdg-run/orvanto:ro "$app_id"
    rm -f /run/usbmuxd
    rm -rf "$(dirname "$relay_socket")"
    start_daemon
    local started
    started=$(now_ms)
    start_obs "$work/late.out"
    sleep 1
    start_relay
    if wait_line picture "$started" 6 >/dev/null; then
        check "(e) relay started after OBS: no picture until OBS restarts (as documented)" false
    else
        check "(e) relay started after OBS: no picture until OBS restarts (as documented)" true
    fi
    stop_obs
    stop_daemon
    stop_relay
}
timed "(e): the relay started after OBS" scenario_relay_late

# --- (c): the direct grant ------------------------------------------------------------------------
scenario_direct() {
    as_user flatpak override --user --reset "$app_id"
    as_user flatpak override --user --filesystem=/run/usbmuxd "$app_id"
    rm -f /run/usbmuxd
    start_daemon
    local t0 picture started
    t0=$(now_ms)
    start_obs "$work/direct.out"
    if picture=$(wait_line picture "$t0" 10); then
        say "(c) direct grant, usbmuxd up first: picture $((picture - t0)) ms after OBS was started"
        check "(c) direct grant, usbmuxd up first: the picture comes" true
    else
        check "(c) direct grant, usbmuxd up first: the picture comes" false
    fi
    stop_daemon
    wait_line stalled "$t0" 5 >/dev/null || true
    started=$(now_ms)
    start_daemon
    # The limit the README states: the sandbox keeps the old socket file.
    if wait_line picture "$started" 8 >/dev/null; then
        check "(c) direct grant: no picture after usbmuxd restarts (as documented)" false
    else
        check "(c) direct grant: no picture after usbmuxd restarts (as documented)" true
    fi
    stop_obs
    stop_daemon
}
timed "(c): the direct grant" scenario_direct

# --- (d): the doctor in each state ----------------------------------------------------------------
doctor=$plugins/orvanto/bin/orvanto-doctor
json_get() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))' "$1"; }
# One state: overrides, relay, then the doctor outside (its flatpak state) and inside the sandbox
# (whether the app starts, and its verdict), against what is expected of each.
doctor_state() { # label expected-state expected-inside(ok|no_daemon|no_start) override-args...
    local label=$1 expected=$2 inside=$3
    shift 3
    as_user flatpak override --user --reset "$app_id"
    [ $# = 0 ] || as_user flatpak override --user "$@" "$app_id"
    local outside state verdict got
    outside=$(as_user "$doctor" --json --seconds 1 || true)
    state=$(json_get 'd["flatpak"]["state"] if d["flatpak"] else "none"' <<<"$outside")
    got=$(as_user flatpak run --command="$doctor" "$app_id" --json --seconds 1 2>"$work/inside.err") || true
    if [ -z "$got" ]; then
        verdict=no_start
        say "    $label: the app did not start: $(head -c 300 "$work/inside.err" | tr '\n' ' ')"
    else
        verdict=$(json_get 'd["verdict"]' <<<"$got")
        say "    $label: the doctor inside: $(json_get 'd["address"] + ": " + d["reason"]' <<<"$got")"
    fi
    say "    $label: doctor outside: $state; inside: $verdict"
    # Its checklist's Flatpak line, as a user reads it.
    as_user "$doctor" --seconds 1 | sed -n '/Flatpak reaches usbmuxd/,/^$/p' | sed 's/^/      /' || true
    check "(d) $label: the doctor outside says $expected" [ "$state" = "$expected" ]
    check "(d) $label: in the sandbox: $inside" [ "$verdict" = "$inside" ]
    # Its fixes, run as printed, bring the sandbox to the picture.
    local fixes fixed
    fixes=$(json_get '"\n".join(d["flatpak"]["fix"]) if d["flatpak"] else ""' <<<"$outside")
    if [ -n "$fixes" ]; then
        while read -r command; do
            case "$command" in
            "flatpak override "*) as_user $command ;;
            "systemctl --user enable --now "*)
                install_relay_units
                [ -n "$relay_pid" ] || start_relay
                ;;
            *) die "unexpected fix: $command" ;;
            esac
        done <<<"$fixes"
        fixed=$(as_user flatpak run --command="$doctor" "$app_id" --json --seconds 1 2>/dev/null | json_get 'd["verdict"]' || echo no_start)
        check "(d) $label: after the doctor's commands, in the sandbox: ok" [ "$fixed" = ok ]
        fixed=$(as_user "$doctor" --json --seconds 1 | json_get 'd["flatpak"]["state"]' || true)
        check "(d) $label: after the doctor's commands, outside: relay or environment" \
            one_of "$fixed" relay environment
    fi
    stop_relay
    remove_relay_units
}
scenario_doctor() {
    rm -f /run/usbmuxd
    start_daemon
    doctor_state "no override, relay not installed" relay_not_installed no_daemon
    install_relay_units
    doctor_state "relay installed, not running, granted" relay_not_running no_daemon \
        --filesystem=xdg-run/orvanto:ro
    install_relay_units
    start_relay
    doctor_state "relay running, no grant" grant_missing no_daemon
    install_relay_units
    start_relay
    doctor_state "relay running, granted read-only" relay ok --filesystem=xdg-run/orvanto:ro
    install_relay_units
    start_relay
    doctor_state "relay running, granted read-write" relay ok --filesystem=xdg-run/orvanto
    doctor_state "direct grant, usbmuxd up first" direct ok --filesystem=/run/usbmuxd
    doctor_state "direct grant, read-only" direct ok --filesystem=/run/usbmuxd:ro
    doctor_state "/run granted" relay_not_installed no_daemon --filesystem=/run
    doctor_state "/var/run/usbmuxd granted" blocks_start no_start --filesystem=/var/run/usbmuxd
    # A daemon's socket in a folder of its own, named by the override's environment.
    as_user mkdir -p "$runtime_dir/muxdir"
    local other=$sim_pid
    start_daemon "$runtime_dir/muxdir/usbmuxd"
    doctor_state "USBMUXD_SOCKET_ADDRESS in a granted folder" environment ok \
        --filesystem=xdg-run/muxdir --env=USBMUXD_SOCKET_ADDRESS=UNIX:$runtime_dir/muxdir/usbmuxd
    doctor_state "USBMUXD_SOCKET_ADDRESS, folder not granted" environment_unreachable no_daemon \
        --env=USBMUXD_SOCKET_ADDRESS=UNIX:$runtime_dir/muxdir/usbmuxd
    stop_daemon
    sim_pid=$other
    stop_daemon
}
timed "(d): the doctor in each state" scenario_doctor

[ $failures = 0 ] || die "$failures checks failed"
