#!/usr/bin/env bash
# Builds the 486 path's parts, for every PC from a 486 up, into build/image-486:
#   bzImage, vmlinux  a kernel from Debian's linux-source-6.1 (fetched with
#                     `apt-get download` into build/image-cache, never installed),
#                     `make ARCH=i386 tinyconfig` plus image/kernel-486.config; kept in
#                     build/image-cache/kernel-486-KEY, KEY a hash of the configuration,
#                     the source package's version and the compiler, so a second build
#                     takes seconds;
#   musl/             musl's static C library and headers, built from Debian's source
#                     (`apt-get source` through a private sources list in
#                     build/image-cache/musl-apt; nothing is installed on the machine)
#                     with `gcc -m32 -march=i486`;
#   txbtest           the program, static and stripped, for i486 against that musl, by
#                     the machine's g++ with its own C++ headers (image/musl-i486.cmake,
#                     the shims of image/musl-compat/); programs/ is its build.
# Nothing of it holds an instruction a 486 lacks: tests/i486/cpu_check.sh tells.
#
#   bash image/build-486.sh [--kernel] [--musl] [--programs]
#
# With no argument it builds all three; each argument builds only its part (and what it
# needs). Each step prints one line; the kernel's build prints its progress every
# minute. TXB_JOBS sets the build's parallel jobs (4 by default).
#
# Tools it needs (Debian): apt (apt-get download, apt-get source), dpkg-dev, xz-utils,
# make, gcc, flex, bison, bc (the kernel), gcc-multilib (musl), g++-multilib, cmake and
# ninja-build (the program).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$root/build/image-486
cache=$root/build/image-cache
fragment=$root/image/kernel-486.config
jobs=${TXB_JOBS:-4}
march=i486

do_kernel=0 do_musl=0 do_programs=0
[ $# -gt 0 ] || { do_kernel=1; do_musl=1; do_programs=1; }
while [ $# -gt 0 ]; do
  case $1 in
    --kernel) do_kernel=1; shift ;;
    --musl) do_musl=1; shift ;;
    --programs) do_programs=1; shift ;;
    -h | --help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "image/build-486.sh: unknown argument '$1' (see --help)" >&2; exit 64 ;;
  esac
done

started=$SECONDS
say() { printf '== [486 %4ds] %s\n' $((SECONDS - started)) "$*"; }
die() {
  echo "image/build-486.sh: $*" >&2
  exit 1
}

need() {
  local missing=() t
  for t in "$@"; do
    command -v "${t%%:*}" >/dev/null || missing+=("${t##*:}")
  done
  [ "${#missing[@]}" -eq 0 ] ||
    die "missing tools; install them with: apt-get install $(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')"
}

mkdir -p "$out" "$cache"

# --- The kernel -------------------------------------------------------------------------

