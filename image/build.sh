#!/usr/bin/env bash
# Builds the bench image, build/image/txbtest-VERSION.iso: one hybrid file that boots a
# PC straight into `txbtest --bus host` from a CD or, written raw to a USB stick, a hard
# disk or a CompactFlash card, from that medium; on BIOS (64-bit and 32-bit processors)
# and on UEFI firmware (x86-64), with Secure Boot on too; its kernels and initramfs also
# boot over the network. Everything in it comes from Debian's packages and from this tree:
#   - Debian's signed amd64 kernel and its modules (linux-image-*-amd64, fetched with
#     `apt-get download` and unpacked here, never installed), shim-signed and
#     grub-efi-amd64-signed, fetched the same way;
#   - Debian's i686 kernel (linux-image-*-686) and busybox-static from the i386
#     architecture, fetched through a private apt set-up in build/image-cache/i386 that
#     leaves the machine's own package set-up as it is;
#   - GRUB for BIOS from the installed grub-pc-bin;
#   - static 32-bit builds of txbtest and of the image's console program, txbconsole,
#     which both kernels run.
# No root, no loop device, no download but those packages. See docs/bench-image.md.
# Each step prints a line when it starts and, for the long ones, as it goes (each package
# fetched, each round of modules unpacked, the programs' build steps by tenths, each
# archive compressed), with the seconds since the build began: plain lines, no
# overwriting, so that a CI log reads as the terminal does.
#
#   bash image/build.sh [--output FILE] [--floor]
#
# --floor builds the same image with an /init that only prints a line and powers off:
# bench/image_boot.sh boots it to measure what the firmware, GRUB and the kernel take.
#
# Tools it needs (Debian): grub-common grub-pc-bin xorriso mtools cpio zstd binutils,
# and cmake, ninja-build, g++, g++-multilib and nlohmann-json3-dev for the programs. The
# packages it fetches are kept in build/image-cache, so a second build downloads nothing;
# the work files are in build/image/work.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
version=$(sed -n 's/^project(txbtest VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
out=$root/build/image
cache=$root/build/image-cache
work=$out/work
output=$out/txbtest-$version.iso
floor=0

while [ $# -gt 0 ]; do
  case $1 in
    --output) output=$2; shift 2 ;;
    --floor) floor=1; shift ;;
    -h | --help) sed -n '2,/^set -euo/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "image/build.sh: unknown argument '$1' (see --help)" >&2; exit 64 ;;
  esac
done

# say TEXT: a step of the build, with the seconds since it began.
say() { printf '== [%4d s] %s\n' "$SECONDS" "$*"; }
# note TEXT: how far along a step is.
note() { printf '   [%4d s] %s\n' "$SECONDS" "$*"; }
die() {
  echo "image/build.sh: $*" >&2
  exit 1
}

# The size of the results partition the stick gets, and the kernel modules the image
# holds for each kernel (with what they depend on, which is added by itself): the USB
# host controllers (/init loads those the PC has), the drivers of the stick and of USB
# keyboards, FAT, and EFI variables (to tell Secure Boot). Each kernel's disk
# controller drivers are added to these: see disk_modules.
results_mib=16
# The memory from which GRUB tries the 64-bit kernel on a 64-bit PC on BIOS (with less it
# starts the 32-bit one): the 64-bit path's least memory (bench/image_memory.sh, 96 MiB
# under QEMU) with room for what a real PC's firmware and on-board graphics keep.
# TXB_MEM64_MIB replaces it (0: always try, as that bench does).
mem64_mib=${TXB_MEM64_MIB:-128}
# The least memory of each path, as bench/image_memory.sh measured it under QEMU. The 32-bit
# kernel on BIOS and on UEFI, and the 64-bit kernel under Secure Boot (the one kernel
# there): with less (as SMBIOS tells it) GRUB loads nothing and says in one line what the
# PC has and what the test needs. The 64-bit kernel on UEFI: GRUB tries it from there,
# the 32-bit kernel below. TXB_MEM32_MIB, TXB_MEMEFI32_MIB, TXB_MEMEFI_MIB and
# TXB_MEMSB_MIB replace them (0: always try, as that bench does).
mem32_mib=${TXB_MEM32_MIB:-42}
memefi32_mib=${TXB_MEMEFI32_MIB:-126}
memefi_mib=${TXB_MEMEFI_MIB:-280}
memsb_mib=${TXB_MEMSB_MIB:-292}
modules=(
  xhci-pci ehci-pci ohci-pci uhci-hcd
  usb-storage uas sd_mod
  hid usbhid hid-generic
  vfat nls_cp437 nls_iso8859-1
  efivarfs
)
# Fetched with apt-get download: the amd64 kernel is the one linux-image-amd64 stands
# for, the i686 kernel the one of the same version.
payload=(shim-signed grub-efi-amd64-signed)
payload_i386=(busybox-static)

