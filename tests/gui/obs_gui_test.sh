#!/usr/bin/env bash
# The plug-in in the real OBS Studio GUI, against the phone simulator.
#
#   obs_gui_test.sh user|deb|archive  (the rest comes from the environment; see
#                                      tests/gui/CMakeLists.txt)
#
# user:    installs the built plug-in for a temporary HOME with `cmake --install` (user layout);
# deb:     builds the Debian package with CPack, checks its fields and files, installs it with apt
#          and runs OBS with a HOME that holds no plug-in, then removes the package again;
# archive: unpacks the portable archive named by ORVANTO_ARCHIVE (scripts/portable.sh) into the
#          temporary HOME's ~/.config/obs-studio/plugins/, as a user would, after
#          scripts/check-portable.sh has checked it; while OBS shows the picture, OBS's own
#          libavcodec must be loaded in the same process beside the plug-in's. Skipped when
#          ORVANTO_ARCHIVE is not set.
# Each then starts OBS Studio on its own Xvfb display with a prepared profile and scene collection
# (one scene, one Orvanto source with automatic phone choice) and the simulator as usbmuxd, wait
# until the simulator's colour bars show in OBS's preview, quit OBS with Ctrl+Q and check its log:
# the module loaded, nothing of ours in the log, no crash report, a clean shutdown. Before OBS
# starts, the installed orvanto-doctor must find the simulated phone's stream fine.
# Exits 0 on success, 1 on failure, 77 when it cannot run here (ctest reports "skipped").
set -uo pipefail

mode=${1:-}
: "${ORVANTO_BUILD_DIR:?}" "${ORVANTO_SOURCE_DIR:?}" "${ORVANTO_MODULE:?}" "${ORVANTO_SIM:?}"
: "${ORVANTO_FIND_BARS:?}" "${ORVANTO_ARTEFACT_DIR:?}"
layout=${ORVANTO_INSTALL_LAYOUT:-user}
user_dir=${ORVANTO_USER_PLUGIN_DIR:-}
# ImageMagick 7 (Debian testing) calls its converter magick and warns on every use of convert.
convert=/usr/bin/convert
[ -x /usr/bin/magick ] && convert=/usr/bin/magick
# Generous: OBS on llvmpipe on a busy machine is slow.
window_timeout=180
bars_timeout=240
quit_timeout=90

say() { echo "gui[$mode]: $*"; }
fail() {
    say "FAIL: $*"
    exit 1
}
skip() {
    say "SKIPPED: $*"
    exit 77
}

case "$mode" in
user | deb | archive) ;;
*)
    echo "usage: $0 user|deb|archive" >&2
    exit 2
    ;;
esac

# --- what this needs ---------------------------------------------------------------------------
command -v obs >/dev/null ||
    skip "OBS Studio is not installed (ORVANTO_GUI=1 ./scripts/setup.sh installs obs-studio)"
for tool in Xvfb xwd xdotool "$convert" readelf; do
    command -v "$tool" >/dev/null || skip "$tool is missing (./scripts/setup.sh installs it)"
done
if [ "$mode" = archive ]; then
    [ -n "${ORVANTO_ARCHIVE:-}" ] ||
        skip "no archive to load: set ORVANTO_ARCHIVE (./scripts/portable.sh makes one)"
    [ -f "$ORVANTO_ARCHIVE" ] || fail "no archive at $ORVANTO_ARCHIVE"
    ORVANTO_ARCHIVE=$(readlink -f "$ORVANTO_ARCHIVE")
else
    [ -f "$ORVANTO_MODULE" ] || fail "no built plug-in at $ORVANTO_MODULE"
fi
[ -x "$ORVANTO_SIM" ] || fail "no built simulator at $ORVANTO_SIM"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
system_module=/usr/lib/$multiarch/obs-plugins/orvanto.so
sudo=()
if [ "$mode" = deb ]; then
    command -v cpack >/dev/null || skip "cpack is missing"
    command -v apt-get >/dev/null || skip "not a Debian system (no apt-get)"
    if [ "$(id -u)" -ne 0 ]; then
        sudo -n true 2>/dev/null || skip "installing the package needs root or password-less sudo"
        sudo=(sudo -n)
    fi
    if dpkg-query -W -f='${Status}' orvanto 2>/dev/null | grep -q "ok installed"; then
        fail "a package orvanto is installed already; this test installs and removes it, so" \
            "remove it first: apt-get remove orvanto"
    fi
