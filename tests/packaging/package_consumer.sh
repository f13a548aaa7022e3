#!/bin/sh
# The Debian packages of this build as a device team meets them: cpack makes
# them; each holds what it should and only that, every installed file lies in
# exactly one of them, and they depend on one another by exact version. All
# three are then unpacked into a scratch root, a C and a C++ program are
# built from there, once with pkg-config and once with CMake's find_package,
# and each runs as a module of the unpacked `techsupport serve`
# (consumer/consumers.sh).
#
# Usage: package_consumer.sh CMAKE CPACK BUILD_DIR SCRATCH_DIR CONSUMER_DIR
#                            VERSION SOVERSION LIBDIR CC CXX PRIVATE_ROOT
# Exits 77 (skipped) where the Debian tools are missing, or where root cannot
# have the private root that the modules need.
set -eu
cmake=$1 cpack=$2 build=$3 scratch=$4 consumers=$5
version=$6 soversion=$7 libdir=$8 cc=$9
shift 9
cxx=$1 private_root=$2

for tool in dpkg-deb dpkg pkg-config; do
  command -v "$tool" > /dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

status=0
fail() {
  echo "FAIL: $*"
  status=1
}

rm -rf "$scratch"
mkdir -p "$scratch/debs"

# ---- cpack --------------------------------------------------------------
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/debs" \
    > "$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
cat "$scratch/cpack.log"

lib_pkg=libtechsupport$soversion
dev_pkg=libtechsupport-dev
tools_pkg=techsupport-tools

