#!/usr/bin/env bash
# The include graph of the library and of what builds on it, outside the
# service wing (whose rooms rooms_test.sh checks):
#
# - src/: a subsystem includes its own headers, the public ones and those of
#   the subsystems on the floors below its own, in the order that
#   src/CMakeLists.txt gives (TS_LIBRARY_FLOORS, lowest first). Subsystems on
#   one floor include none of each other, so a cycle would need an edge that
#   runs back up or sideways, and none passes. Nothing of tools/, tests/,
#   bench/ or fuzz/ (no such folder is a subsystem), nor the stand-ins'
#   headers (<kxplatform/...>: on the device there are none).
# - include/techsupport/: its own headers and the system's only: nothing of
#   src/, nothing of the stand-ins.
# - platform/ (the stand-ins) and examples/ (a module as a developer writes
#   one): the public headers of both sets and the system's, nothing of src/.
#
# Every include that breaks a rule is printed with its file and line, and
# fails the test.
set -euo pipefail
top=${1:?usage: floors_test.sh SOURCE_DIR}

# One floor per line of the set(TS_LIBRARY_FLOORS ...) call.
floors=$(sed -n '/^set(TS_LIBRARY_FLOORS$/,/)/{/^set(/d;s/[")]//g;s/^ *//;/^$/d;p}' \
    "$top/src/CMakeLists.txt")
[ -n "$floors" ] || { echo "no TS_LIBRARY_FLOORS in $top/src/CMakeLists.txt"; exit 1; }
declare -A floor
n=0
while read -r line; do
    for sub in $line; do
        [ -z "${floor[$sub]+set}" ] || { echo "subsystem $sub is on two floors"; exit 1; }
        floor[$sub]=$n
    done
    n=$((n + 1))
done <<< "$floors"

status=0
fail() {
    echo "$1"
    status=1
}

# FILE:LINE:KIND:TARGET for every #include of the files below a folder,
# KIND being the quote or the angle bracket.
includes() {
    grep -rn -o -E '^#[[:space:]]*include[[:space:]]*[<"][^>"]+[>"]' "$1" |
        sed -E 's/^([^:]+):([0-9]+):#[[:space:]]*include[[:space:]]*([<"])([^>"]+)[>"]$/\1:\2:\3:\4/'
}

# The public headers: <techsupport/...> from anywhere, and a quoted one as
# long as it names a file of include/techsupport.
public_header() {
    case $1 in
    techsupport/*) [ -f "$top/include/$1" ] ;;
    *) return 1 ;;
    esac
}

for dir in "$top"/src/*/; do
    sub=$(basename "$dir")
    [ -n "${floor[$sub]+set}" ] || { fail "folder src/$sub is on no floor of TS_LIBRARY_FLOORS"; continue; }
done
for sub in "${!floor[@]}"; do
    [ -d "$top/src/$sub" ] || fail "floor subsystem $sub has no folder src/$sub"
done

for sub in "${!floor[@]}"; do
    [ -d "$top/src/$sub" ] || continue
    while IFS=: read -r file line kind target; do
        to=${target%%/*}
        where="${file#"$top"/}:$line"
        case $kind in
        '<')
            case $target in
            kxplatform/*) fail "$where: subsystem $sub includes <$target>, a stand-in's header" ;;
            esac
            ;;
        '"')
            if public_header "$target"; then
                continue
            elif [ "$to" = "$target" ]; then
                [ -f "$(dirname "$file")/$target" ] ||
                    fail "$where: subsystem $sub includes \"$target\", which is not beside it"
            elif [ -z "${floor[$to]+set}" ]; then
                fail "$where: subsystem $sub includes \"$target\", which is in no subsystem"
            elif [ "$to" != "$sub" ] && [ "${floor[$to]}" -ge "${floor[$sub]}" ]; then
                fail "$where: subsystem $sub includes \"$target\" of $to, not on a floor below"
            fi
            ;;
        esac
    done < <(includes "$top/src/$sub")
done

# The product's headers, the stand-ins and the example module: public
# headers and the system's only. A quoted include names a header beside
# the file; an angled one with a folder names one of the two header sets.
for part in include platform examples; do
    while IFS=: read -r file line kind target; do
        where="${file#"$top"/}:$line"
        case $kind:$target in
        '"':*/*) fail "$where: includes \"$target\", which is not beside it" ;;
        '"':*) [ -f "$(dirname "$file")/$target" ] ||
            fail "$where: includes \"$target\", which is not beside it" ;;
        '<':kxplatform/*)
            [ "$part" != include ] || fail "$where: a product header includes <$target>"
            [ -f "$top/platform/include/$target" ] || fail "$where: <$target> is no stand-in header"
            ;;
        '<':techsupport/*) public_header "$target" || fail "$where: <$target> is no public header" ;;
        '<':*/*)
            # A folder of the system's (sys/, netinet/) is fine; one of
            # ours is not.
            to=${target%%/*}
            [ -z "${floor[$to]+set}" ] || fail "$where: includes <$target> of the library's src/"
            ;;
        esac
    done < <(includes "$top/$part")
done

[ $status -eq 0 ] && echo "floors: $(echo "$floors" | paste -sd'<' | sed 's/</ < /g'):" \
    "no include runs back up or sideways; include/, platform/ and examples/ use public headers only"
exit $status
