#!/usr/bin/env bash
# Boots Debian's arm64 kernels and systemd under qemu-system-aarch64 and runs
# a board's checks there against the servo package. The boards:
#   bookworm  Debian 12 with Linux 6.12 of its backports: the kernel's pwm-gpio
#             on two lines of the virt board's PL061 (board/servos.dtsi),
#             checked by board/guest/checks.sh from their edges
#   trixie    Debian 13 with the newest Linux of its backports: a PCA9685 on an
#             I2C bus, driven by the kernel's pca9685 driver, its registers
#             played by the kernel's i2c-stub, checked by board/guest/pca9685.sh
#             from its registers
# Prints the guests' check lines and fails unless every check passed in time.
# usage: board/run.sh BUILD_DIR [BOARD...]  (a configured arm64 build holding
#        the .debs; no board: all of them)
# Works under $SERVO_BUILD_ROOT/board or build/board; downloads and what is
# built from them stay in its cache/ between runs, a directory a release.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pkg_build=$(cd "$1" && pwd)
boards=("${@:2}")
[ ${#boards[@]} -gt 0 ] || boards=(bookworm trixie)
top=${SERVO_BUILD_ROOT:-$root/build}/board
boot_limit=600 # s of host time for a boot and its checks: some 80 s here, 5 min beside three CPU hogs
# The device tree is dumped for the machine that boots: its phandles depend on -smp.
machine=(-cpu cortex-a57 -smp 1 -m 1024 -nic none -display none -no-reboot)
fail() { echo "board: $*" >&2; exit 1; }

servo_deb=$(echo "$pkg_build"/servo_*_arm64.deb)
dev_deb=$(echo "$pkg_build"/libservo-dev_*_arm64.deb)
[ -f "$servo_deb" ] && [ -f "$dev_deb" ] || fail "no arm64 packages in $pkg_build"
# What the package's Depends name must be on the board for dpkg to take it.
depends=$(dpkg-deb -f "$servo_deb" Depends | tr ',|' '\n\n' | sed 's/^ *//; s/[ (].*//' | grep . | sort -u)

board_of() { # name: sets drivers, dtsi, checks and boots
  dtsi=""
  case $1 in
    bookworm)
      drivers=(drivers/pwm/pwm-gpio.c)
      dtsi=$root/board/servos.dtsi checks=checks.sh boots=(boot install) ;;
    trixie)
      # i2c-dev is a module of the kernel's modules package (86 MB): built too.
      drivers=(drivers/i2c/i2c-stub.c drivers/pwm/pwm-pca9685.c drivers/i2c/i2c-dev.c)
      checks=pca9685.sh boots=(install) ;;
    *) fail "no board '$1' (boards: bookworm trixie)" ;;
  esac
}

