#!/usr/bin/env bash
# Makes the Debian packages in a configured build directory and checks them
# as a user would get them:
#   control   Architecture as expected, Depends computed from the binaries
#   runtime   unpacked into a scratch root: every program runs --help (under
#             qemu for a foreign architecture), the unit verifies with systemd
#   dev       an outside program builds against the unpacked development
#             package alone, with find_package and with pkg-config, and runs
#   python    where the build has the Python module: Depends name its Python
#             version, the version its Debian release (+debN); it imports from
#             the unpacked python3-servo with Debian's python3, or the target's
#             under qemu (a root with its own C library, another Debian release's,
#             runs under qemu for every architecture, with the root as qemu's -L),
#             and sends records through a named pipe
#   lintian   no error on any package
# A build whose Python is another Debian release's makes python3-servo alone
# (cmake/Packaging.cmake). Nothing is installed on this machine: scratch
# roots live in the build dir.
# usage: scripts/package.sh BUILD_DIR [ARCH]
#   BUILD_DIR  configured with -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
#   ARCH       the Debian architecture the packages must have (default: the build's)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ] || [ $# -gt 2 ]; then echo "usage: scripts/package.sh BUILD_DIR [ARCH]" >&2; exit 2; fi
build=$(cd "$1" && pwd)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ -f "$build/CMakeCache.txt" ] || { echo "package: $build is not a configured build directory" >&2; exit 2; }
# Packages for /usr only; a /usr/local build would make packages Debian refuses.
[ "$(cache CMAKE_INSTALL_PREFIX)" = /usr ] ||
  { echo "package: configure $build with -DCMAKE_INSTALL_PREFIX=/usr" >&2; exit 2; }
arch=${2:-$(cache SERVO_DEB_ARCHITECTURE)}
[ -n "$arch" ] || { echo "package: no Debian architecture known for $build; name it" >&2; exit 2; }
host_arch=$(dpkg --print-architecture)
qemu_of() {
  case $1 in
    amd64) echo qemu-x86_64 ;;
    armhf) echo qemu-arm ;;
    arm64) echo qemu-aarch64 ;;
    i386)  echo qemu-i386 ;;
    *)     echo "package: no emulator known for $1" >&2; exit 2 ;;
  esac
}
run=()
[ "$arch" = "$host_arch" ] || run=("$(qemu_of "$arch")")
fail() { echo "package: $*" >&2; exit 1; }
components=$(cache SERVO_DEB_COMPONENTS)
makes() { [[ ";$components;" == *";$1;"* ]]; }

# A build of python3-servo alone needs only the module.
targets=()
makes runtime || targets=(--target servo_python)
cmake --build "$build" -j "$(nproc)" "${targets[@]}" >"$build/package-build.log" 2>&1 ||
  { cat "$build/package-build.log"; fail "build failed"; }
