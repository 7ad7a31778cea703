#!/usr/bin/env bash
# Copyright (c) 2026 The TXB card Timer Test maintainers
# SPDX-License-Identifier: GPL-2.0-or-later (as the rest of emulator/: QEMU code)
# Builds qemu-system-x86_64 with the TXB card device, from Debian's QEMU source, into
# build/emulator/:
#   build/emulator/qemu-system-x86_64   the emulator (a bench PC's devices and txb-card)
#   build/emulator/qemu/                the patched source and its build tree
# The source comes through apt-get source with a private sources list, package lists and
# cache under build/emulator/apt/, so the machine's own apt set-up is untouched. It needs
# dpkg-dev, meson, ninja-build, libglib2.0-dev, libpixman-1-dev, libfdt-dev and
# libslirp-dev (user networking: -nic user, its TFTP for a network boot). At run time the
# emulator finds its ROMs where Debian's packages put them: seabios (the BIOS and VGA
# ROMs), qemu-system-data (linuxboot_dma.bin for -kernel) and ipxe-qemu (the e1000's
# PXE ROM); -L DIR adds a folder of ROMs of your own.
#
#   bash emulator/build.sh [-jN]     (default -j4)
# Run again, it rebuilds only what changed (the device and its test: seconds; a changed
# qemu-build.patch: from a fresh source). Each step says what it does; the fetch names
# each file it gets, and the build (minutes) says how far along it is in one line every
# tenth of its steps. The build's own output is in build/emulator/ninja.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
here=$root/emulator
out=$root/build/emulator
jobs=4
for arg in "$@"; do
  case $arg in
    -j[0-9]*) jobs=${arg#-j} ;;
    -h|--help) sed -n '4,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build.sh: unknown argument '$arg' (-jN or --help)" >&2; exit 64 ;;
  esac
done

for tool in apt-get dpkg-source meson ninja patch pkg-config strip; do
  command -v "$tool" >/dev/null || { echo "build.sh: '$tool' is missing (see .ci/run's packages)" >&2; exit 69; }
done
for lib in glib-2.0 pixman-1 slirp; do
  pkg-config --exists "$lib" || { echo "build.sh: the development files of $lib are missing" >&2; exit 69; }
done
[ -f /usr/include/libfdt.h ] || { echo "build.sh: the development files of libfdt are missing" >&2; exit 69; }

src=$out/qemu
mkdir -p "$out"

# A source patched with another build change than today's starts afresh.
if [ -f "$src/.txb-patched" ] && ! cmp -s "$here/qemu-build.patch" "$src/.txb-patched"; then
  echo "== emulator/qemu-build.patch has changed: from a fresh source"
  rm -rf "$src"
fi

# 1. Debian's QEMU source, once.
if [ ! -f "$src/.txb-fetched" ]; then
  apt=$out/apt
  rm -rf "$apt" "$src"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$out/fetch"
  cat >"$apt/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
