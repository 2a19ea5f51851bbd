# Sourced first by every script, before it sets anything up or builds:
#   . "$(dirname "$0")/lib/help.sh" && script_help "$0" "$@"
# -h or --help as an argument prints the script's opening comment (its usage) and exits 0.

script_help() { # script, its arguments
    local script=$1 arg
    shift
    for arg in "$@"; do
        case $arg in
        -h | --help)
            awk 'NR == 1 && /^#!/ { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$script"
            exit 0
            ;;
        esac
    done
}
