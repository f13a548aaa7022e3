#!/bin/sh
# Builds the C and the C++ consumer against the tree at PREFIX (installed,
# or unpacked from the packages), once with pkg-config and once with CMake's
# find_package, checks that each build took its headers, flags and
# libraries from PREFIX alone and runs each once on its own, then runs all
# four as modules of a private `techsupport serve` (against_service.sh) in
# a private root (ts_private_root).
#
# Usage: consumers.sh PREFIX LIBDIR TECHSUPPORT SCRATCH_DIR CMAKE CC CXX
#                     VERSION SOVERSION PRIVATE_ROOT
# Exits 77 (skipped) when everything built but root cannot have the private
# root that the modules need.
set -eu
prefix=$1 libdir=$2 techsupport=$3 scratch=$4 cmake=$5 cc=$6 cxx=$7 version=$8 soversion=$9
shift 9
private_root=$1
consumers=$(cd "$(dirname "$0")" && pwd)

status=0
fail() {
  echo "FAIL: $*"
  status=1
}

lib=$prefix/$libdir
real_prefix=$(cd "$prefix" && pwd -P)
for link in libtechsupport.so libkxplatform.so; do
  [ -e "$lib/$link" ] || fail "$link does not resolve in $prefix"
done
[ -x "$techsupport" ] || fail "no techsupport command at $techsupport"

# pkg-config: the .pc files find their prefix from where they lie, so the
# flags point into PREFIX without any sysroot setting. PKG_CONFIG_LIBDIR
# keeps pkg-config from looking anywhere else.
export PKG_CONFIG_LIBDIR="$lib/pkgconfig"
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR 2> /dev/null || true
# Whether the -I or -L words that pkg-config prints for PC name directory
# WANT. Usage: names_dir OPTION PC WANT
names_dir() {
  for word in $(pkg-config "$1" "$2"); do
    [ "$(cd "${word#-[IL]}" 2> /dev/null && pwd -P)" = "$3" ] && return 0
  done
  return 1
}
for pc in techsupport kxplatform; do
  [ "$(pkg-config --modversion $pc)" = "$version" ] || fail "$pc.pc: wrong version"
  names_dir --cflags-only-I $pc "$real_prefix/include" ||
    fail "$pc.pc: -I does not name $prefix/include: $(pkg-config --cflags $pc)"
  names_dir --libs-only-L $pc "$real_prefix/$libdir" ||
    fail "$pc.pc: -L does not name $prefix/$libdir: $(pkg-config --libs $pc)"
done
flags=$(pkg-config --cflags --libs techsupport kxplatform)
echo "pkg-config flags: $flags"
mkdir -p "$scratch/pkgconfig"
# shellcheck disable=SC2086
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror "$consumers/consumer.c" $flags \
  -o "$scratch/pkgconfig/consumer_c" || fail "C consumer does not build with pkg-config"
# shellcheck disable=SC2086
"$cxx" -std=c++17 -pedantic -Wall -Wextra -Werror "$consumers/consumer.cpp" $flags \
  -o "$scratch/pkgconfig/consumer_cxx" || fail "C++ consumer does not build with pkg-config"

# CMake: find_package through CMAKE_PREFIX_PATH only, with the package
# registries off so that nothing from the build tree can stand in.
if "$cmake" -S "$consumers" -B "$scratch/cmake" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
    -DTECHSUPPORT_EXPECTED_VERSION="$version" > "$scratch/cmake.log" 2>&1 &&
   "$cmake" --build "$scratch/cmake" >> "$scratch/cmake.log" 2>&1; then
  found=$(sed -n 's/^techsupport_DIR:PATH=//p' "$scratch/cmake/CMakeCache.txt")
  [ -n "$found" ] && [ "$(cd "$found" && pwd -P)" = "$real_prefix/$libdir/cmake/techsupport" ] ||
    fail "find_package took techsupport from $found"
else
  cat "$scratch/cmake.log"
  fail "consumers do not build with find_package"
fi

# Each program takes our libraries from PREFIX, not from somewhere on the
# system, and passes the checks that need no service.
modules=''
for build in pkgconfig cmake; do
  for program in consumer_c consumer_cxx; do
    path=$scratch/$build/$program
    [ -x "$path" ] || continue
    for so in libtechsupport.so.$soversion libkxplatform.so.$soversion; do
      LD_LIBRARY_PATH=$lib ldd "$path" | grep -qF "$so => $lib/$so" ||
        fail "$path does not load $so from $prefix"
    done
    LD_LIBRARY_PATH=$lib "$path" || fail "$path failed"
    modules="$modules $build#${program#consumer_} $path"
  done
done

if [ -n "$modules" ]; then
  # shellcheck disable=SC2086
  if LD_LIBRARY_PATH=$lib "$private_root" sh "$consumers/against_service.sh" \
      "$techsupport" "$scratch/service" $modules; then
    :
  else
    run=$?
    [ $run -eq 77 ] && [ $status -eq 0 ] && exit 77
    fail "the consumers did not work as modules of the service"
  fi
fi

[ $status -eq 0 ] && echo "both consumers build both ways from $prefix and answer the service"
exit $status