fi
if [ -e "$system_module" ]; then
    fail "$system_module exists (a system-wide install); OBS would load that one too." \
        "Remove it (apt-get remove orvanto, or delete it and /usr/share/obs/obs-plugins/orvanto)"
fi

# --- scratch space and clean-up ---------------------------------------------------------------
# Short paths in /tmp: a Unix socket path must fit in 108 bytes.
work=$(mktemp -d /tmp/orvanto-gui.XXXXXX) || fail "mktemp failed"
home=$work/home
config=$home/.config/obs-studio
mkdir -p "$home" "$ORVANTO_ARTEFACT_DIR"
rm -f "$ORVANTO_ARTEFACT_DIR/obs-$mode".* "$ORVANTO_ARTEFACT_DIR/obs-preview-$mode.png"
obs_pid= sim_pid= xvfb_pid= installed=0

stop_pid() { # pid, name: SIGTERM, then SIGKILL after 20 s
    local pid=$1
    [ -n "$pid" ] || return 0
    kill -0 "$pid" 2>/dev/null || {
        wait "$pid" 2>/dev/null
        return 0
    }
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 40); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.5
    done
    kill -0 "$pid" 2>/dev/null && say "$2 did not stop on SIGTERM; killing it" && kill -KILL "$pid"
    wait "$pid" 2>/dev/null
}

