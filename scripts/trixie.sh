#!/usr/bin/env bash
# Debian 13 (trixie) beside this machine, through a private apt configuration
# under CACHE (its own sources, lists, status and archives), so that the
# machine's own apt state is left alone. The mirror is the machine's
# (scripts/mirror.sh). A second run finds what it needs in CACHE and touches
# no network.
#   root ARCH         unpacks into CACHE/ARCH, and prints that directory, what
#                     a python3-servo for trixie is built and imported with:
#                     trixie's python3 (interpreter, standard library, headers),
#                     pybind11's headers, the C and C++ runtime and os-release
#   depends ARCH DEB  resolves the packages' Depends against trixie with
#                     nothing installed, as apt on a fresh system would; fails
#                     with apt's reason
# usage: scripts/trixie.sh CACHE root ARCH
#        scripts/trixie.sh CACHE depends ARCH DEB...
set -euo pipefail
suite=trixie
arches=(amd64 armhf arm64)
usage() { echo "usage: scripts/trixie.sh CACHE root ARCH | CACHE depends ARCH DEB..." >&2; exit 2; }
[ $# -ge 3 ] || usage
mode=$2 arch=$3
case $mode in
  root) [ $# -eq 3 ] || usage ;;
  depends) [ $# -gt 3 ] || usage ;;
  *) usage ;;
esac
[[ " ${arches[*]} " == *" $arch "* ]] || { echo "trixie: '$arch' is none of ${arches[*]}" >&2; exit 2; }
cache=$(mkdir -p "$1" && cd "$1" && pwd)
shift 3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "trixie: $*" >&2; exit 1; }

apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/none"
: >"$apt_dir/status" # nothing installed: every dependency is resolved
# Nothing of this machine's apt state but its apt.conf.d (a proxy, say).
# The sandbox user _apt cannot write into a checkout only root can enter.
opts=(-o Dir::State="$apt_dir" -o Dir::State::status="$apt_dir/status" -o Dir::Cache="$apt_dir"
      -o Dir::Etc::SourceParts="$apt_dir/none"
      -o Dir::Etc::Preferences="$apt_dir/none/preferences" -o Dir::Etc::PreferencesParts="$apt_dir/none"
      -o APT::Sandbox::User=root -o APT::Install-Recommends=false -o Acquire::Languages=none
      -o Debug::NoLocking=1)
# Fetched for all architectures, read for one: the sources name theirs. No
# binary caches of the lists: 90 MB each, one per architecture.
opts_arch=(-o Dir::Etc::SourceList="$apt_dir/sources-$arch.list" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
           -o APT::Architecture="$arch" -o APT::Architectures::="$arch")
apt=(apt-get -q "${opts[@]}" "${opts_arch[@]}")

update() {
  local url a
  url=$("$here/mirror.sh")
  entry() { printf 'deb [arch=%s signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n' "$1" "$url" "$suite"; }
  for a in "${arches[@]}"; do entry "$a" >"$apt_dir/sources-$a.list"; done
  entry "$(IFS=,; echo "${arches[*]}")" >"$apt_dir/sources.list"
  # A mirror mid-sync can fail one index and serve the rest: what follows decides.
  apt-get -q "${opts[@]}" -o Dir::Etc::SourceList="$apt_dir/sources.list" update \
    >"$apt_dir/update.log" 2>&1 || echo "trixie: apt-get update reported a failure" >&2
  date -u +%FT%TZ >"$apt_dir/updated"
}
[ -f "$apt_dir/updated" ] || update

if [ "$mode" = depends ]; then
  debs=()
  for deb in "$@"; do debs+=("$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"); done
  if ! out=$("${apt[@]}" -s install "${debs[@]}" 2>&1); then
    echo "$out" >&2
    fail "$(basename -a "${debs[@]}" | paste -sd' '): not installable on $suite $arch"
  fi
  # What each Depends names, as trixie gives it.
  names=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done |
          tr ',|' '\n' | sed 's/^ *\([^ :]*\).*/\1/' | sort -u)
  given=$(sed -n 's/^Inst \([^ :]*\)[^ ]* (\([^ ]*\) .*/\1 \2/p' <<<"$out" |
          awk 'NR == FNR { want[$1] = 1; next } $1 in want' <(echo "$names") - | paste -sd, | sed 's/,/, /g')
  echo "$suite $arch: $(basename -a "${debs[@]}" | paste -sd' ') install with $(grep -c '^Inst ' <<<"$out") packages; Depends met by $given"
  exit 0
fi

root=$cache/$arch
# Unpacked from these lists already: no apt at all.
if [ "$root/.unpacked" -nt "$apt_dir/updated" ] && xargs -r ls <"$root/.unpacked" >/dev/null 2>&1; then
  echo "$root"
  exit 0
fi

# The files of what the root needs, as the lists name them; stale lists name
# files a mirror has dropped, and a mirror mid-sync fails now and then.
for attempt in 1 2 3; do
  debs=() missing=()
  python=$(apt-cache "${opts[@]}" "${opts_arch[@]}" show --no-all-versions "python3:$arch" 2>/dev/null |
           sed -n 's/^Depends: \(python3\.[0-9]*\) .*/\1/p')
  if [ -n "$python" ]; then
    v=${python#python}
    packages=(base-files libc6 libgcc-s1 libstdc++6 zlib1g libexpat1
              "python$v-minimal" "libpython$v-minimal" "libpython$v-stdlib" "libpython$v-dev" pybind11-dev)
    # The names apt-get download saves them under, the epoch's colon escaped.
    while read -r _ file _; do
      debs+=("$apt_dir/archives/$file")
      [ -f "${debs[-1]}" ] || missing+=("$file")
    done < <("${apt[@]}" download --print-uris "${packages[@]/%/:$arch}" 2>"$apt_dir/download.log")
    if [ ${#debs[@]} -eq ${#packages[@]} ] && { [ ${#missing[@]} -eq 0 ] ||
       (cd "$apt_dir/archives" && "${apt[@]}" download "${packages[@]/%/:$arch}" >"$apt_dir/download.log" 2>&1); }; then
      break
    fi
  else
    echo "no python3 for $arch in the lists" >"$apt_dir/download.log"
  fi
  [ "$attempt" -lt 3 ] || { cat "$apt_dir/update.log" "$apt_dir/download.log" >&2; fail "cannot download Python for $arch"; }
  sleep $(((attempt - 1) * 10))
  update
done

rm -rf "$root"
mkdir -p "$root"
# base-files first: its /lib -> usr/lib leads the programs' ELF to ld.so.
for deb in $(printf '%s\n' "${debs[@]}" | grep /base-files_) "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
printf '%s\n' "${debs[@]}" >"$root/.unpacked"
echo "$root"
