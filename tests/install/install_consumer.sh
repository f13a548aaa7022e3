#!/bin/sh
# Installs the build into a scratch prefix, checks that the files a module
# developer needs are there, then builds and runs the consumers against the
# installed tree the way a module would (../packaging/consumer/consumers.sh):
# with pkg-config and with find_package, registered with the installed
# `techsupport serve`.
#
# Usage: install_consumer.sh CMAKE BUILD_DIR SCRATCH_DIR CONSUMER_DIR VERSION
#                            SOVERSION LIBDIR CC CXX PRIVATE_ROOT
# Exits 77 (skipped) where root cannot have the private root that the
# modules need.
set -eu
cmake=$1 build=$2 scratch=$3 consumers=$4 version=$5 soversion=$6 libdir=$7 cc=$8 cxx=$9
shift 9
private_root=$1
prefix=$scratch/prefix
rm -rf "$scratch"
mkdir -p "$scratch"
"$cmake" --install "$build" --prefix "$prefix" > "$scratch/install.log"

for f in include/techsupport/tech_client.h include/techsupport/kx_thread.h \
         include/techsupport/kx_syslog.h include/kxplatform/kx_thread.h \
         include/kxplatform/kx_syslog.h "$libdir/cmake/techsupport/techsupportConfig.cmake" \
         "$libdir/pkgconfig/techsupport.pc" "$libdir/pkgconfig/kxplatform.pc" bin/techsupport; do
  [ -e "$prefix/$f" ] || { echo "FAIL: not installed: $f"; exit 1; }
done

exec "$consumers/consumers.sh" "$prefix" "$libdir" "$prefix/bin/techsupport" "$scratch/consumers" \
  "$cmake" "$cc" "$cxx" "$version" "$soversion" "$private_root"
