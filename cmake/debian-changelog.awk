# SPDX-License-Identifier: MIT
# Writes the Debian changelog of the packages from CHANGELOG.md:
#   awk -v version=V -v revision=R -v maintainer='Name <address>' -v today=YYYY-MM-DD \
#       -f debian-changelog.awk CHANGELOG.md
# One entry per release up to V, newest first; if V has no section of its own
# yet, the Unreleased section is its entry, dated today. Bullets are wrapped to
# the 80 columns Debian's tools show.
function flush_item(  text, line, word, n, i, words, indent) {
  if (item == "") return
  n = split(item, words, " ")
  indent = item_is_bullet ? "    - " : "  * "
  line = indent
  for (i = 1; i <= n; i++) {
    word = words[i]
    if (length(line) + length(word) + 1 > 78 && line != indent) {
      out = out line "\n"
      line = item_is_bullet ? "      " : "    "
    }
    line = line (line ~ / $/ ? "" : " ") word
  }
  out = out line "\n"
  item = ""
}
# Day of the week by Zeller's rule, for the date line Debian's format wants.
function rfc2822(date,  y, m, d, k, j, h, days, months) {
  split(date, p, "-")
  y = p[1] + 0; m = p[2] + 0; d = p[3] + 0
  split("Sat Sun Mon Tue Wed Thu Fri", days, " ")
  split("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", months, " ")
  mm = m; yy = y
  if (mm < 3) { mm += 12; yy -= 1 }
  k = yy % 100; j = int(yy / 100)
  h = (d + int(13 * (mm + 1) / 5) + k + int(k / 4) + int(j / 4) + 5 * j) % 7
  return days[h + 1] ", " sprintf("%02d", d) " " months[m] " " y " 00:00:00 +0000"
}
function flush_entry() {
  flush_item()
  if (entry_version == "") return
  if (entry_version == "unreleased") {
    unreleased_out = out
  } else if (out != "") {
    sub(/\n+$/, "\n", out)
    entries = entries "davevar (" entry_version "-" revision ") unstable; urgency=medium\n\n" out "\n -- " \
      maintainer "  " rfc2822(entry_date) "\n\n"
  }
  out = ""
  entry_version = ""
}
# Orders two dotted versions numerically: -1, 0 or 1.
function compare(a, b,  pa, pb, i, n) {
  split(a, pa, "."); split(b, pb, ".")
  for (i = 1; i <= 3; i++) {
    if (pa[i] + 0 < pb[i] + 0) return -1
    if (pa[i] + 0 > pb[i] + 0) return 1
  }
  return 0
}
BEGIN { entry_version = ""; unreleased_out = ""; out = ""; item = ""; seen_own = 0 }
/^## \[/ {
  flush_entry()
  name = $0
  sub(/^## \[/, "", name); sub(/\].*/, "", name)
  if (name == "Unreleased") { entry_version = "unreleased"; next }
  date = $0
  sub(/^.*\] - /, "", date)
  if (compare(name, version) > 0) next
  if (name == version) seen_own = 1
  entry_version = name
  entry_date = date
  next
}
entry_version == "" { next }
/^### / {
  flush_item()
  heading = $0
  sub(/^### /, "", heading)
  out = out "  * " heading ":\n"
  next
}
/^- / { flush_item(); item = substr($0, 3); item_is_bullet = 1; next }
/^[[:space:]]*$/ { flush_item(); next }
{
  line = $0
  sub(/^[[:space:]]+/, "", line)
  if (item == "") { item = line; item_is_bullet = 0 } else item = item " " line
}
END {
  flush_entry()
  if (!seen_own && unreleased_out != "") {
    sub(/\n+$/, "\n", unreleased_out)
    entries = "davevar (" version "-" revision ") unstable; urgency=medium\n\n" unreleased_out "\n -- " \
      maintainer "  " rfc2822(today) "\n\n" entries
  }
  sub(/\n+$/, "\n", entries)
  printf "%s", entries
}
