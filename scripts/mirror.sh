#!/usr/bin/env bash
# Prints the URI of this machine's Debian mirror: the source of its own
# release in its apt sources, one-line or deb822. Nothing else names a mirror.
# usage: scripts/mirror.sh
set -euo pipefail
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
uris=$(
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v want="$codename" '$1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == want) { print $i; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v want="$codename" 'BEGIN { RS = "" }
      {
        deb = 0; suites = 0; uri = ""; off = 0
        n = split($0, line, "\n")
        for (j = 1; j <= n; j++) {
          if (line[j] ~ /^Types:/ && line[j] ~ /[ \t]deb([ \t]|$)/) deb = 1
          if (line[j] ~ /^Enabled:[ \t]*no/) off = 1
          if (line[j] ~ /^URIs:/) { split(line[j], w, /[ \t]+/); uri = w[2] }
          if (line[j] ~ /^Suites:/ && (" " line[j] " ") ~ ("[ \t]" want "[ \t]")) suites = 1
        }
        if (deb && suites && !off && uri != "") { print uri; exit }
      }' "$f"
  done
)
[ -n "$uris" ] || { echo "mirror: no Debian mirror for $codename in this machine's apt sources" >&2; exit 1; }
echo "${uris%%$'\n'*}"
