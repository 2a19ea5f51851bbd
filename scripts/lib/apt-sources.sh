# Sourced by scripts that need this machine's Debian package sources.

# "URI SUITE COMPONENTS..." for every binary-package source of this machine's apt, from the
# deb822 .sources files and the one-line .list files alike.
host_sources() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk '
            function flush() {
                if (types ~ /(^| )deb( |$)/ && enabled != "no") {
                    n = split(uris, u, " "); m = split(suites, s, " ")
                    for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print u[i], s[j], comps
                }
                types = uris = suites = comps = enabled = ""
            }
            /^#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[A-Za-z-]+:/ {
                key = tolower(substr($0, 1, index($0, ":") - 1))
                value = substr($0, index($0, ":") + 1)
                gsub(/^[ \t]+|[ \t]+$/, "", value)
                if (key == "types") types = value
                else if (key == "uris") uris = value
                else if (key == "suites") suites = value
                else if (key == "components") comps = value
                else if (key == "enabled") enabled = tolower(value)
            }
            END { flush() }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk '$1 == "deb" {
                i = 2
                if ($i ~ /^\[/) { while ($i !~ /\]$/ && i < NF) i++; i++ }
                line = $i " " $(i + 1)
                for (j = i + 2; j <= NF; j++) line = line " " $j
                print line
            }' "$f"
    done
}

# Those of host_sources that apt knows as Debian's own: their Release file, as apt last fetched
# it, names Debian as its origin ("Debian", or "Debian Backports", in `apt-cache policy`). Other
# projects' repositories
# (signed with their own keys, and with no Debian release to move to) are left out.
debian_sources() {
    local debian
    debian=$(LC_ALL=C apt-cache policy 2>/dev/null | awk '
        $1 ~ /^-?[0-9]+$/ && $2 ~ /:\/\// && $3 ~ /\// {
            uri = $2; sub(/\/+$/, "", uri); split($3, path, "/"); suite = path[1]; next
        }
        uri != "" && $1 == "release" {
            fields = $0; sub(/^[ \t]*release[ \t]+/, "", fields); n = split(fields, field, ",")
            for (i = 1; i <= n; i++)
                if (field[i] == "o=Debian" || field[i] == "o=Debian Backports") print uri, suite
            uri = ""
        }' | sort -u)
    host_sources | awk -v debian="$debian" '
        BEGIN { n = split(debian, known, "\n"); for (i = 1; i <= n; i++) ours[known[i]] = 1 }
        { uri = $1; sub(/\/+$/, "", uri); if ((uri " " $2) in ours) print }'
}

# Whether the archive at URI has SUITE: its InRelease or Release file can be fetched, through
# apt's own downloader and so its proxy settings.
suite_exists() { # uri suite
    local file status=1 name
    file=$(mktemp /tmp/orvanto-release.XXXXXX)
    for name in InRelease Release; do
        if /usr/lib/apt/apt-helper -o APT::Sandbox::User=root download-file \
            "${1%/}/dists/$2/$name" "$file" >/dev/null 2>&1; then
            status=0
            break
        fi
    done
    rm -f "$file"
    return $status
}