cleanup() {
    local status=$?
    stop_pid "$obs_pid" OBS
    stop_pid "$sim_pid" orvanto-sim
    stop_pid "$xvfb_pid" Xvfb
    if [ "$installed" = 1 ]; then
        say "removing the package"
        "${sudo[@]}" apt-get remove -y -qq -o DPkg::Lock::Timeout=300 orvanto >/dev/null ||
            say "could not remove the package orvanto"
    fi
    # Keep what explains the run.
    [ -d "$config/logs" ] && cp "$config"/logs/*.txt "$ORVANTO_ARTEFACT_DIR/obs-$mode.log" 2>/dev/null
    [ -f "$work/obs.out" ] && cp "$work/obs.out" "$ORVANTO_ARTEFACT_DIR/obs-$mode.stdout"
    [ -f "$work/sim.log" ] && cp "$work/sim.log" "$ORVANTO_ARTEFACT_DIR/obs-$mode.sim.log"
    for f in "$config"/crashes/*; do
        [ -f "$f" ] && cp "$f" "$ORVANTO_ARTEFACT_DIR/obs-$mode.crash.$(basename "$f" | tr ' ' '_')"
    done
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# --- the plug-in --------------------------------------------------------------------------------
doctor= # the installed orvanto-doctor, when this way of installing carries it
if [ "$mode" = archive ]; then
    plugin=$config/plugins/orvanto
    say "$(basename "$ORVANTO_ARCHIVE"): checking it, then unpacking it into $config/plugins/"
    bash "$ORVANTO_SOURCE_DIR/scripts/check-portable.sh" "$ORVANTO_ARCHIVE" || fail "the archive fails its checks"
    mkdir -p "$config/plugins"
    tar -xzf "$ORVANTO_ARCHIVE" -C "$config/plugins" || fail "cannot unpack the archive"
    [ -f "$plugin/bin/64bit/orvanto.so" ] || fail "not in the archive: orvanto/bin/64bit/orvanto.so"
    doctor=$plugin/bin/orvanto-doctor
    [ -x "$doctor" ] || fail "not in the archive: orvanto/bin/orvanto-doctor"
elif [ "$mode" = user ]; then
    plugin=$config/plugins/orvanto
    if [ "$layout" = user ] && [ -z "$user_dir" ]; then
        say "cmake --install (user layout) with HOME=$home"
        HOME=$home DESTDIR= cmake --install "$ORVANTO_BUILD_DIR" --component plugin >"$work/install.log" 2>&1 ||
            { cat "$work/install.log"; fail "cmake --install failed"; }
        doctor=$plugin/bin/orvanto-doctor
        [ -x "$doctor" ] || fail "not installed: $doctor"
    else
        say "this build installs elsewhere (layout $layout); copying the plug-in into the user folder"
        mkdir -p "$plugin/bin/64bit" "$plugin/data"
        cp "$ORVANTO_MODULE" "$plugin/bin/64bit/" && cp -R "$ORVANTO_SOURCE_DIR/data/." "$plugin/data/"
    fi
    [ -f "$plugin/bin/64bit/orvanto.so" ] || fail "not installed: $plugin/bin/64bit/orvanto.so"
    cmp -s "$plugin/bin/64bit/orvanto.so" "$ORVANTO_MODULE" || fail "the installed orvanto.so is not the built one"
    for f in "$ORVANTO_SOURCE_DIR"/data/*; do
        cmp -s "$f" "$plugin/data/$(basename "$f")" || fail "data file $(basename "$f") not installed"
    done
else
    say "building the package"
    cpack --config "$ORVANTO_BUILD_DIR/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log"; fail "cpack failed"; }
    arch=$(dpkg --print-architecture)
    version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$ORVANTO_BUILD_DIR/CPackConfig.cmake")
    deb=$work/pkg/orvanto_${version}_${arch}.deb
    [ -f "$deb" ] || { ls -l "$work/pkg"; fail "no orvanto_${version}_${arch}.deb"; }
    say "$(basename "$deb")"

    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = orvanto ] || fail "Package: $(field Package)"
    [ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
    [ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
    [ "$(field Maintainer)" = "Orvanto developers" ] || fail "Maintainer: $(field Maintainer)"
    [ -n "$(field Description)" ] || fail "no Description"
    # Every library orvanto.so links must be a dependency, by its package's name.
    depends=$(field Depends)
    say "Depends: $depends"
    dep_names=$(sed 's/, */\n/g' <<<"$depends" | awk '{ print $1 }')
    for lib in $(readelf -d "$ORVANTO_MODULE" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64|'"$arch"'/ { print $NF; exit }')
        [ -n "$path" ] || path=$(ldconfig -p | awk -v l="$lib" '$1 == l { print $NF; exit }')
        [ -n "$path" ] || fail "cannot find $lib"
        pkg=$( (dpkg -S "$path" || dpkg -S "$(readlink -f "$path")") 2>/dev/null | head -1 | cut -d: -f1)
        [ -n "$pkg" ] || fail "no package owns $lib"
        grep -Fxq "$pkg" <<<"$dep_names" || fail "Depends lacks $pkg (for $lib)"
    done
    # Not for a libobs older than the one it was built against (29 on Debian 12, 30 on 13).
    obs_major=$(dpkg-query -W -f='${Version}' libobs-dev | sed 's/^[0-9]*://; s/\..*//')
    grep -Eq "(^|, )libobs0 \(>= $obs_major\)" <<<"$depends" || fail "Depends lacks libobs0 (>= $obs_major)"
    # The plug-in, its data, orvanto-doctor and the relay's user units, nothing else.
    want=$(
        echo "./usr/lib/$multiarch/obs-plugins/orvanto.so"
        echo "./usr/bin/orvanto-doctor"
        for f in "$ORVANTO_SOURCE_DIR"/data/*; do echo "./usr/share/obs/obs-plugins/orvanto/$(basename "$f")"; done
        for f in "$ORVANTO_SOURCE_DIR"/tools/relay/*; do echo "./usr/lib/systemd/user/$(basename "$f")"; done
    )
    got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }')
    [ "$(sort <<<"$want")" = "$(sort <<<"$got")" ] ||
        fail "package files differ: expected [$(echo $want)], got [$(echo $got)]"

    say "apt-get install $(basename "$deb")"
    installed=1 # from here on, the clean-up removes it
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        -o DPkg::Lock::Timeout=300 "$deb" >"$work/apt.log" 2>&1 ||
        { cat "$work/apt.log"; fail "apt-get install failed"; }
    [ -f "$system_module" ] || fail "installed, but no $system_module"
    [ -f /usr/share/obs/obs-plugins/orvanto/README.txt ] || fail "installed, but no data folder"
    doctor=/usr/bin/orvanto-doctor
    [ -x "$doctor" ] || fail "installed, but no $doctor"
fi

# --- OBS's configuration ------------------------------------------------------------------------
mkdir -p "$config/basic/profiles/GuiTest" "$config/basic/scenes"
cp "$ORVANTO_SOURCE_DIR/tests/gui/obs-config/global.ini" "$config/global.ini"
# OBS 31 and later: without FirstRun in user.ini, its first start opens the Auto-Configuration
# Wizard (and moves nothing from global.ini, which names no earlier version).
cp "$ORVANTO_SOURCE_DIR/tests/gui/obs-config/global.ini" "$config/user.ini"
cp "$ORVANTO_SOURCE_DIR/tests/gui/obs-config/basic.ini" "$config/basic/profiles/GuiTest/basic.ini"
cp "$ORVANTO_SOURCE_DIR/tests/gui/obs-config/GuiTest.json" "$config/basic/scenes/GuiTest.json"

# --- the simulator and the display ------------------------------------------------------------
socket=$work/mux.sock
"$ORVANTO_SIM" --socket "$socket" --phone serial=GUI-TEST-PHONE,id=1 >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 60); do
    [ -S "$socket" ] && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log"; fail "the simulator did not start"; }
    sleep 0.5
done
[ -S "$socket" ] || fail "the simulator made no socket"
if [ -n "$doctor" ]; then
    verdict=$(USBMUXD_SOCKET_ADDRESS="UNIX:$socket" "$doctor" --json --seconds 2)
    say "$doctor: $verdict"
    grep -q '^{"verdict":"ok",' <<<"$verdict" || fail "orvanto-doctor did not find the stream fine"
fi

# Xvfb picks a free display itself and writes its number to the file.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 60); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
    sleep 0.5
done
[ -s "$work/display" ] || fail "Xvfb reported no display"
export DISPLAY=:$(head -1 "$work/display")
say "Xvfb on $DISPLAY, simulator on $socket"

# --- OBS --------------------------------------------------------------------------------------
(
    cd "$work" || exit 1
    exec env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u WAYLAND_DISPLAY -u OBS_PLUGINS_PATH \
        -u OBS_PLUGINS_DATA_PATH HOME="$home" QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 \
        USBMUXD_SOCKET_ADDRESS="UNIX:$socket" \
        obs --multi --profile GuiTest --collection GuiTest --scene Scene
) >"$work/obs.out" 2>&1 &
obs_pid=$!

shot() { # file.png [file.ppm]
    # 8 bits a channel whatever the converter's default: orvanto-find-bars reads only those.
    xwd -root -silent >"$work/shot.xwd" && "$convert" "xwd:$work/shot.xwd" "$1" &&
        { [ -z "${2:-}" ] || "$convert" "$1" -depth 8 "$2"; }
}
obs_alive() {
    kill -0 "$obs_pid" 2>/dev/null && return 0
    tail -n 40 "$work/obs.out"
    fail "OBS exited by itself"
}

window=
deadline=$((SECONDS + window_timeout))
while [ $SECONDS -lt $deadline ]; do
    obs_alive
    window=$(xdotool search --onlyvisible --name '^OBS [0-9].* - Profile: GuiTest' 2>/dev/null | head -1)
    [ -n "$window" ] && break
    sleep 1
done
[ -n "$window" ] || fail "no OBS main window after ${window_timeout}s"
say "OBS window $window: $(xdotool getwindowname "$window")"

found=0
deadline=$((SECONDS + bars_timeout))
while [ $SECONDS -lt $deadline ]; do
    obs_alive
    # Any other window in front of the main one is a dialog this set-up should have avoided.
    others=$(xdotool search --onlyvisible --name '.' 2>/dev/null | while read -r w; do
        n=$(xdotool getwindowname "$w" 2>/dev/null)
        case "$n" in "" | obs | OBS*Profile:*) ;; *) echo "'$n'" ;; esac
    done)
    [ -z "$others" ] || { shot "$ORVANTO_ARTEFACT_DIR/obs-$mode.fail.png"; fail "OBS shows a dialog: $others"; }
    shot "$work/shot.png" "$work/shot.ppm" || fail "screenshot failed"
    if "$ORVANTO_FIND_BARS" "$work/shot.ppm" --ratio 0.5625 >"$work/bars.txt"; then
        found=1
        break
    fi
    sleep 2
done
if [ $found = 0 ]; then
    cp "$work/shot.png" "$ORVANTO_ARTEFACT_DIR/obs-$mode.fail.png" 2>/dev/null
    cat "$work/bars.txt" 2>/dev/null
    tr '\r' '\n' <"$work/sim.log" | tail -n 5
    fail "the simulator's colour bars did not show in OBS's preview within ${bars_timeout}s" \
        "(last screenshot: obs-$mode.fail.png)"
fi
say "preview: $(cat "$work/bars.txt")"
if [ "$mode" = archive ]; then
    # Our FFmpeg is inside orvanto.so; OBS's own (obs-ffmpeg's) is a shared libavcodec.
    maps=$(cat "/proc/$obs_pid/maps" 2>/dev/null)
    grep -q "$plugin/bin/64bit/orvanto.so" <<<"$maps" || fail "OBS has not mapped the archive's orvanto.so"
    obs_avcodec=$(grep -Eo '/[^ ]*/libavcodec\.so\.[0-9]+[^ ]*' <<<"$maps" | sort -u | head -1)
    [ -n "$obs_avcodec" ] || fail "OBS's own libavcodec is not loaded beside the plug-in"
    say "in the same process: $plugin/bin/64bit/orvanto.so and OBS's $obs_avcodec"
fi
# The artefact: OBS's window alone (no window manager: it sits at the top left).
eval "$(xdotool getwindowgeometry --shell "$window")"
"$convert" "$work/shot.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage \
    -strip "$ORVANTO_ARTEFACT_DIR/obs-preview-$mode.png" || fail "cropping the screenshot failed"
say "screenshot: $ORVANTO_ARTEFACT_DIR/obs-preview-$mode.png"

# --- quit cleanly -----------------------------------------------------------------------------
quit_status=
for attempt in 1 2; do
    timeout 30 xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
    xdotool key --clearmodifiers ctrl+q
    deadline=$((SECONDS + quit_timeout))
    while [ $SECONDS -lt $deadline ] && kill -0 "$obs_pid" 2>/dev/null; do sleep 0.5; done
    if ! kill -0 "$obs_pid" 2>/dev/null; then
        wait "$obs_pid"
        quit_status=$?
        obs_pid=
        break
    fi
    say "OBS still runs ${quit_timeout}s after Ctrl+Q (attempt $attempt)"
done
[ -n "$quit_status" ] || fail "OBS did not quit on Ctrl+Q"
[ "$quit_status" = 0 ] || { tail -n 40 "$work/obs.out"; fail "OBS exited with status $quit_status"; }
say "OBS quit"

# --- what OBS left behind ------------------------------------------------------------------------
if [ -d "$config/crashes" ] && [ -n "$(ls -A "$config/crashes")" ]; then
    fail "OBS wrote a crash report: $(ls "$config/crashes")"
fi
mapfile -t logs < <(ls "$config"/logs/*.txt 2>/dev/null)
[ ${#logs[@]} = 1 ] || fail "expected one OBS log, found ${#logs[@]}"
log=${logs[0]}
# Lines that name the module, its source type or its subject (usbmuxd, the phone, the status
# line's words). Those that OBS itself writes are its list of loaded modules, its profiler's
# timing of the module's init and its list of the loaded scene's sources; any other is something
# the plug-in wrote, or a complaint about it ("Failed to load ... text", "... not loaded").
grep -Eq '^[0-9:.]+: +orvanto\.so$' "$log" || fail "the log does not list orvanto.so among the loaded modules"
ours=$(grep -Ei 'orvanto|tarvi|usbmux|iphone|usb camera|camera feed' "$log" | grep -Ev \
    -e '^[0-9:.]+: +orvanto\.so$' \
    -e '^[0-9:.]+: [ ┃┣┗]*obs_init_module\(orvanto\.so\): [0-9.]+[^a-z0-9]{1,2}ms$' \
    -e "^[0-9:.]+: +- source: 'Phone' \(tarvi_camera_usb\)$")
[ -z "$ours" ] || fail "log lines about us:"$'\n'"$ours"
# Our decoder is the only FFmpeg decoder in this OBS; obs-ffmpeg copies FFmpeg's warnings to the log.
ffmpeg=$(grep -E '\[(h264|hevc)[a-z0-9_]* @ 0x' "$log")
[ -z "$ffmpeg" ] || fail "FFmpeg decoder messages in the log:"$'\n'"$ffmpeg"
grep -q '^[0-9:.]*: ==== Shutting down ====' "$log" || fail "the log shows no shutdown"
leaks=$(sed -n 's/^[0-9:.]*: Number of memory leaks: \([0-9]*\)$/\1/p' "$log")
[ "$leaks" = 0 ] || fail "OBS counted ${leaks:-an unknown number of} memory leaks at exit"

if [ "$mode" = deb ]; then
    say "removing the package"
    installed=0
    "${sudo[@]}" apt-get remove -y -qq -o DPkg::Lock::Timeout=300 orvanto >"$work/apt.log" 2>&1 ||
        { cat "$work/apt.log"; fail "apt-get remove failed"; }
    [ ! -e "$system_module" ] || fail "$system_module is still there after removal"
    [ ! -e /usr/share/obs/obs-plugins/orvanto ] || fail "the data folder is still there after removal"
fi
say "PASS"
