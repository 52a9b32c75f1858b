# Where PSS lies, by what is mapped: reads /proc/PID/smaps copies named STATE-NAME-PID.smaps and
# prints one row per group (MB): the back end, the WebKit network process, the web process (with
# its bubblewrap processes) and their sum. A library's relocated pages count with the library.
function group(path) {
  if (path == "" || path ~ /^\[(heap|stack|anon)/) return "heap and anonymous memory"
  if (path ~ /^\[/) return "other"
  if (path ~ /SYSV/) return "X shared memory (the window's image)"
  if (path ~ /libwebkit2gtk/) return "libwebkit2gtk"
  if (path ~ /libjavascriptcoregtk/) return "libjavascriptcoregtk"
  if (path ~ /libLLVM|_dri\.so|libGL|libEGL|libgbm|libglapi|libepoxy|libdrm/) return "GL driver (Mesa, LLVM, libepoxy)"
  if (path ~ /libflite/) return "libflite (speech voices)"
  if (path ~ /libicu/) return "ICU"
  if (path ~ /\/fonts\/|fontconfig/) return "fonts"
  if (path ~ /libgtk-3|libgdk|libcairo|libpango|libharfbuzz|libfreetype|libpixman|libX|libxcb/)
    return "GTK, GDK, cairo, pango, X"
  return "other libraries and the program"
}
function column(file,    name) {
  name = file
  sub(/.*\//, "", name)
  split(name, parts, "-")
  if (parts[2] ~ /^WebKitNetwork/) return 2
  if (parts[2] ~ /^WebKitWeb|^bwrap/) return 3
  return 1
}
/^[0-9a-f]+-[0-9a-f]+ / {
  path = ""
  for (i = 6; i <= NF; i++) path = path (i > 6 ? " " : "") $i
  current = group(path)
  next
}
/^Pss:/ {
  c = column(FILENAME)
  sum[current, c] += $2
  total[current] += $2
  all += $2
}
END {
  printf "%-38s %9s %9s %9s %9s\n", "mapped", "back end", "network", "web", "sum"
  n = 0
  for (g in total) order[++n] = g
  for (i = 1; i <= n; i++)
    for (j = i + 1; j <= n; j++)
      if (total[order[j]] > total[order[i]]) { t = order[i]; order[i] = order[j]; order[j] = t }
  for (i = 1; i <= n; i++) {
    g = order[i]
    printf "%-38s %9.1f %9.1f %9.1f %9.1f\n", g, sum[g, 1] / 1024, sum[g, 2] / 1024,
      sum[g, 3] / 1024, total[g] / 1024
  }
  printf "%-38s %9s %9s %9s %9.1f\n", "all", "", "", "", all / 1024
}