check_tools() {
  local missing=() t
  for t in grub-mkimage:grub-common xorriso:xorriso mformat:mtools mcopy:mtools cpio:cpio \
    zstd:zstd objcopy:binutils cmake:cmake ninja:ninja-build g++:g++ apt-get:apt; do
    command -v "${t%%:*}" >/dev/null || missing+=("${t#*:}")
  done
  [ -f /usr/lib/grub/i386-pc/boot_hybrid.img ] || missing+=(grub-pc-bin)
  # The console reads each run's report with nlohmann-json (header only).
  [ -f /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
  # The 32-bit C++ library and C library for -m32 -static.
  compgen -G '/usr/lib/gcc/x86_64-linux-gnu/*/32/libstdc++.a' >/dev/null &&
    [ -f /usr/lib32/libc.a ] || missing+=(g++-multilib)
  if [ "${#missing[@]}" -gt 0 ]; then
    die "missing tools; install them with: apt-get install $(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')"
  fi
}

# The i386 packages come through an apt set-up of their own: a sources list for the
# i386 architecture of the Debian archives this machine uses, and package lists and a
# cache under build/image-cache/i386. The machine's own apt set-up is only read.
i386=$cache/i386
i386_apt() {
  local tool=$1
  shift
  "$tool" -o APT::Architecture=i386 -o APT::Architectures::=i386 \
    -o Dir::Etc::sourcelist="$i386/sources.list" -o Dir::Etc::sourceparts=- \
    -o Dir::State::Lists="$i386/lists" -o Dir::Cache="$i386/apt" \
    -o Dir::State::status=/dev/null "$@"
}
i386_update() {
  mkdir -p "$i386/lists/partial" "$i386/apt/archives/partial"
  # The Debian archives and suites this machine takes its packages from.
  apt-get indextargets --format '$(ORIGIN)|$(REPO_URI)|$(RELEASE)|$(COMPONENT)|$(CREATED_BY)' 2>/dev/null |
    awk -F '|' '$1 == "Debian" && $5 == "Packages" {
      print "deb [arch=i386 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] " $2 " " $3 " " $4 }' |
    sort -u >"$i386/sources.list"
  if [ ! -s "$i386/sources.list" ]; then
    local codename
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || die "cannot tell which Debian release to take the i386 packages from"
    printf 'deb [arch=i386 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s\n' \
      "http://deb.debian.org/debian $codename main" \
      "http://deb.debian.org/debian-security $codename-security main" >"$i386/sources.list"
  fi
  chown -R _apt "$i386/lists" "$i386/apt" 2>/dev/null || true
  i386_apt apt-get -qq update >"$i386/update.log" 2>&1 ||
    die "apt-get update of the i386 package lists failed: $(tail -n 3 "$i386/update.log")"
  i386_updated=1
}
i386_updated=0

