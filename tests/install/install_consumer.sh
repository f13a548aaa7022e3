#!/bin/sh
# Installs the build into a scratch prefix, then builds and runs a C program
# against the installed tree the way a module would: headers from
# include/techsupport, flags and libraries from pkg-config.
# Usage: install_consumer.sh BUILD_DIR SCRATCH_DIR CONSUMER_SOURCE [CC]
set -eu
build=$1 scratch=$2 source=$3 cc=${4:-cc}
prefix=$scratch/prefix
rm -rf "$scratch"
mkdir -p "$scratch"
cmake --install "$build" --prefix "$prefix" > "$scratch/install.log"

for f in include/techsupport/tech_client.h include/techsupport/kx_thread.h \
         include/techsupport/kx_syslog.h lib/cmake/techsupport/techsupportConfig.cmake \
         lib/pkgconfig/techsupport.pc lib/pkgconfig/kxplatform.pc; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs techsupport kxplatform)
# shellcheck disable=SC2086
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror "$source" $flags -o "$scratch/consumer"
LD_LIBRARY_PATH="$prefix/lib" "$scratch/consumer"
echo "consumer built with: $flags"