# The .deb of linux-source-6.1 in the cache, downloaded when absent.
linux_source_deb() {
  local deb
  deb=$(ls "$cache"/linux-source-6.1_*_all.deb 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$deb" ]; then
    say "fetching linux-source-6.1 (apt-get download, about 140 MB)" >&2
    local tmp
    tmp=$(mktemp -d "$cache/download.XXXXXX")
    (cd "$tmp" && apt-get download -qq linux-source-6.1 >/dev/null 2>"$tmp/err") ||
      die "apt-get download linux-source-6.1 failed: $(cat "$tmp/err") (has 'apt-get update' been run?)"
    mv "$tmp"/*.deb "$cache"/
    rm -rf "$tmp"
    deb=$(ls "$cache"/linux-source-6.1_*_all.deb | sort -V | tail -n 1)
  fi
  echo "$deb"
}

# Every line of the fragment ("CONFIG_X=v" or "# CONFIG_X is not set") must hold in the
# final configuration: an option that Kconfig dropped (a missing dependency) stops here.
check_config() {
  local config=$1 line name bad=0
  while IFS= read -r line; do
    case $line in
      CONFIG_*=*)
        grep -qxF -- "$line" "$config" || { echo "  wanted $line, got: $(grep -E "^(# )?${line%%=*}[= ]" "$config" || echo "absent")" >&2; bad=1; } ;;
      "# CONFIG_"*" is not set")
        name=${line#\# }; name=${name%% *}
        if grep -q "^$name=" "$config"; then echo "  wanted $line, got: $(grep "^$name=" "$config")" >&2; bad=1; fi ;;
    esac
  done <"$fragment"
  [ "$bad" -eq 0 ] || die "the kernel's configuration does not hold image/kernel-486.config"
}

# cpu_seconds: the processor time of the script's finished children so far, in whole
# seconds. The builtin `times` runs in this shell: a subshell has no children of its own.
children_cpu() {
  times >"$out/times"
  cpu_seconds=$(tail -n 1 "$out/times" | awk '{
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] }
    printf "%d\n", t }')
}

build_kernel() {
  need make:make gcc:gcc flex:flex bison:bison bc:bc xz:xz-utils dpkg-deb:dpkg apt-get:apt
  local deb version key dir src log pid n
  deb=$(linux_source_deb)
  version=$(basename "$deb" | cut -d_ -f2)
  # The key: what decides the kernel's bytes.
  key=$( { cat "$fragment"; echo "linux-source-6.1 $version"; gcc --version | head -n 1
           echo "make ARCH=i386 tinyconfig; merge_config.sh -m; olddefconfig; bzImage"; } |
         sha256sum | cut -c1-16)
  dir=$cache/kernel-486-$key
  if [ -s "$dir/bzImage" ] && [ -s "$dir/vmlinux" ]; then
    say "kernel: linux-source-6.1 $version, configuration $key, from the cache ($dir)"
  else
    src=$out/linux
    say "kernel: unpacking linux-source-6.1 $version"
    rm -rf "$src" "$out/linux-source-6.1"
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/src/linux-source-6.1.tar.xz |
      xz -dc -T0 | tar -x -C "$out"
    mv "$out/linux-source-6.1" "$src"
    say "kernel: configuring (tinyconfig + image/kernel-486.config, key $key)"
    log=$out/kernel-build.log
    {
      make -C "$src" ARCH=i386 tinyconfig &&
        (cd "$src" && ARCH=i386 scripts/kconfig/merge_config.sh -m .config "$fragment") &&
        make -C "$src" ARCH=i386 olddefconfig
    } >"$log" 2>&1 || { tail -n 30 "$log" >&2; die "the kernel's configuration failed (see $log)"; }
    check_config "$src/.config"
    say "kernel: building bzImage with $jobs jobs (log: $log)"
    local t0=$SECONDS cpu0
    children_cpu
    cpu0=$cpu_seconds
    make -C "$src" ARCH=i386 -j "$jobs" bzImage >>"$log" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
      for _ in $(seq 60); do kill -0 "$pid" 2>/dev/null || break; sleep 1; done
      kill -0 "$pid" 2>/dev/null || break
      n=$(grep -c '^ *CC ' "$log" || true)
      say "kernel: building, $n files compiled, $(( (SECONDS - t0) / 60 )) min"
    done
    wait "$pid" || { tail -n 30 "$log" >&2; die "the kernel's build failed (see $log)"; }
    local tmp=$dir.tmp
    rm -rf "$tmp"
    mkdir -p "$tmp"
    cp "$src/arch/x86/boot/bzImage" "$src/vmlinux" "$tmp"/
    cp "$src/.config" "$tmp/config"
    echo "$version" >"$tmp/source-version"
    echo $((SECONDS - t0)) >"$tmp/build-seconds"
    children_cpu
    echo $((cpu_seconds - cpu0)) >"$tmp/build-cpu-seconds"
    echo "$jobs" >"$tmp/build-jobs"
    rm -rf "$dir"
    mv "$tmp" "$dir"
    # The cache holds what the path needs; the tree (about 1.5 GB built) goes.
    rm -rf "$src"
    say "kernel: built in $((SECONDS - t0)) s ($(cat "$dir/build-cpu-seconds") CPU-seconds), kept in $dir"
  fi
  ln -sfn "$dir" "$out/kernel"
  cp "$dir/bzImage" "$dir/vmlinux" "$out"/
  say "kernel: $out/bzImage, $(stat -c %s "$out/bzImage") bytes"
}

# --- musl -------------------------------------------------------------------------------

musl_apt=$cache/musl-apt
musl_apt_get() {
  apt-get -o Dir::Etc::sourcelist="$musl_apt/sources.list" -o Dir::Etc::sourceparts=- \
    -o Dir::State::Lists="$musl_apt/lists" -o Dir::Cache="$musl_apt/cache" \
    -o Dir::State::status=/dev/null "$@"
}

# The source package's files (.dsc and its tarballs) in build/image-cache/musl-source,
# fetched through a private sources list of Debian's source archives.
musl_source() {
  local src=$cache/musl-source
  if ! ls "$src"/musl_*.dsc >/dev/null 2>&1; then
    say "musl: fetching Debian's source (apt-get source, private sources list)"  >&2
    mkdir -p "$musl_apt/lists/partial" "$musl_apt/cache/archives/partial"
    local codename
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
    cat >"$musl_apt/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $codename main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security $codename-security main
LIST
    chown -R _apt "$musl_apt/lists" "$musl_apt/cache" 2>/dev/null || true
    musl_apt_get -qq update >"$musl_apt/update.log" 2>&1 ||
      die "apt-get update of the source lists failed: $(tail -n 3 "$musl_apt/update.log")"
    local tmp
    tmp=$(mktemp -d "$cache/download.XXXXXX")
    (cd "$tmp" && musl_apt_get -qq --download-only source musl >/dev/null 2>"$tmp/err") ||
      die "apt-get source musl failed: $(cat "$tmp/err")"
    rm -rf "$src"
    mkdir -p "$src"
    mv "$tmp"/musl_* "$src"/
    rm -rf "$tmp"
  fi
  ls "$src"/musl_*.dsc | sort -V | tail -n 1
}

musl=$out/musl
build_musl() {
  need gcc:gcc make:make dpkg-source:dpkg-dev apt-get:apt
  local dsc version key cc
  dsc=$(musl_source)
  version=$(basename "$dsc" .dsc | cut -d_ -f2)
  cc="gcc -m32 -march=$march"
  key=$( { echo "musl $version"; echo "$cc"; gcc --version | head -n 1; } | sha256sum | cut -c1-16)
  if [ -s "$musl/lib/libc.a" ] && [ "$(cat "$musl/key" 2>/dev/null)" = "$key" ]; then
    say "musl: $version for $march, already built ($musl)"
    return
  fi
  local src=$out/musl-src log=$out/musl-build.log t0=$SECONDS
  say "musl: unpacking $version"
  rm -rf "$src" "$musl"
  dpkg-source -x "$dsc" "$src" >"$log" 2>&1 || { cat "$log" >&2; die "dpkg-source -x $dsc failed"; }
  say "musl: building $version with $cc, $jobs jobs (log: $log)"
  # The target names the architecture (i386); the compiler is the machine's, for 32 bits,
  # the archiver too (the target alone would name i486-linux-musl-ar).
  (cd "$src" && ./configure --target=i486-linux-musl CC="$cc" AR=ar RANLIB=ranlib \
      --prefix="$musl" --disable-shared &&
    make -j "$jobs" AR=ar RANLIB=ranlib && make install AR=ar RANLIB=ranlib) >>"$log" 2>&1 ||
    { tail -n 30 "$log" >&2; die "the build of musl failed (see $log)"; }
  echo "$key" >"$musl/key"
  echo "$((SECONDS - t0)) $jobs" >"$musl/build-seconds"
  say "musl: built in $((SECONDS - t0)) s: $musl/lib/libc.a, $(stat -c %s "$musl/lib/libc.a") bytes"
}

# --- The programs -----------------------------------------------------------------------

# What the toolchain (image/musl-i486.cmake) finds beside musl: the kernel's uapi headers,
# the machine's (linux-libc-dev; its asm/ serves i386 too), and the shims of
# image/musl-compat/, built for i486.
musl_extras() {
  local triplet
  triplet=$(gcc -dumpmachine)
  mkdir -p "$musl/kernel-include"
  ln -sfn /usr/include/linux "$musl/kernel-include/linux"
  ln -sfn /usr/include/asm-generic "$musl/kernel-include/asm-generic"
  ln -sfn "/usr/include/$triplet/asm" "$musl/kernel-include/asm"
  local gcc_include
  gcc_include=$(dirname "$(gcc -m32 -print-libgcc-file-name)")/../include
  gcc -m32 -march=$march -Os -Wall -Wextra -nostdinc -isystem "$gcc_include" \
    -isystem "$musl/include" -isystem "$musl/kernel-include" \
    -c "$root/image/musl-compat/musl-compat.c" -o "$musl/lib/musl-compat.o" ||
    die "the build of image/musl-compat/musl-compat.c failed"
  rm -f "$musl/lib/libmusl-compat.a"
  ar rcs "$musl/lib/libmusl-compat.a" "$musl/lib/musl-compat.o"
}

# txbtest with the project's static configuration, as image/build.sh's for -m32, for
# i486 against musl.
build_programs() {
  need g++:g++ cmake:cmake ninja:ninja-build ar:binutils strip:binutils
  local b=$out/programs log t0=$SECONDS
  log=$b/build.log
  say "programs: txbtest for $march against musl"
  musl_extras
  # A musl built anew (or another) is linked in afresh: the link rule names its files
  # outside what the build tracks.
  cmp -s "$musl/key" "$b/musl-key" 2>/dev/null || rm -rf "$b"
  mkdir -p "$b"
  cp "$musl/key" "$b/musl-key"
  if ! cmake -S "$root" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/image/musl-i486.cmake" \
    -DTXB_MUSL_PREFIX="$musl" -DCMAKE_BUILD_TYPE=Release -DTXB_BUILD_TESTS=OFF \
    -DTXB_BUILD_BENCH=OFF -DTXB_STATIC=ON -DTXB_BUILD_IMAGE=OFF >"$log" 2>&1 ||
    ! cmake --build "$b" -j "$jobs" --target txbtest >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "the build of txbtest for $march failed (see $log)"
  fi
  strip -o "$out/txbtest" "$b/txbtest"
  say "programs: built in $((SECONDS - t0)) s: $out/txbtest, $(stat -c %s "$out/txbtest") bytes"
}

[ "$do_kernel" -eq 0 ] || build_kernel
[ "$do_musl" -eq 0 ] && [ "$do_programs" -eq 0 ] || build_musl
[ "$do_programs" -eq 0 ] || build_programs
say "done"
