# Sourced by the scripts that run ctest for CI (scripts/test.sh, .ci/run, scripts/ci-debian.sh).

# checked_ctest BUILD_DIR [ctest arguments...]
# ctest with --output-on-failure, then one line per skipped test with its reasons (the lines with
# "SKIPPED" that it printed: tests/support/skips.cpp, tests/gui/obs_gui_test.sh) and their count.
# Fails when ctest failed, or when a test named in ORVANTO_REQUIRED_TESTS (space-separated ctest
# names) was skipped: a run that must cover it has not.
checked_ctest() {
    local dir=$1 status log name skipped=() missing=() errexit=$-
    shift
    log=$(mktemp /tmp/orvanto-ctest.XXXXXX)
    set +e
    ctest --test-dir "$dir" --output-on-failure "$@" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    [[ $errexit != *e* ]] || set -e
    mapfile -t skipped < <(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped.*/\1/p' "$log")
    rm -f "$log"
    for name in "${skipped[@]}"; do
        echo "skipped: $name"
        # Its output, from ctest's log of this run: the lines that give the reason.
        awk -v name="$name" '
            /^[0-9]+\/[0-9]+ Testing: / { inside = ($NF == name); output = 0; next }
            inside && /^Output:/ { output = 1; next }
            inside && /^<end of output>/ { output = 0; next }
            inside && output && /^SKIPPED |: SKIPPED: / { print "    " $0 }' "$dir/Testing/Temporary/LastTest.log"
        case " ${ORVANTO_REQUIRED_TESTS:-} " in
        *" $name "*) missing+=("$name") ;;
        esac
    done
    echo "ctest in $dir: ${#skipped[@]} skipped${skipped[*]:+ (${skipped[*]})}"
    if [ ${#missing[@]} -gt 0 ]; then
        echo "FAILED: skipped, but this run needs them (ORVANTO_REQUIRED_TESTS): ${missing[*]}"
        return 1
    fi
    return "$status"
}