# Everything a board boots from, in build/board/BOARD: its kernel, device
# tree and initramfs; BOARD/prepared says which kernel.
prepare_board() { # name
  local board=$1 drivers dtsi checks boots
  board_of "$board"
  local out=$top/$board cache=$top/cache/$board
  mkdir -p "$out" "$cache"
  rm -f "$out/prepared"
  # shellcheck disable=SC2086 # one package a word
  "$root/board/fetch.sh" "$cache" "$board" $depends
  local kernel_debs kabi kdir
  kernel_debs=$(cat "$cache/kernel.list")
  kabi=$(basename "$(grep /linux-headers- <<<"$kernel_debs" | grep -v -- -common_)" | sed 's/^linux-headers-\([^_]*\)_.*/\1/')

  # The kernel, its headers and the sources built here, unpacked once a kernel.
  kdir=$cache/kernel-$kabi
  if [ ! -f "$kdir/.done" ]; then
    rm -rf "$cache"/kernel-*
    mkdir -p "$kdir/src"
    local deb
    # The image and what depmod needs, and nothing else (6.12's image
    # package holds its modules too): each package has some of them.
    for deb in $(grep -E '/linux-(image|binary|base)-' <<<"$kernel_debs"); do
      dpkg-deb --fsys-tarfile "$deb" |
        tar -x -C "$kdir" --wildcards '*/vmlinuz*' '*/modules.builtin*' '*/modules.order' 2>/dev/null || true
    done
    for deb in $(grep -E '/linux-(headers|kbuild)-' <<<"$kernel_debs"); do dpkg-deb -x "$deb" "$kdir"; done
    # The headers include their common part by its installed path.
    sed -i "s|/usr/src/|$kdir/usr/src/|" "$kdir/usr/src/linux-headers-$kabi/Makefile"
    # Fitted to this machine's gcc 12, should gcc 14 have built the kernel:
    # gcc 12 has no -fmin-function-alignment, and aligns no __cold function
    # (every __init one), so the kernel must leave __cold out: ftrace patches
    # the 8 bytes before each function, and oopses loading a module whose
    # functions are not 8-aligned.
    sed -i '/CONFIG_CC_HAS_\(MIN\|SANE\)_FUNCTION_ALIGNMENT/d' \
      "$kdir/usr/src/linux-headers-$kabi"/include/{config/auto.conf,generated/autoconf.h}
    # The drivers, and modpost's source: Debian's modpost may need a newer C
    # library than this machine's.
    dpkg-deb --fsys-tarfile "$(grep /linux-source- <<<"$kernel_debs")" |
      tar -x -O --wildcards './usr/src/linux-source-*.tar.xz' | xz -dc -T0 |
      tar -x -C "$kdir/src" --strip-components=1 --wildcards --no-wildcards-match-slash \
        "${drivers[@]/#/*/}" '*/scripts/mod/*' '*/scripts/include/*' '*/include/linux/*'
    touch "$kdir/.done"
  fi
  local image moddir headers=$kdir/usr/src/linux-headers-$kabi
  image=$(find "$kdir" -name 'vmlinuz*' -type f | head -1)
  moddir=$(dirname "$(find "$kdir" -path "*/modules/$kabi/modules.order" | head -1)")
  [ -n "$image" ] && [ -f "$moddir/modules.builtin" ] ||
    fail "no kernel image or no modules.builtin in $(grep -E '/linux-(image|binary|base)-' <<<"$kernel_debs" | tr '\n' ' ')"
  # This machine's gcc 12, whichever gcc built the kernel; no pahole here, so
  # no BTF for the modules. The kernel does not insist on signatures.
  local kbuild=(make -s -C "$headers" CC=aarch64-linux-gnu-gcc CONFIG_DEBUG_INFO_BTF_MODULES=)
  local modpost=$kdir/src/scripts/mod/modpost
  if [ ! -x "$modpost" ]; then
    # Its own build needs no modpost yet.
    "${kbuild[@]}" M="$kdir/src/scripts/mod" HOSTCFLAGS="-I$kdir/src/scripts/include" MODPOST=/bin/true \
      >"$out/modpost.log" 2>&1 || { cat "$out/modpost.log"; rm -f "$modpost"; fail "modpost did not build"; }
  fi
  local mod=$kdir/module kos=() d
  for d in "${drivers[@]}"; do kos+=("$(basename "$d" .c).ko"); done
  if ! (cd "$mod" 2>/dev/null && ls "${kos[@]}" >/dev/null 2>&1); then
    rm -rf "$mod" && mkdir -p "$mod"
    cp "${drivers[@]/#/$kdir/src/}" "$mod/"
    echo "obj-m := ${kos[*]//.ko/.o}" >"$mod/Kbuild"
    "${kbuild[@]}" -j2 M="$mod" MODPOST="$modpost" modules >"$out/module.log" 2>&1 ||
      { cat "$out/module.log"; rm -f "$mod"/*.ko; fail "${kos[*]} did not build"; }
  fi

  # The board's device tree: qemu's own for this machine, plus its servos.
  qemu-system-aarch64 -M virt,dumpdtb="$out/virt.dtb" "${machine[@]}" >"$out/qemu.log" 2>&1 ||
    { cat "$out/qemu.log"; fail "qemu cannot dump the virt board's device tree"; }
  { dtc -q -I dtb -O dts "$out/virt.dtb"; [ -z "$dtsi" ] || cat "$dtsi"; } | dtc -q -I dts -O dtb -o "$out/board.dtb" -

  # The root filesystem, built again when its packages or its recipe change.
  local key base
  key=$(cat "$cache/rootfs.list" "$root/board/rootfs.sh" | sha256sum | cut -c1-16)
  base=$cache/rootfs-$key.cpio
  if [ ! -f "$base" ]; then
    rm -f "$cache"/rootfs-*.cpio
    "$root/board/rootfs.sh" "$cache/rootfs.list" "$base"
  fi

  # What this run adds: the package, the modules where udev and modprobe find
  # them, the checks, a client built against libservo-dev as a user would
  # build one, and the reader of the PCA9685's registers.
  local add=$out/overlay lib=/usr/local/lib/board
  rm -rf "$add" && mkdir -p "$add/root" "$add$lib" "$add/etc/systemd/system/multi-user.target.wants"
  cp "$servo_deb" "$add/root/"
  upgrade_deb "$add/root/upgrade" "$out/upgrade-tree"
  local mods=$add/usr/lib/modules/$kabi
  mkdir -p "$mods/updates"
  cp "${kos[@]/#/$mod/}" "$mods/updates/"
  cp "$moddir"/modules.{builtin,builtin.modinfo,order} "$mods/"
  depmod -b "$add/usr" "$kabi"
  rm -rf "${out:?}/dev" && dpkg-deb -x "$dev_deb" "$out/dev"
  aarch64-linux-gnu-g++ -std=c++17 -O2 -Wall -Wextra -static "$root/board/client.cpp" -I"$out/dev/usr/include" \
    -L"$(dirname "$(find "$out/dev" -name libservo.a)")" -lservo -o "$add$lib/client"
  aarch64-linux-gnu-gcc -std=c11 -O2 -Wall -Wextra -Wpedantic -Wconversion -Werror -static "$root/board/i2c-regs.c" -o "$add$lib/i2c-regs"
  cp "$root"/board/guest/*.sh "$root"/board/guest/*.awk "$add$lib/"
  ln -s "$checks" "$add$lib/checks"
  cp "$root/board/guest/board-checks.service" "$add/etc/systemd/system/"
  ln -s ../board-checks.service "$add/etc/systemd/system/multi-user.target.wants/"
  ln -s /usr/lib/systemd/system/multi-user.target "$add/etc/systemd/system/default.target"
  (cd "$add" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet) >"$out/overlay.cpio"
  cat "$base" "$out/overlay.cpio" >"$out/initrd.cpio"
  [[ " ${boots[*]} " != *" boot "* ]] || enabled_initrd "$out"
  printf '%s\n' "$image" "$kabi" "$(wc -l <"$cache/rootfs.list")" >"$out/prepared"
}

# The same package one Debian revision later, with the same conffiles, as an
# upgrade brings it: the checks upgrade to it, then remove, purge and reinstall.
upgrade_deb() { # dir to put it in, scratch dir
  local version
  rm -rf "$2" && mkdir -p "$1" && dpkg-deb -R "$servo_deb" "$2"
  version=$(dpkg-deb -f "$servo_deb" Version)
  sed -i "s/^Version: .*/Version: ${version%-*}-$((${version##*-} + 1))/" "$2/DEBIAN/control"
  dpkg-deb --root-owner-group -Zxz -b "$2" "$1/" >/dev/null
  rm -rf "$2"
}

boot_board() { # name: boots a prepared board as often as it needs
  local board=$1 drivers dtsi checks boots out=$top/$1 image kabi packages how
  board_of "$board"
  { read -r image; read -r kabi; read -r packages; } <"$out/prepared"
  for how in "${boots[@]}"; do
    if [ "$how" = boot ]; then
      echo "board: $board: booting Linux $kabi with $packages Debian packages, servod enabled"
      boot "$out" "$image" "$out/initrd-enabled.cpio" boot
    else
      echo "board: $board: booting Linux $kabi with $packages Debian packages, to install the package as a user does"
      boot "$out" "$image" "$out/initrd.cpio" "$how"
    fi
  done
}

# A board servod was installed and enabled on before it booted, as after a
# user's reboot: servod starts at boot, racing udev as it loads the driver.
# (Unloading the driver on a running board instead fails the kernel: a chip
# outlives its module.)
enabled_initrd() { # out dir: makes initrd-enabled.cpio from initrd.cpio
  local enabled=$1/enabled
  rm -rf "$enabled" && mkdir -p "$enabled/etc/default" "$enabled/etc/systemd/system/multi-user.target.wants"
  dpkg-deb -x "$servo_deb" "$enabled"
  echo 'SERVOD_OPTIONS="--pwm servo0:0 --group gpio"' >"$enabled/etc/default/servod"
  printf '%s\n' 'root:x:0:' 'gpio:x:900:' >"$enabled/etc/group"
  ln -s /usr/lib/systemd/system/servod.service "$enabled/etc/systemd/system/multi-user.target.wants/"
  (cd "$enabled" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet) >"$1/enabled.cpio"
  cat "$1/initrd.cpio" "$1/enabled.cpio" >"$1/initrd-enabled.cpio"
}

# icount: the guest's clock counts instructions, so edges are timed exactly
# whatever the host is doing; sleep=off skips the guest's idle time.
# nokaslr: a kernel placed at random unmaps itself from user space (KPTI) on
# a CPU without E0PD, and qemu then flushes its TLB on every system call:
# Linux 7.3's board took three times as long.
boot() { # out dir, kernel, initrd, what the checks are to do: prints the guest's lines, fails unless all passed
  local console=$1/console.log start=$SECONDS
  : >"$console"
  timeout "$boot_limit" qemu-system-aarch64 -M virt "${machine[@]}" -icount shift=0,sleep=off \
    -kernel "$2" -initrd "$3" -dtb "$1/board.dtb" \
    -append "console=ttyAMA0 rdinit=/lib/systemd/systemd nokaslr quiet systemd.getty_auto=0 panic=-1 board.checks=$4" \
    -serial "file:$console" -monitor none 2>"$1/qemu.log" &
  local qemu=$! summary="" status=0 l
  # The guest's lines as they come, with the host's time; the board is done
  # once it has said so, whether or not it powers itself off.
  while read -r l; do
    l=${l%$'\r'} # the serial console ends its lines with CR LF
    echo "[$((SECONDS - start)) s] $l"
    if [[ $l == "board: end: "* ]]; then
      summary=$l
      kill "$qemu" 2>/dev/null || true
    fi
  done < <(tail -n +1 -f --pid="$qemu" "$console" | grep -a --line-buffered '^board: ')
  wait "$qemu" || status=$?
  [ -n "$summary" ] || { [ $status -eq 124 ] && fail "the board did not finish within $boot_limit s; $console has its console"; }
  [ -n "$summary" ] || { cat "$1/qemu.log"; fail "the checks did not finish (qemu exited with $status); $console has the console"; }
  [[ $summary == *", 0 failed" ]] || fail "${summary#board: end: }"
}

# Each board is prepared (downloads, unpacking, modules, root filesystem)
# while the one before it boots: the one uses a core for qemu, the other
# mostly the other core. Its own process group, so that a failed boot ends
# all of it.
mkdir -p "$top"
preparing=""
trap '[ -z "$preparing" ] || kill -- -"$preparing" 2>/dev/null || true' EXIT
started=$SECONDS
prepare_board "${boards[0]}"
for i in "${!boards[@]}"; do
  next=${boards[i + 1]:-}
  if [ -n "$next" ]; then
    set -m
    prepare_board "$next" >"$top/$next.prepare.log" 2>&1 &
    preparing=$!
    set +m
  fi
  boot_board "${boards[i]}"
  echo "board: ${boards[i]}: passed; $((SECONDS - started)) s since the stage began"
  if [ -n "$next" ]; then
    status=0
    wait "$preparing" || status=$?
    preparing=""
    cat "$top/$next.prepare.log"
    [ $status = 0 ] || fail "$next could not be prepared (status $status); $top/$next.prepare.log has what it said"
  fi
done