LIST
  opts=(-o "Dir::Etc::sourcelist=$apt/sources.list" -o Dir::Etc::sourceparts=-
        -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
  # As root, apt's download user could not write into this tree.
  [ "$(id -u)" != 0 ] || opts+=(-o APT::Sandbox::User=root)
  # apt-get -q: a line for each file fetched and none of its progress bars; of
  # dpkg-source's unpacking, the archives and the count of Debian's patches.
  echo "== fetching the package lists of Debian's source packages"
  apt-get "${opts[@]}" -q update | sed -u -n 's/^\(Get\|Err\|Fetched\)/   \1/p'
  echo "== fetching and unpacking Debian's QEMU source"
  (cd "$out/fetch" && rm -rf ./* && apt-get "${opts[@]}" -q source qemu) |
    awk '/^(Get|Err|Fetched|Need to get)/ { print "   " $0; fflush() }
         /^dpkg-source: info: (extracting|unpacking)/ { print "   " $0; fflush() }
         /^dpkg-source: info: applying/ { patches++ }
         END { if (patches) print "   dpkg-source: applied " patches " Debian patches" }'
  dir=$(find "$out/fetch" -mindepth 1 -maxdepth 1 -type d -name 'qemu-*' | head -n 1)
  [ -n "$dir" ] || { echo "build.sh: apt-get source qemu gave no source tree" >&2; exit 1; }
  dsc=$(cd "$out/fetch" && ls qemu_*.dsc)
  mv "$dir" "$src"
  rm -rf "$out/fetch"
  touch "$src/.txb-fetched"
  echo "== fetched $dsc ($SECONDS s)"
fi

# 2. The card, its test and the build change, applied once; the two sources are copied
#    again whenever they change.
if [ ! -f "$src/.txb-patched" ]; then
  patch -d "$src" -p1 --forward --quiet <"$here/qemu-build.patch"
  cp "$here/qemu-build.patch" "$src/.txb-patched"
fi
cmp -s "$here/txb-card.c" "$src/hw/misc/txb-card.c" || cp "$here/txb-card.c" "$src/hw/misc/txb-card.c"
cmp -s "$here/txb-card-test.c" "$src/tests/qtest/txb-card-test.c" ||
  cp "$here/txb-card-test.c" "$src/tests/qtest/txb-card-test.c"

# 3. Configure once: only x86_64 system emulation, only the bench PC's devices, no
#    tools, docs or firmware of its own (Debian's are found on the firmware path).
if [ ! -f "$src/build/build.ninja" ]; then
  echo "== configuring QEMU $(cat "$src/VERSION") (the bench PC's devices and txb-card; about a minute, log: ${out#"$root"/}/configure.log)"
  (cd "$src" && ./configure --meson=/usr/bin/meson --target-list=x86_64-softmmu \
      --without-default-features --without-default-devices --with-devices-x86_64=txb-bench \
      --enable-fdt=system --enable-slirp --disable-docs --disable-tools \
      --disable-guest-agent --disable-user --disable-install-blobs \
      --firmwarepath=/usr/share/qemu:/usr/share/seabios:/usr/lib/ipxe/qemu \
      >"$out/configure.log" 2>&1) || { tail -n 30 "$out/configure.log" >&2; exit 1; }
  echo "== configured ($SECONDS s)"
fi

# 4. Build the emulator and the card's qtest. ninja's status line ("[done/total] what",
#    written as each step ends) goes to ninja.log with the rest of its output; a build
#    of more than 50 steps says how far along it is each time another tenth of its
#    steps is done, and after each minute without a step done (the last links take
#    minutes) that it is still at work.
progress() {
  local line part='' step=0 total=0 tenth shown=0
  while :; do
    if IFS= read -r -t 60 line; then
      line=$part$line part=''
    elif (($? > 128)); then
      part=$part$line
      ((total <= 50)) ||
        printf '         still building: %d of %d steps done (%d s)\n' "$step" "$total" "$SECONDS"
      continue
    else
      [ -z "$part$line" ] || printf '%s\n' "$part$line" >>"$out/ninja.log"
      break
    fi
    printf '%s\n' "$line" >>"$out/ninja.log"
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    step=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    ((total > 50)) || continue
    tenth=$((step * 10 / total))
    if ((tenth > shown)); then
      shown=$tenth
      printf '   %3d%%  %d of %d steps (%d s)\n' $((step * 100 / total)) "$step" "$total" "$SECONDS"
    fi
  done
}
echo "== building qemu-system-x86_64 and tests/qtest/txb-card-test (-j$jobs)"
: >"$out/ninja.log"
NINJA_STATUS='[%f/%t] ' ninja -C "$src/build" -j "$jobs" qemu-system-x86_64 tests/qtest/txb-card-test 2>&1 |
  progress ||
  { grep -E 'error|warning|FAILED|undefined' "$out/ninja.log" | cut -c1-300 | tail -n 30 >&2; exit 1; }
strip -o "$out/qemu-system-x86_64.new" "$src/build/qemu-system-x86_64"
mv "$out/qemu-system-x86_64.new" "$out/qemu-system-x86_64"
cp "$src/build/tests/qtest/txb-card-test" "$out/txb-card-test.new"
mv "$out/txb-card-test.new" "$out/txb-card-test"
echo "== built ${out#"$root"/}/qemu-system-x86_64, $(stat -c %s "$out/qemu-system-x86_64") bytes stripped, and ${out#"$root"/}/txb-card-test ($SECONDS s)"
