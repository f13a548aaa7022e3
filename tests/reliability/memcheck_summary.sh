#!/usr/bin/env bash
# Sums up a ctest memcheck run (make memcheck): the error reports and the
# leak reports in all, and those that are the library's own, that is with a
# frame in src/ of this tree (an access the library made, or a block it
# allocated). Fails when the library has an error or a definitely or
# indirectly lost block. Possibly lost blocks, reached only through a pointer
# into them, are counted apart and each of the library's is shown with the
# place it was allocated: the library's intrusive lists point at the link
# inside each entry, so their entries are all of this kind while listed.
# Several processes (forked test children) may write to one log; each line
# names its process.
# Usage: memcheck_summary.sh <the build's Testing/Temporary directory>
set -u
logs=$1
src="$(cd "$(dirname "$0")/../.." && pwd)/src/"
shopt -s nullglob
files=("$logs"/MemoryChecker.*.log)
if [ ${#files[@]} -eq 0 ]; then
  echo "no memcheck logs in $logs" >&2
  exit 1
fi
awk -v src="$src" '
  function close_report(pid) {
    if (kind[pid] == "") return
    total[kind[pid]]++
    if (ours[pid]) {
      own[kind[pid]]++
      print "the library'"'"'s " kind[pid] ": " head[pid] " at " where[pid] "  [" FILENAME "]"
    }
    kind[pid] = ""; ours[pid] = 0; where[pid] = ""
  }
  match($0, /^==[0-9]+== /) {
    pid = substr($0, 3, RLENGTH - 5)
    text = substr($0, RLENGTH + 1)
    if (text == "") { close_report(pid); next }
    if (text ~ / are (definitely|indirectly) lost in loss record /) {
      close_report(pid); kind[pid] = "leak"; head[pid] = text
    } else if (text ~ / are possibly lost in loss record /) {
      close_report(pid); kind[pid] = "possible leak"; head[pid] = text
    } else if (text ~ /^(Invalid |Conditional jump|Use of uninitialised|Syscall param|Mismatched free|Source and destination overlap|Argument |Jump to the invalid|Uninitialised byte|Stack overflow)/) {
      close_report(pid); kind[pid] = "error"; head[pid] = text
    } else if (kind[pid] != "" && text ~ /^ +(at|by) 0x/ && index(text, src)) {
      if (!ours[pid]) where[pid] = substr(text, index(text, ": ") + 2)
      ours[pid] = 1
    } else if (text ~ /^ERROR SUMMARY: [0-9]+ errors/) {
      split(text, words, " "); counted += words[3]
    }
    next
  }
  END {
    for (p in kind) close_report(p)
    printf "memcheck: %d error reports (%d the library'"'"'s own), %d leak reports (%d the library'"'"'s own), %d possibly lost reports (%d the library'"'"'s); %d errors counted by valgrind in %d logs\n",
           total["error"], own["error"], total["leak"], own["leak"],
           total["possible leak"], own["possible leak"], counted, ARGC - 1
    exit (own["error"] + own["leak"] > 0) ? 1 : 0
  }' "${files[@]}"