# The package file of each package name, found by its control data rather
# than by the file-name pattern.
deb_of() {
  for f in "$scratch"/debs/*.deb; do
    [ "$(dpkg-deb -f "$f" Package)" = "$1" ] && { echo "$f"; return 0; }
  done
  return 1
}

lib_deb=$(deb_of "$lib_pkg") || { echo "FAIL: no $lib_pkg package"; exit 1; }
dev_deb=$(deb_of "$dev_pkg") || { echo "FAIL: no $dev_pkg package"; exit 1; }
tools_deb=$(deb_of "$tools_pkg") || { echo "FAIL: no $tools_pkg package"; exit 1; }

# Files (not directories) of a package, relative to /usr, symbolic links as
# "path -> target".
contents() {
  dpkg-deb -c "$1" | grep -v '^d' | sed -E 's|^([^ ]+ +){5}\./usr/||' | sort
}

# ---- what each package holds --------------------------------------------
contents "$lib_deb" > "$scratch/pkg-lib.list"
cat > "$scratch/lib.expected" <<EOF
$libdir/libkxplatform.so.$soversion -> libkxplatform.so.$version
$libdir/libkxplatform.so.$version
$libdir/libtechsupport.so.$soversion -> libtechsupport.so.$version
$libdir/libtechsupport.so.$version
share/doc/$lib_pkg/changelog.gz
share/doc/$lib_pkg/copyright
EOF
sort -o "$scratch/lib.expected" "$scratch/lib.expected"
if ! diff -u "$scratch/lib.expected" "$scratch/pkg-lib.list"; then
  fail "$lib_pkg holds other files than the versioned libraries, their SONAME links and its docs"
fi
# dpkg runs ldconfig through its trigger; the package has no scripts.
dpkg-deb --ctrl-tarfile "$lib_deb" | tar -t | sort > "$scratch/lib-control.list"
printf '%s\n' ./ ./control ./md5sums ./shlibs ./triggers > "$scratch/lib-control.expected"
diff -u "$scratch/lib-control.expected" "$scratch/lib-control.list" ||
  fail "$lib_pkg has other control files than control, md5sums, shlibs and triggers"
[ "$(dpkg-deb -I "$lib_deb" triggers)" = "activate-noawait ldconfig" ] ||
  fail "$lib_pkg does not activate the ldconfig trigger"

contents "$dev_deb" > "$scratch/pkg-dev.list"
for f in "include/techsupport/tech_client.h" "include/techsupport/kx_thread.h" \
         "include/techsupport/kx_syslog.h" "include/techsupport/fsui.h" \
         "include/techsupport/list_head.h" "include/techsupport/api.h" \
         "include/kxplatform/kx_thread.h" "include/kxplatform/kx_syslog.h" \
         "include/kxplatform/api.h" \
         "$libdir/libtechsupport.so -> libtechsupport.so.$soversion" \
         "$libdir/libkxplatform.so -> libkxplatform.so.$soversion" \
         "$libdir/pkgconfig/techsupport.pc" "$libdir/pkgconfig/kxplatform.pc" \
         "$libdir/cmake/techsupport/techsupportConfig.cmake" \
         "$libdir/cmake/techsupport/techsupportConfigVersion.cmake" \
         "$libdir/cmake/techsupport/techsupportTargets.cmake" \
         "share/man/man3/techsupport.3.gz" "share/doc/techsupport/protocol.md" \
         "share/doc/$dev_pkg/copyright" "share/doc/$dev_pkg/changelog.gz"; do
  grep -qxF "$f" "$scratch/pkg-dev.list" || fail "$dev_pkg lacks $f"
done
if sed 's/ -> .*//' "$scratch/pkg-dev.list" | grep -E '\.so\.[0-9]'; then
  fail "$dev_pkg holds a versioned library"
fi

contents "$tools_deb" > "$scratch/pkg-tools.list"
for f in bin/techsupport bin/techsupport-example-module share/man/man1/techsupport.1.gz \
         share/man/man1/techsupport-example-module.1.gz \
         share/bash-completion/completions/techsupport \
         lib/systemd/system/techsupport.service \
         share/techsupport/collect.schema.json share/techsupport/manifest.schema.json \
         share/techsupport/ansible/collect.yml \
         share/techsupport/ansible/roles/techsupport_collect/tasks/main.yml \
         "share/doc/$tools_pkg/copyright" "share/doc/$tools_pkg/changelog.gz"; do
  grep -qxF "$f" "$scratch/pkg-tools.list" || fail "$tools_pkg lacks $f"
done
if grep -Ev "^(bin|share/man/man1|share/bash-completion/completions|lib/systemd/system|share/techsupport|share/doc/$tools_pkg)/" \
    "$scratch/pkg-tools.list"; then
  fail "$tools_pkg holds files other than the commands, their manual pages, the completion, the service's unit, the schemas, the playbook and its docs"
fi
# Nothing installed names the tree it was built in.
for deb in "$lib_deb" "$dev_deb" "$tools_deb"; do
  dpkg -x "$deb" "$scratch/paths"
done
if grep -rlF "$build" "$scratch/paths"; then
  fail "installed files hold the build tree's path $build"
fi

# ---- every installed file in exactly one package ------------------------
# A rule that names no component, or the wrong one, shows here: its file is
# installed but packaged nowhere, or packaged twice.
"$cmake" --install "$build" --prefix "$scratch/full" > "$scratch/install.log"
(cd "$scratch/full" && find . ! -type d | sed 's|^\./||' | sort) > "$scratch/installed.list"
cat "$scratch"/pkg-*.list | sed 's/ -> .*//' | sort > "$scratch/packaged.all"
sort -u "$scratch/packaged.all" > "$scratch/packaged.unique"
if ! cmp -s "$scratch/packaged.all" "$scratch/packaged.unique"; then
  fail "files in more than one package:"
  comm -23 "$scratch/packaged.all" "$scratch/packaged.unique" | sort -u
fi
if ! diff -u "$scratch/installed.list" "$scratch/packaged.unique"; then
  fail "installed files and packaged files differ ('-' installed only, '+' packaged only)"
fi

# ---- control data ---------------------------------------------------------
field() { dpkg-deb -f "$1" "$2"; }
for deb in "$lib_deb" "$dev_deb" "$tools_deb"; do
  [ "$(field "$deb" Version)" = "$version" ] || fail "$(basename "$deb"): version $(field "$deb" Version)"
done
exact_lib_dep="$lib_pkg (= $version)"
for deb in "$dev_deb" "$tools_deb"; do
  field "$deb" Depends | tr ',' '\n' | sed 's/^ *//' | grep -qxF "$exact_lib_dep" ||
    fail "$(basename "$deb") does not depend on $exact_lib_dep: '$(field "$deb" Depends)'"
done
# Packages built against the library find it through its shlibs entry.
for lib in techsupport kxplatform; do
  dpkg-deb -I "$lib_deb" shlibs | grep -qxF "lib$lib $soversion $lib_pkg (>= $version)" ||
    fail "$lib_pkg has no shlibs entry for lib$lib"
done
if command -v dpkg-shlibdeps > /dev/null; then
  field "$lib_deb" Depends | grep -q 'libc6' ||
    fail "$lib_pkg does not depend on libc6: '$(field "$lib_deb" Depends)'"
fi

# ---- consumers from the unpacked packages -------------------------------
root=$scratch/root
for deb in "$lib_deb" "$dev_deb" "$tools_deb"; do
  dpkg -x "$deb" "$root"
done
# The package's unit starts the package's command.
grep -qxF 'ExecStart=/usr/bin/techsupport serve' "$root/usr/lib/systemd/system/techsupport.service" ||
  fail "$tools_pkg's unit does not start /usr/bin/techsupport serve"
consumers_status=0
"$consumers/consumers.sh" "$root/usr" "$libdir" "$root/usr/bin/techsupport" "$scratch/consumers" \
  "$cmake" "$cc" "$cxx" "$version" "$soversion" "$private_root" || consumers_status=$?
if [ $consumers_status -eq 77 ] && [ $status -eq 0 ]; then
  echo "SKIP: packages and builds are right; the modules could not run without a private root"
  exit 77
fi
[ $consumers_status -eq 0 ] || status=1

[ $status -eq 0 ] && echo "packages, contents, dependencies and both consumers are right"
exit $status