rm -f "$build"/*.deb
# DEB_HOST_ARCH: dpkg-shlibdeps before 1.21 finds a cross build's libraries
# only through it (later ones read the architecture from the binaries).
# python3-servo has a version of its own, so a run of its own.
runs=(default)
makes runtime && makes python && runs+=(python)
for r in "${runs[@]}"; do
  components_all=()
  [ "$r" = python ] && components_all=(-D CPACK_COMPONENTS_ALL=python)
  (cd "$build" && DEB_HOST_ARCH=$arch cpack -G DEB "${components_all[@]}" >"$build/cpack.log" 2>&1) ||
    { cat "$build/cpack.log"; fail "cpack failed"; }
done
runtime_deb=$(echo "$build"/servo_*_"$arch".deb)
dev_deb=$(echo "$build"/libservo-dev_*_"$arch".deb)
python_deb=$(echo "$build"/python3-servo_*_"$arch".deb)
debs=("$build"/*.deb)
expected=()
makes runtime && expected+=("$runtime_deb" "$dev_deb")
makes python && expected+=("$python_deb")
for deb in "${expected[@]}"; do
  [ -f "$deb" ] || fail "expected ${components//;/, } for $arch, cpack made: $(cd "$build" && echo *.deb)"
done
[ ${#debs[@]} -eq ${#expected[@]} ] || fail "cpack made more than ${components//;/, }: $(cd "$build" && echo *.deb)"

for deb in "${debs[@]}"; do
  echo "== $(basename "$deb"): $(stat -c %s "$deb") bytes"
  dpkg-deb -I "$deb"
  dpkg-deb -c "$deb" | awk '{ print $1, $3, $6 }'
done

scratch=$build/package-root
rm -rf "$scratch"
mkdir -p "$scratch"
if makes runtime; then
  # A missing or host-derived Depends installs fine and then fails to start.
  depends=$(dpkg-deb -f "$runtime_deb" Depends)
  [[ $depends == *libc6* ]] || fail "servo: Depends not computed from the binaries: '$depends'"
  mkdir -p "$scratch/runtime" "$scratch/dev"
  dpkg-deb -x "$runtime_deb" "$scratch/runtime"
  dpkg-deb -x "$dev_deb" "$scratch/dev"
fi

makes runtime && (
  cd "$scratch/runtime"
  for f in etc/default/servod usr/lib/systemd/system/servod.service usr/share/doc/servo/copyright \
           usr/share/doc/servo/motion.svg \
           usr/share/man/man1/{setServo,servod,servosim,servoplot,servo-sweep,servoctl}.1.gz; do
    [ -f "$f" ] || fail "servo: $f missing"
  done
  for prog in setServo servod servosim servoplot servo-sweep servoctl; do
    out=$("${run[@]}" "usr/bin/$prog" --help) || fail "servo: $prog --help failed"
    [[ $out == "usage: $prog "* ]] || fail "servo: $prog --help printed: $out"
  done
  echo "servo: the six programs start from the unpacked package${run:+ under ${run[0]}}"

  # systemd-analyze needs the standard targets in the root; it exits 0 on
  # unknown keys, so any output at all is a failure. The programs the unit
  # runs are the package's own.
  mkdir -p lib/systemd/system
  cp /lib/systemd/system/*.target /lib/systemd/system/*.slice lib/systemd/system/
  if ! out=$(systemd-analyze verify --root="$PWD" --man=no usr/lib/systemd/system/servod.service 2>&1) ||
     [ -n "$out" ]; then
    fail "servod.service: $out"
  fi
  echo "servo: systemd-analyze verify accepts servod.service"
)

makes runtime && (
  # libservo-dev alone: no program from servo needed to build against it.
  # Built with the build's compiler and flags, so for its architecture.
  prefix=$scratch/dev/usr
  cxx=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake)
  read -ra cxx_flags <<<"$(cache CMAKE_CXX_FLAGS)"
  toolchain=$(cache CMAKE_TOOLCHAIN_FILE)
  # Servo_DIR, not a prefix: a cross toolchain confines prefixes to its sysroot.
  config_dir=$(dirname "$(find "$prefix/lib" -name ServoConfig.cmake)")
  cmake -S "$root/tests/consumer" -B "$scratch/consumer" -DServo_DIR="$config_dir" \
    ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="${cxx_flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="$(cache CMAKE_EXE_LINKER_FLAGS)" >/dev/null ||
    fail "libservo-dev: find_package(Servo) fails"
  cmake --build "$scratch/consumer" >/dev/null || fail "libservo-dev: no build with find_package(Servo)"
  out=$("${run[@]}" "$scratch/consumer/consumer") || fail "libservo-dev, find_package: $out"
  pc_dir=$(dirname "$(find "$prefix/lib" -name servo.pc)")
  read -ra pc_flags <<<"$(PKG_CONFIG_LIBDIR=$pc_dir pkg-config --cflags --libs servo)"
  "$cxx" "${cxx_flags[@]}" -std=c++17 "$root/tests/consumer/consumer.cpp" "${pc_flags[@]}" \
    -o "$scratch/consumer/consumer-pc" || fail "libservo-dev: no build with pkg-config's flags"
  out=$("${run[@]}" "$scratch/consumer/consumer-pc") || fail "libservo-dev, pkg-config: $out"
  echo "libservo-dev: built and ran a program with find_package(Servo) and with pkg-config"
)

if makes python; then
  (
    depends=$(dpkg-deb -f "$python_deb" Depends) version=$(dpkg-deb -f "$python_deb" Version)
    dpkg-deb -x "$python_deb" "$scratch/python"
    site=$scratch/python/usr/lib/python3/dist-packages
    for f in __init__.py __init__.pyi py.typed; do [ -f "$site/servo/$f" ] || fail "python3-servo: servo/$f missing"; done
    # The module's name says which Python it was built for.
    module=$(cd "$site/servo" && echo _servo.cpython-*.so)
    [[ $module =~ ^_servo\.cpython-3([0-9]+)-([a-z0-9_-]+)\.so$ ]] || fail "python3-servo: no module in servo/: $module"
    py=3.${BASH_REMATCH[1]} next=3.$((BASH_REMATCH[1] + 1)) triplet=${BASH_REMATCH[2]}
    [[ $depends == "python3 (>= $py~), python3 (<< $next), "*libstdc++6* ]] ||
      fail "python3-servo: Depends do not name Python $py and the C++ runtime: '$depends'"

    # Debian's python3; the target's from scripts/python-target.sh, with this
    # machine's multiarch C library; or a root's with its own C library
    # (another Debian release's, scripts/trixie.sh) under qemu for every
    # architecture, the root as qemu's prefix for everything it opens.
    pyroot=$(cache SERVO_PYTHON_ROOT) own_root=""
    python=(/usr/bin/python3)
    if [ "$pyroot" != / ] && [ -e "$pyroot/usr/lib/$triplet/libc.so.6" ]; then
      own_root=$pyroot
      python=("$(qemu_of "$arch")" -L "$pyroot" "$pyroot/usr/bin/python$py")
    elif [ ${#run[@]} -gt 0 ]; then
      python=("${run[@]}" "$pyroot/usr/bin/python$py")
      libs=("$pyroot"/usr/lib/*-linux-gnu* "$pyroot"/lib/*-linux-gnu*)
      LD_LIBRARY_PATH=$(IFS=:; echo "${libs[*]}")
      export LD_LIBRARY_PATH
    fi
    [ -x "${python[-1]}" ] || fail "python3-servo: no Python $py for $arch under $pyroot (scripts/python-target.sh)"
    # The release the interpreter is of: the version must name it.
    os_release=/etc/os-release
    [ -z "$own_root" ] || os_release=$own_root/usr/lib/os-release
    debian=$(sed -n 's/^VERSION_ID="\?\([0-9]*\)"\?$/\1/p' "$os_release")
    [[ $version == *"+deb$debian" ]] || fail "python3-servo: version $version does not name Debian $debian"

    out=$("${python[@]}" -I -S -c '
import os, struct, sys
site, pipe, root = sys.argv[1:]
sys.path.insert(0, site)
import servo
assert servo.__file__.startswith(site + "/"), servo.__file__
if root:
    # Only the root and the package: no library of this machine.
    mine = (os.path.realpath(root) + "/", os.path.realpath(site) + "/")
    with open("/proc/self/maps") as maps:
        stray = {l.split()[5] for l in maps if len(l.split()) > 5 and ".so" in l and not l.split()[5].startswith(mine)}
    assert not stray, sorted(stray)
os.mkfifo(pipe)
reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
with servo.BaseServo(128, command=pipe) as s:
    s.set(255)
records = os.read(reader, 100)
want = b"".join(struct.pack("<c3xqqq", b"N", w, 0, 0) for w in (1500000, 1996093))
assert records == want, records.hex()
print("%d.%d" % sys.version_info[:2], sys.version.split()[0], servo.width(128), os.confstr("CS_GNU_LIBC_VERSION"))
' "$site" "$scratch/python/rtf1" "$own_root" 2>&1) || fail "python3-servo: import servo failed: $out"
    read -r major_minor full width libc <<<"$out"
    [ "$major_minor" = "$py" ] || fail "python3-servo: built for $py, imported by Python $full"
    [ "$width" = 1500000 ] || fail "python3-servo: servo.width(128) gave '$width'"
    how=""
    [ "${python[0]}" = /usr/bin/python3 ] || how=" under ${python[0]}${own_root:+ -L $own_root}"
    echo "python3-servo $version: Python $full ($libc)$how imports servo from the unpacked package," \
         "width(128) = $width, two records through a named pipe"
  )
fi

lint_status=0
lint=$(lintian -I --fail-on error "${debs[@]}" 2>&1) || lint_status=$?
lint=$(grep -v "running with root privileges" <<<"$lint" || true)
echo "lintian:${lint:+$'\n'$lint}"
[ $lint_status -eq 0 ] || fail "lintian reports errors"
echo "package: $arch packages made and checked in $build"
