#!/usr/bin/env bash
# libwabt (the WebAssembly Binary Toolkit's library, with its interpreter) from
# Debian 12's source package "wabt", built position-independent so it can go
# into the CLAP plug-in as well, and installed into the cache folder. Debian's
# binary package ships only the tools, not the library.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib/debian-source.bash"

version=1.0.32
prefix="$QM_DEPS_DIR/wabt-$version"
stamp="$prefix/.quillmoor-build"
[ -f "$stamp" ] && exit 0

qm_prepare_cache
qm_lock_cache
[ -f "$stamp" ] && exit 0   # another checkout built it while this one waited

src="$QM_DEPS_DIR/src/wabt-$version"
if [ ! -f "$src/.quillmoor-source" ]; then
  mkdir -p "$QM_DEPS_DIR/src"
  qm_fetch_source wabt bookworm "$version" "$src"
  echo "wabt $QM_FETCHED_VERSION" >"$src/.quillmoor-source"
fi

# wabt 1.0.32's interpreter header names its destructors with template
# arguments (~FreeList<Ref>()), which C++20 forbids; our code includes it as
# C++20. Later wabt releases spell them ~FreeList(), as done here.
sed -i -e 's/~FreeList<Ref>()/~FreeList()/' -e 's/FreeList<T>::~FreeList<T>()/FreeList<T>::~FreeList()/' \
  "$src/include/wabt/interp/interp-inl.h"

build="$QM_DEPS_DIR/.build-wabt"
rm -rf "$build" "$prefix"
qm_log "building libwabt $version"
log="$QM_DEPS_DIR/.build-wabt.log"
if ! {
  cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_TESTS=OFF -DBUILD_TOOLS=OFF -DBUILD_LIBWASM=OFF -DBUILD_FUZZ_TOOLS=OFF \
    -DWITH_WASI=OFF -DWABT_INSTALL_RULES=ON &&
  cmake --build "$build" -j "$(nproc)" &&
  cmake --install "$build"
} >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  qm_die "building libwabt failed (full log: $log)"
fi
rm -rf "$build" "$log"
cat "$src/.quillmoor-source" >"$stamp"
qm_log "libwabt $version is in $prefix"