# cached PACKAGE [i386]: the newest .deb of PACKAGE in the cache (the i386 one, or one
# of the machine's own architecture), or nothing.
cached() {
  ls "$cache/${1}_"*.deb 2>/dev/null |
    if [ "${2:-}" = i386 ]; then grep '_i386\.deb$'; else grep -v '_i386\.deb$'; fi |
    sort -V | tail -n 1 || true
}

# fetch PACKAGE [i386]: sets `fetched` to the path of its .deb in the cache, downloading
# it when absent; says which, with its size and, downloaded, the time it took.
fetch_count=0
fetch_total=0
fetch() {
  local package=$1 arch=${2:-} deb
  fetch_count=$((fetch_count + 1))
  local what="$fetch_count/$fetch_total $package${arch:+ ($arch)}"
  deb=$(cached "$package" "$arch")
  if [ -n "$deb" ]; then
    note "$what: in the cache ($(kib_of "$deb") KiB)"
  else
    local tmp started=$SECONDS
    note "$what: downloading"
    tmp=$(mktemp -d "$cache/download.XXXXXX")
    # apt fetches as its own user where it may write the folder.
    chown _apt "$tmp" 2>/dev/null || true
    if [ "$arch" = i386 ]; then
      # Lists from an earlier build may name a version the archive no longer has.
      [ -n "$(ls "$i386/lists/"*Packages* 2>/dev/null)" ] || { note "updating the i386 package lists"; i386_update; }
      if ! (cd "$tmp" && i386_apt apt-get download -qq "$package" >/dev/null 2>"$tmp/err"); then
        [ "$i386_updated" -eq 1 ] || { note "updating the i386 package lists"; i386_update; }
        (cd "$tmp" && i386_apt apt-get download -qq "$package" >/dev/null 2>"$tmp/err") ||
          die "apt-get download $package (i386) failed: $(cat "$tmp/err")"
      fi
    else
      (cd "$tmp" && apt-get download -qq "$package" >/dev/null 2>"$tmp/err") ||
        die "apt-get download $package failed: $(cat "$tmp/err") (has 'apt-get update' been run?)"
    fi
    mv "$tmp"/*.deb "$cache"/
    rm -rf "$tmp"
    deb=$(cached "$package" "$arch")
    note "$what: downloaded, $(kib_of "$deb") KiB in $((SECONDS - started)) s"
  fi
  fetched=$deb
}

kib_of() { echo $(($(stat -c %s "$1") / 1024)); }

fetch_payload() {
  mkdir -p "$cache"
  kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9].*-amd64$/ { print $2; exit }')
  if [ -z "$kernel_package" ]; then
    # No package lists: take the newest kernel already fetched.
    kernel_package=$(ls "$cache"/linux-image-*-amd64_*.deb 2>/dev/null | sort -V | tail -n 1 |
      sed 's|.*/||; s|_.*||' || true)
    [ -n "$kernel_package" ] || die "cannot tell which kernel linux-image-amd64 stands for (run 'apt-get update')"
  fi
  # The i686 kernel of the same version (the same ABI: linux-image-6.1.0-N-686).
  kernel32_package=${kernel_package%-amd64}-686
  say "fetching $kernel_package ${payload[*]} and, for i386, $kernel32_package ${payload_i386[*]} (cached in $cache)"
  fetch_total=$((2 + ${#payload[@]} + ${#payload_i386[@]}))
  fetch "$kernel_package"
  kernel_deb=$fetched
  fetch "$kernel32_package" i386
  kernel32_deb=$fetched
  local p
  declare -gA debs=()
  for p in "${payload[@]}"; do fetch "$p"; debs[$p]=$fetched; done
  for p in "${payload_i386[@]}"; do fetch "$p" i386; debs[$p]=$fetched; done
}

# disk_modules DIR LIST: the disk controller drivers of a kernel package unpacked in DIR
# (LIST: its files, one a line), printed one a line: every ATA driver
# for a PCI controller (ata_piix, ahci, the pata_* and sata_* drivers of older
# chipsets). /init loads only those the PC's own controllers ask for. Left out:
# pata_acpi, which would take any IDE controller before its own driver, and the drivers
# of IDE on the ISA bus, PCMCIA and other buses, which no PCI device asks for.
disk_modules() {
  local all=$1 list=$2 f info
  while read -r f; do
    case ${f##*/} in pata_acpi.ko) continue ;; esac
    info=$(objcopy -O binary --only-section=.modinfo "$all/$f" /dev/stdout | tr '\0' '\n')
    if grep -q '^alias=pci:' <<<"$info"; then basename "$f" .ko; fi
  done < <(grep '/kernel/drivers/ata/.*\.ko$' "$list")
}

# unpack_kernel DEB DIR: unpacks the kernel and the modules the image holds for it,
# with everything they depend on (each module's .modinfo names its dependencies and
# aliases; the package has no modules.dep), into DIR; writes DIR/version, DIR/modules
# (name and path, each after what it depends on), and modules.dep and modules.alias
# for busybox's modprobe.
unpack_kernel() {
  local deb=$1 k=$2 all=$2.all
  rm -rf "$k" "$all"
  mkdir -p "$k" "$all"
  # The kernel and all its modules, unpacked once (the package is read whole each time
  # tar goes through it); the modules the image holds are taken from there.
  say "unpacking $(basename "$deb") ($(kib_of "$deb") KiB)"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$all" --wildcards './boot/vmlinuz-*' './lib/modules/*.ko'
  (cd "$all" && find . -type f | LC_ALL=C sort) >"$k.list"
  local version
  version=$(sed -n 's|^\./boot/vmlinuz-||p' "$k.list" | head -n 1)
  [ -n "$version" ] || die "no boot/vmlinuz-* in $deb"
  echo "$version" >"$k/version"
  note "$(grep -c '\.ko$' "$k.list") modules unpacked"
  local wanted_modules=("${modules[@]}")
  mapfile -t -O "${#wanted_modules[@]}" wanted_modules < <(disk_modules "$all" "$k.list")
  note "taking the kernel $version and ${#wanted_modules[@]} modules (${#modules[@]} named, the rest disk drivers) with their dependencies"
  declare -A path=()
  local f name
  while read -r f; do
    name=${f##*/}
    name=${name%.ko}
    path[${name//-/_}]=$f
  done < <(grep "^\./lib/modules/$version/kernel/.*\.ko$" "$k.list")

  # Breadth first: unpack a round of modules, read what they depend on, repeat. A
  # module that asks to come after another (softdep pre:, as OHCI and UHCI ask for
  # EHCI) depends on it here.
  declare -A have=() deps=()
  local round=("${wanted_modules[@]}") next wanted m d info rounds=0
  mkdir -p "$k/boot"
  cp "$all/boot/vmlinuz-$version" "$k/boot/"
  : >"$k/modules.alias"
  while [ "${#round[@]}" -gt 0 ]; do
    wanted=()
    for m in "${round[@]}"; do
      [ -n "${path[${m//-/_}]:-}" ] || die "module $m is not in $(basename "$deb")"
      wanted+=("${path[${m//-/_}]}")
    done
    (cd "$all" && cp --parents "${wanted[@]}" "$k/")
    rounds=$((rounds + 1))
    next=()
    for m in "${round[@]}"; do
      m=${m//-/_}
      have[$m]=1
      info=$(objcopy -O binary --only-section=.modinfo "$k/${path[$m]}" /dev/stdout | tr '\0' '\n')
      d=$(sed -n 's/^depends=//p' <<<"$info" | tr ',' ' ')
      d=${d//-/_}
      # Soft dependencies that are modules of the package (crypto ones can be aliases).
      for f in $(sed -n 's/^softdep=pre: *//p' <<<"$info"); do
        [ -n "${path[${f//-/_}]:-}" ] && d+=" ${f//-/_}"
      done
      deps[$m]=$d
      sed -n "s/^alias=\(.*\)/alias \1 $m/p" <<<"$info" >>"$k/modules.alias"
      for d in $d; do
        [ -n "${have[$d]:-}" ] || next+=("$d")
      done
    done
    mapfile -t round < <(printf '%s\n' "${next[@]}" | awk 'NF && !seen[$0]++')
    note "dependencies, round $rounds: ${#have[@]} modules so far, ${#round[@]} more to take"
  done
  rm -rf "$all"

  # Each module after what it depends on, otherwise as listed; modules.dep names every
  # module a module needs, the last to load first, as depmod writes it.
  declare -A placed=() closure=()
  local order=()
  place() {
    local m=$1 d
    [ -n "${placed[$m]:-}" ] && return
    placed[$m]=1
    local all=""
    for d in ${deps[$m]}; do
      place "$d"
      all+=" ${closure[$d]} $d"
    done
    # Each name once, in order, without a process per module.
    local -A seen=()
    local c=""
    for d in $all; do
      [ -n "${seen[$d]:-}" ] || { seen[$d]=1; c+="$d "; }
    done
    closure[$m]=$c
    order+=("$m")
  }
  for m in "${wanted_modules[@]}"; do place "${m//-/_}"; done
  : >"$k/modules"
  : >"$k/modules.dep"
  local reversed
  for m in "${order[@]}"; do
    echo "$m ${path[$m]}" >>"$k/modules"
    # The closure is in loading order; modules.dep lists it the other way round.
    reversed=""
    for d in ${closure[$m]}; do reversed=" $d.ko$reversed"; done
    echo "$m.ko:$reversed" >>"$k/modules.dep"
  done
  note "${#order[@]} modules in loading order, modules.dep and modules.alias written"
}

unpack_kernels() {
  unpack_kernel "$kernel_deb" "$work/kernel"
  kernel_version=$(cat "$work/kernel/version")
  unpack_kernel "$kernel32_deb" "$work/kernel32"
  kernel32_version=$(cat "$work/kernel32/version")
}

# steps_by_tenths START: reads Ninja's output and prints a line each time its steps pass
# another tenth of the whole (and at the last step), with the seconds since the build
# began (START is that at this step's start; the pipe runs in a subshell).
steps_by_tenths() {
  awk -v t0="$1" -v s0="$(date +%s)" '
    match($0, /^\[[0-9]+\/[0-9]+\]/) {
      split(substr($0, 2, RLENGTH - 2), f, "/")
      tenth = int(f[1] * 10 / f[2])
      if (tenth > shown || f[1] == f[2]) {
        shown = tenth
        printf "   [%4d s] programs: step %d of %d (%d%%)\n", t0 + systime() - s0, f[1], f[2], f[1] * 100 / f[2]
        fflush()
      }
    }
    /^ninja: no work to do/ { printf "   [%4d s] programs: up to date\n", t0 + systime() - s0 }'
}

# The programs are 32-bit (-m32) and static: both kernels run them (the amd64 kernel
# runs 32-bit programs), so the one initramfs serves both.
build_programs() {
  say "building static 32-bit txbtest and txbconsole"
  local b=$out/programs-i386
  mkdir -p "$b"
  # Ninja's progress ([step/steps] on each line it prints) shown by tenths; all of its
  # output is in cmake.log.
  if ! cmake -S "$root" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTXB_BUILD_TESTS=OFF \
    -DTXB_BUILD_BENCH=OFF -DTXB_STATIC=ON -DTXB_BUILD_IMAGE=ON \
    -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_EXE_LINKER_FLAGS=-m32 >"$b/cmake.log" 2>&1 ||
    ! { cmake --build "$b" -j 2 --target txbtest txbconsole 2>&1; echo "build status $?"; } |
    tee -a "$b/cmake.log" | steps_by_tenths "$SECONDS" ||
    ! grep -q '^build status 0$' "$b/cmake.log"; then
    cat "$b/cmake.log" >&2
    die "the build of the programs failed"
  fi
  txbtest=$b/txbtest
  txbconsole=$b/image/txbconsole
}

# The initramfs, in three archives that GRUB (or PXELINUX) lays one after the other:
# initrd.img with busybox, the two programs and /init, which both kernels read, and
# each kernel's modules in an archive of its own (modules-amd64.img, modules-686.img:
# lib/modules/VERSION, where modprobe looks for them), so that a kernel unpacks only
# its own into the PC's memory.
make_initramfs() {
  say "building the initramfs and the two modules archives (zstd -19)"
  local r=$work/initramfs m p
  rm -rf "$r"
  mkdir -p "$r/bin" "$r/dev" "$r/proc" "$r/sys" "$r/tmp" "$r/results" "$r/lib/modules"
  dpkg-deb --fsys-tarfile "${debs[busybox-static]}" | tar -x -O ./bin/busybox >"$r/bin/busybox"
  chmod 755 "$r/bin/busybox"
  strip -o "$r/bin/txbtest" "$txbtest"
  strip -o "$r/bin/txbconsole" "$txbconsole"
  # The modules keep their signatures: a kernel under Secure Boot loads only signed ones.
  local k dir
  for k in kernel kernel32; do
    rm -rf "$work/$k-modules"
    dir=$work/$k-modules/lib/modules/$(cat "$work/$k/version")
    mkdir -p "$dir"
    while read -r m p; do
      cp "$work/$k/$p" "$dir/$m.ko"
    done <"$work/$k/modules"
    cp "$work/$k/modules.dep" "$work/$k/modules.alias" "$dir/"
  done
  archive "$work/kernel-modules" "$work/modules-amd64.img"
  archive "$work/kernel32-modules" "$work/modules-686.img"
  mkdir -p "$r/sbin" "$r/etc/modprobe.d"
  ln -s ../bin/busybox "$r/sbin/modprobe"  # the kernel's own requests for modules
  # The stick is taken as soon as it is found, not a second later: the firmware has just
  # read from it, so it is ready (and /init waits for its partition all the same).
  echo "options usb_storage delay_use=0" >"$r/etc/modprobe.d/txbtest.conf"
  if [ "$floor" -eq 1 ]; then
    printf '%s\n' '#!/bin/busybox sh' \
      '# The floor of the boot-time bench: up, one line, off.' \
      '/bin/busybox echo "TXBTEST-FLOOR: init started"' \
      '/bin/busybox poweroff -f' >"$r/init"
  else
    cp "$root/image/init" "$r/init"
  fi
  chmod 755 "$r/init"
  archive "$r" "$work/initrd.img"
}

# archive DIR FILE: DIR's content as a compressed initramfs archive, said with its sizes
# and the seconds it took. zstd's window is 4 MiB (-19 alone takes 8 MiB): the kernel
# allocates a window's worth to unpack each archive, in the PC's scarce memory at boot,
# and these archives compress no better with more.
archive() {
  local started=$SECONDS
  (cd "$1" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc -R 0:0 --quiet) >"$2.cpio"
  zstd -q -19 --zstd=wlog=22 -T2 -c "$2.cpio" >"$2"
  note "$(basename "$2"): $(kib_of "$2") KiB from $(kib_of "$2.cpio") KiB in $((SECONDS - started)) s"
  rm -f "$2.cpio"
}

# mib_tree LOW HIGH INDENT: GRUB script that sets txb_mib to the whole MiB of txb_mem
# (the end of the memory in KiB, as SMBIOS gives it: 262143 for 256 MiB) between LOW and
# HIGH MiB, by halving the range at each comparison (GRUB's script cannot divide).
mib_tree() {
  local low=$1 high=$2 indent=$3
  if [ "$low" -eq "$high" ]; then
    echo "${indent}set txb_mib=$low"
    return
  fi
  local mid=$(((low + high + 1) / 2))
  echo "${indent}if [ \"\$txb_mem\" -lt $((mid * 1024 - 1)) ]; then"
  mib_tree "$low" $((mid - 1)) "$indent "
  echo "${indent}else"
  mib_tree "$mid" "$high" "$indent "
  echo "${indent}fi"
}

# grub_menu FILE: image/grub.cfg with this build's version and memory figures, and the
# function txb_mib, which needs to tell the MiB only below the highest least memory.
grub_menu() {
  local top=$mem32_mib m
  for m in "$memefi32_mib" "$memsb_mib"; do [ "$m" -le "$top" ] || top=$m; done
  {
    echo "function txb_mib {"
    mib_tree 0 "$top" "  "
    echo "}"
  } >"$work/txb_mib.cfg"
  kib() { echo $(($1 * 1024 - 1)); }
  sed -e "s/@VERSION@/$version/g" \
    -e "s/@MEM64MIB@/$mem64_mib/g; s/@MEM64KIB@/$(kib "$mem64_mib")/g" \
    -e "s/@MEM32MIB@/$mem32_mib/g; s/@MEM32KIB@/$(kib "$mem32_mib")/g" \
    -e "s/@MEMEFI32MIB@/$memefi32_mib/g; s/@MEMEFI32KIB@/$(kib "$memefi32_mib")/g" \
    -e "s/@MEMEFIMIB@/$memefi_mib/g; s/@MEMEFIKIB@/$(kib "$memefi_mib")/g" \
    -e "s/@MEMSBMIB@/$memsb_mib/g; s/@MEMSBKIB@/$(kib "$memsb_mib")/g" \
    -e "/^@MIB_FUNCTION@\$/{r $work/txb_mib.cfg" -e "d}" \
    "$root/image/grub.cfg" >"$1"
  ! grep -n '@[A-Z0-9_]*@' "$1" || die "image/grub.cfg: a placeholder left in $1"
}

# The ISO 9660 file system: the kernel, the initramfs and GRUB's menu, with GRUB for BIOS
# as its El Torito boot image and in its MBR; the EFI system partition (shim and the
# signed GRUB, which finds the menu through /.disk/info) and the results partition
# appended after it.
make_image() {
  say "building the image"
  local t=$work/tree
  rm -rf "$t"
  mkdir -p "$t/boot/grub" "$t/.disk"
  cp "$work/kernel/boot/vmlinuz-$kernel_version" "$t/boot/vmlinuz"
  cp "$work/kernel32/boot/vmlinuz-$kernel32_version" "$t/boot/vmlinuz-686"
  cp "$work/initrd.img" "$work/modules-amd64.img" "$work/modules-686.img" "$t/boot/"
  sed "s/@VERSION@/$version/g" "$root/image/pxelinux.cfg" >"$t/boot/pxelinux.cfg"
  grub_menu "$t/boot/grub/grub.cfg"
  echo "TXB card Timer Test $version bench image" >"$t/.disk/info"
  {
    echo "TXB card Timer Test $version bench image"
    echo
    echo "Built from these Debian packages:"
    local p
    for p in "$kernel_deb" "$kernel32_deb" "${debs[@]}"; do
      dpkg-deb -f "$p" Package Version | paste -sd ' ' | sed 's/Package: //; s/ Version: / /; s/^/  /'
    done
    dpkg-query -W -f='  ${Package} ${Version}\n' grub-pc-bin
    echo
    echo "Kernels: /boot/vmlinuz $kernel_version (64-bit), /boot/vmlinuz-686 $kernel32_version (32-bit)"
    echo "Their modules here: $(cut -d ' ' -f 1 "$work/kernel/modules" | sort | tr '\n' ' ')"
    echo "Least memory (with less GRUB says so and starts nothing): BIOS $mem32_mib MiB, UEFI $memefi32_mib MiB, UEFI with Secure Boot $memsb_mib MiB."
    echo "The 64-bit kernel from $mem64_mib MiB on BIOS and from $memefi_mib MiB on UEFI; the 32-bit kernel below."
    echo "Network boot: /boot/pxelinux.cfg for PXELINUX, see docs/bench-image.md."
  } >"$t/MANIFEST.TXT"

  # GRUB for BIOS in one piece: every module it needs is inside, so the image holds no
  # module folder.
  grub-mkimage -O i386-pc-eltorito -d /usr/lib/grub/i386-pc -p /boot/grub -o "$t/boot/grub/bios.img" \
    biosdisk iso9660 part_msdos fat normal linux search search_label search_fs_uuid probe \
    serial terminal echo test configfile reboot halt sleep cpuid smbios

  # The EFI system partition, just large enough for its two files.
  local shim grub esp=$work/esp.img results=$work/results.img
  shim=$work/shimx64.efi
  grub=$work/grubx64.efi
  dpkg-deb --fsys-tarfile "${debs[shim-signed]}" | tar -x -O ./usr/lib/shim/shimx64.efi.signed >"$shim"
  dpkg-deb --fsys-tarfile "${debs[grub-efi-amd64-signed]}" |
    tar -x -O ./usr/lib/grub/x86_64-efi-signed/gcdx64.efi.signed >"$grub"
  local sectors=$((($(stat -c %s "$shim") + $(stat -c %s "$grub")) / 512 + 256))
  rm -f "$esp" "$results"
  # Serial numbers of the two FAT file systems: fixed per build, different from each other.
  local serial
  serial=$(printf '%08X' $(($(date +%s) & 0xFFFFFFF)))
  mformat -i "$esp" -C -T "$sectors" -h 2 -s 32 -N "$serial" -v TXB_EFI ::
  mmd -i "$esp" ::/EFI ::/EFI/BOOT
  mcopy -i "$esp" "$shim" ::/EFI/BOOT/BOOTX64.EFI
  mcopy -i "$esp" "$grub" ::/EFI/BOOT/grubx64.efi

  # The results partition: FAT16 (512-byte clusters), label TXBTEST, its folder and a
  # settings file with nothing set.
  serial=$(printf '%08X' $(((0x${serial} + 1) & 0xFFFFFFFF)))
  mformat -i "$results" -C -T $((results_mib * 2048)) -h 64 -s 32 -c 1 -N "$serial" -v TXBTEST ::
  mmd -i "$results" ::/TXBTEST
  sed 's/$/\r/' "$root/image/TXBTEST.CFG" >"$work/TXBTEST.CFG"
  mcopy -i "$results" "$work/TXBTEST.CFG" ::/TXBTEST/TXBTEST.CFG

  mkdir -p "$(dirname "$output")"
  rm -f "$output"
  xorriso -as mkisofs -graft-points -r -V "TXBTEST_${version//./_}" -o "$output" \
    -b boot/grub/bios.img -no-emul-boot -boot-load-size 4 -boot-info-table --grub2-boot-info \
    --grub2-mbr /usr/lib/grub/i386-pc/boot_hybrid.img \
    -append_partition 2 0xef "$esp" -append_partition 3 0x0e "$results" \
    -eltorito-alt-boot -e --interval:appended_partition_2:all:: -no-emul-boot \
    "$t" >"$work/xorriso.log" 2>&1 || { cat "$work/xorriso.log" >&2; die "xorriso failed"; }
}

main() {
  SECONDS=0
  check_tools
  mkdir -p "$work"
  fetch_payload
  unpack_kernels
  build_programs
  make_initramfs
  make_image
  local size
  size=$(stat -c %s "$output")
  say "$output: $((size / 1024)) KiB (kernels $(($(stat -c %s "$work/tree/boot/vmlinuz") / 1024)) and $(($(stat -c %s "$work/tree/boot/vmlinuz-686") / 1024)) KiB, initramfs $(($(stat -c %s "$work/initrd.img") / 1024)) KiB and modules $(($(stat -c %s "$work/modules-amd64.img") / 1024)) and $(($(stat -c %s "$work/modules-686.img") / 1024)) KiB, results partition ${results_mib} MiB), built in ${SECONDS} s"
}

main
