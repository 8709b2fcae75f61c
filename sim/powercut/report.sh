# shellcheck shell=bash
# scripts/powercut: the figures of a campaign's summary.
# What scripts/powercut sets, checked: the work folder.
: "${work:?}"

median() { local n; n=$(wc -l <"$1"); sed -n "$(( (n + 1) / 2 ))p" "$1"; }

# Figures: start (restore and attach) and cycle times, and the counts; the whole campaign
# from T_START_MS (now_ms) on.
report_times() {  # T_START_MS
  local t_start=$1
  cat "$work"/m*/start-ms | sort -n >"$work/start-ms"
  cat "$work"/m*/restore-ms | sort -n >"$work/restore-ms"
  cat "$work"/m*/cycle-ms | sort -n >"$work/cycle-ms"
  echo "powercut: $(wc -l <"$work/start-ms") starts," \
    "restore median $(median "$work/restore-ms") ms," \
    "restore and attach median $(median "$work/start-ms") ms;" \
    "$(wc -l <"$work/cycle-ms") cycles, median $(median "$work/cycle-ms") ms; whole campaign" \
    "$(secs $(( $(now_ms) - t_start ))) s"
}

# The update campaign's figures: the calibration, and the cycles per kind, cut mode and
# fallback before; the image KINDs in the order of the summary.
report_updates() {  # KIND...
  local kinds="$*"
  # Columns: milliseconds in all and from the last block on, VmHWM value, its unit, user and
  # system clock ticks.
  cat "$work"/m*/calibration | awk '
    { ms += $1; fin += $2; rss = ($3 > rss ? $3 : rss); u += $5; s += $6; n++ }
    END {
      printf "powercut: a full update of the signed image without a cut: %.1f s, %.1f s of" \
             " it from the last block on; Updater in the device: peak RSS %d kB," \
             " CPU %.2f s (user %.2f s, system %.2f s)\n",
             ms / n / 1000, fin / n / 1000, rss, (u + s) / n / 100, u / n / 100, s / n / 100
    }'
  cat "$work"/m*/calibration.last-chunk 2>/dev/null | awk '
    { ms += $1; fin += $2; n++ }
    END {
      if (n) printf "powercut: a last chunk alone without a cut: %.1f s, %.1f s of it from its" \
                    " write on\n", ms / n / 1000, fin / n / 1000
    }'
  cat "$work"/m*/calibration.adaptive 2>/dev/null | awk '
    { ms += $1; n++ }
    END { if (n) printf "powercut: an adaptive update without a cut: %.1f s\n", ms / n / 1000 }'
  # Lines of the cycles files: kind, cut mode, the fallback before, survived or violated.
  cat "$work"/m*/cycles | awk -v kinds="$kinds" '
    { n[$1]++; if ($4 != "survived") v[$1]++; mode[$2]++; before[$3]++ }
    END {
      k = split(kinds, order, " "); line = ""
      for (i = 1; i <= k; i++)
        line = line (i > 1 ? ", " : "") order[i] " " (n[order[i]] + 0) \
               (v[order[i]] ? " (" v[order[i]] " violated)" : "")
      print "powercut: cycles per image kind: " line
      printf "powercut: cuts after the last block %d, anywhere in the update %d;" \
             " fallback before: older %d, marked newer %d, the image sent %d\n",
             mode["final"], mode["update"], before["older"], before["newer"], before["image"]
    }'
}
