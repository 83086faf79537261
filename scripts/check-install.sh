#!/usr/bin/env bash
# Installs the default build into a scratch prefix and builds and runs small
# host programs against it:
#  - through the CMake package (shared and static library) and pkg-config;
#  - interposition: hosts, PIE and non-PIE, that define functions with the
#    library's exported names (the library keeps calling its own) and that
#    assign its exported variables (the library sees the assignments);
#  - static linking from C: pkg-config --static against a static-only
#    install, and fully static (-static) where the platform allows it.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT
cc=${CC:-cc}
cmake --install build/default --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libbsp.so' | head -n 1)")
export PKG_CONFIG_PATH="$libdir/pkgconfig"
export LD_LIBRARY_PATH="$libdir"
cmake -S tests/consumer -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >"$work/build.log" || { cat "$work/build.log" >&2; exit 1; }
"$work/cmake/consumer_cmake"
"$work/cmake/consumer_pkgconfig"
"$work/cmake/consumer_static"
if ldd "$work/cmake/consumer_static" | grep -q libbsp; then
  echo "consumer_static is linked against the shared library" >&2
  exit 1
fi

read -r -a cflags <<<"$(pkg-config --cflags bsp)"
read -r -a libs <<<"$(pkg-config --libs bsp)"
for host in interpose_functions interpose_variables; do
  "$cc" -Wall -Werror -fPIE -pie "${cflags[@]}" tests/consumer/$host.c "${libs[@]}" -o "$work/${host}_pie"
  "$cc" -Wall -Werror -fno-pie -no-pie "${cflags[@]}" tests/consumer/$host.c "${libs[@]}" -o "$work/${host}_nopie"
  "$work/${host}_pie"
  "$work/${host}_nopie"
done

# Static-only install: the linker finds libbsp.a alone; pkg-config --static
# adds what it needs (threads, dl, the C++ runtime).
static=$work/static-prefix
cp -a "$prefix" "$static"
slibdir=${libdir/#$prefix/$static}
rm -f "$slibdir"/libbsp.so*
read -r -a slibs <<<"$(PKG_CONFIG_PATH="$slibdir/pkgconfig" pkg-config --static --libs bsp)"
"$cc" "${cflags[@]/#$prefix/$static}" tests/consumer/main.c "${slibs[@]}" -o "$work/consumer_pc_static"
LD_LIBRARY_PATH='' "$work/consumer_pc_static"

# Fully static, where the platform has a static C library (then it must work).
read -r -a alllibs <<<"$(pkg-config --static --libs bsp)"
echo 'int main(void) { return 0; }' >"$work/plain.c"
if "$cc" -static "$work/plain.c" -o "$work/plain" 2>/dev/null; then
  "$cc" -static "${cflags[@]}" tests/consumer/main.c "${alllibs[@]}" -o "$work/consumer_full_static" 2>"$work/static.log" ||
    { cat "$work/static.log" >&2; exit 1; }
  if readelf -d "$work/consumer_full_static" | grep -q NEEDED; then
    echo "consumer_full_static is not static" >&2
    exit 1
  fi
  "$work/consumer_full_static"
  echo "fully static host program: ok"
else
  echo "fully static host program: skipped (no static C library here)"
fi
echo "install check: ok"
