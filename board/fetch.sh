#!/usr/bin/env bash
# Downloads a board's Debian packages for arm64 into CACHE through a private
# apt configuration (its own sources, lists and cache), so that the machine's
# own apt state is left alone. The mirror is the machine's: read from its apt
# sources; the board's release and its backports are on it too. Writes
# CACHE/kernel.list and CACHE/rootfs.list, one .deb a line.
# A second run with the same request touches no network.
# usage: board/fetch.sh [--prefetch] CACHE SUITE [PACKAGE...]
#   SUITE: the root filesystem's Debian (bookworm, trixie); the kernel is the
#   newest of SUITE-backports. PACKAGE: what the root filesystem needs besides.
#   --prefetch: only the downloads, the bulk of them, ahead of the run that
#   knows every PACKAGE (scripts/test.sh starts it with the first stage); it
#   writes no list, and does nothing where a whole fetch was done before.
set -euo pipefail
prefetch=0
[ "${1:-}" != --prefetch ] || { prefetch=1; shift; }
cache=$(mkdir -p "$1" && cd "$1" && pwd)
suite=$2
kernel_suite=$suite-backports # its kernels' sources hold the drivers built here
# What the board runs: every Essential package of its release, as every
# Debian system has them (the maintainer scripts rely on them), systemd and
# udev, and the tools the checks use. Depends of these come along.
rootfs_packages=(systemd udev kmod dpkg passwd diffutils libc-bin bash dash coreutils util-linux mount grep sed mawk findutils tar gzip "${@:3}")

host=$(dpkg --print-architecture) # kbuild's programs run here
request="$suite $kernel_suite essential ${rootfs_packages[*]}"
done_before=$(cat "$cache/request" 2>/dev/null || true)
# A prefetch names no PACKAGE: a fetch of the same and more was as good.
[ $prefetch = 0 ] || [[ $done_before != "$request "* ]] || request=$done_before
if [ "$done_before" = "$request" ] &&
   cat "$cache/kernel.list" "$cache/rootfs.list" 2>/dev/null | xargs -r ls >/dev/null 2>&1; then
  exit 0
fi
[ $prefetch = 1 ] || rm -f "$cache/request"

url=$("$(dirname "$0")/../scripts/mirror.sh") || exit 1

apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
: >"$apt_dir/status" # nothing installed: apt resolves every dependency
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# This machine's architecture only where kbuild comes from.
printf 'deb [arch=%s signed-by=%s] %s %s main\n' arm64 "$keyring" "$url" "$suite" \
  "arm64,$host" "$keyring" "$url" "$kernel_suite" >"$apt_dir/sources.list"
# The sandbox user _apt cannot write into a checkout only root can enter.
opts=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
      -o Dir::State::Lists="$apt_dir/lists" -o Dir::State::status="$apt_dir/status"
      -o Dir::Cache="$apt_dir" -o Dir::Cache::archives="$apt_dir/archives"
      -o APT::Architecture=arm64 -o APT::Architectures::=arm64 -o APT::Architectures::="$host"
      -o APT::Sandbox::User=root -o APT::Install-Recommends=false -o Debug::NoLocking=1)
apt=(apt-get -q "${opts[@]}")
# A field of a package, empty if there is no such package (yet).
field() { apt-cache "${opts[@]}" show --no-all-versions "$1" 2>/dev/null | sed -n "s/^$2: //p" | head -1 || true; }
first() { grep -o "$1" | head -1 || true; } # the first match of a pattern on stdin

essential_of() { # suite: the names of its Essential packages, from its index
  local list
  for list in "$apt_dir"/lists/*_dists_"$1"_main_binary-arm64_Packages*; do
    [ -f "$list" ] && /usr/lib/apt/apt-helper cat-file "$list"
  done | awk '/^Package:/ { p = $2 } /^Essential: yes/ { print p }' | sort -u
}

for attempt in 1 2 3 4 5; do
  # A mirror mid-sync can fail one index and serve the rest: the downloads decide.
  "${apt[@]}" update >"$cache/apt-update.log" 2>&1 ||
    echo "board: apt-get update reported a failure; trying the downloads" >&2
  ok=1
  # The kernel: its version and ABI from the metapackage, so that a newer
  # upload is taken; the rest from what its headers depend on.
  kver=$(field "linux-headers-arm64/$kernel_suite" Version)
  kabi=$(field "linux-headers-arm64/$kernel_suite" Depends | first 'linux-headers-[^ ,(]*')
  kabi=${kabi#linux-headers-}
  series=$(cut -d. -f1,2 <<<"$kabi")
  headers=$(field "linux-headers-$kabi/$kernel_suite" Depends)
  common=$(first 'linux-headers-[^ ,(]*-common' <<<"$headers")
  kbuild=$(first 'linux-kbuild-[^ ,(]*' <<<"$headers")
  # Up to Linux 6.12 one package holds the image and its modules; later ones
  # split the image (linux-binary) from what depmod needs (linux-base) and
  # from the modules, which the board does without.
  if [ -n "$(field "linux-image-$kabi-unsigned/$kernel_suite" Package)" ]; then
    image=("linux-image-$kabi-unsigned=$kver")
  else
    image=("linux-binary-unsigned-$kabi=$kver" "linux-base-$kabi=$kver")
  fi
  if [ -z "$kver" ] || [ -z "$kabi" ] || [ -z "$common" ] || [ -z "$kbuild" ]; then ok=0; fi
  kernel=("${image[@]}" "linux-headers-$kabi=$kver" "$common=$kver"
          "$kbuild:$host=$kver" "linux-source-$series=$kver")
  mapfile -t essential < <(essential_of "$suite")
  [ ${#essential[@]} -gt 0 ] || ok=0
  if [ $ok = 1 ] && (cd "$apt_dir/archives" && "${apt[@]}" download "${kernel[@]}" >"$cache/apt-kernel.log" 2>&1) &&
     "${apt[@]}" -y -t "$suite" install --download-only "${essential[@]}" "${rootfs_packages[@]}" >"$cache/apt-rootfs.log" 2>&1; then
    break
  fi
  ok=0
  echo "board: downloads failed (attempt $attempt), retrying" >&2
  sleep $((attempt * 10))
done
[ $ok = 1 ] || { cat "$cache"/apt-*.log >&2; exit 1; }
[ $prefetch = 0 ] || exit 0

deb_of() { # name version arch: the file apt saved, epoch's colon escaped
  echo "$apt_dir/archives/${1}_${2//:/%3a}_$3.deb"
}
for entry in "${kernel[@]}"; do
  name=${entry%%=*}
  deb_of "${name%:*}" "$kver" "$(field "$entry" Architecture)"
done >"$cache/kernel.list"
"${apt[@]}" -s -t "$suite" install "${essential[@]}" "${rootfs_packages[@]}" |
  sed -n 's/^Conf \([^ ]*\) (\([^ ]*\) .*\[\([a-z0-9]*\)\])$/\1 \2 \3/p' |
  while read -r name version arch; do deb_of "$name" "$version" "$arch"; done >"$cache/rootfs.list"
while read -r deb; do
  [ -f "$deb" ] || { echo "board: $deb was not downloaded" >&2; exit 1; }
done < <(cat "$cache/kernel.list" "$cache/rootfs.list")
echo "$request" >"$cache/request"
