#!/usr/bin/env bash
# The service wing's rooms include only themselves and the rooms below them.
# The order is the one tools/techsupport/CMakeLists.txt builds them in
# (TS_SERVICE_ROOM_ORDER); an include of a room above, or of a folder that is
# no room, is printed with its file and line, and fails the test. A cycle
# needs an edge back up, so none can pass either.
set -euo pipefail
wing=${1:?usage: rooms_test.sh TOOLS_TECHSUPPORT_DIR}

order=$(sed -n 's/^set(TS_SERVICE_ROOM_ORDER \(.*\))$/\1/p' "$wing/CMakeLists.txt")
[ -n "$order" ] || { echo "no TS_SERVICE_ROOM_ORDER in $wing/CMakeLists.txt"; exit 1; }
declare -A floor
n=0
for room in $order; do
    floor[$room]=$n
    n=$((n + 1))
done
# The library's own kit, below every room.
floor[internal]=-1

status=0
for room in $order; do
    [ -d "$wing/$room" ] || { echo "room $room has no folder"; status=1; continue; }
    while IFS=: read -r file line target; do
        to=${target%%/*}
        if [ -z "${floor[$to]+set}" ]; then
            echo "$file:$line: includes \"$target\", which is in no room"
            status=1
        elif [ "${floor[$to]}" -gt "${floor[$room]}" ]; then
            echo "$file:$line: room $room includes \"$target\" of room $to, above it"
            status=1
        fi
    done < <(grep -n -o -E '^#include "[^"]+"' -r "$wing/$room" |
             sed -E 's/^([^:]+):([0-9]+):#include "([^"]+)"$/\1:\2:\3/')
done
for folder in "$wing"/*/; do
    name=$(basename "$folder")
    [ -n "${floor[$name]+set}" ] || { echo "folder $name is not in TS_SERVICE_ROOM_ORDER"; status=1; }
done
[ $status -eq 0 ] && echo "rooms: $order: no include runs back up"
exit $status
