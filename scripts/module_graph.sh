#!/usr/bin/env bash
# Prints the module graph as the src/**/module.cmake files declare it: each module with the
# modules it names (PUBLIC ones, then after "|" the PRIVATE ones), bottom layer first. A
# module's layer is one above the highest of the modules it uses; libraries are left out.
#
#   scripts/module_graph.sh                   prints the graph
#   scripts/module_graph.sh --check FILE      fails when FILE's printed graph differs
#   scripts/module_graph.sh --write FILE      puts the graph into FILE
#
# In FILE the graph is the text between the lines "<!-- module graph -->" and
# "<!-- end of module graph -->" (its code fence included).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
begin='<!-- module graph -->'
end='<!-- end of module graph -->'

graph() {
  local files
  files=$(cd "$root" && find src -name module.cmake | LC_ALL=C sort)
  [ -n "$files" ] || { echo "module_graph: no src/**/module.cmake found" >&2; return 1; }
  # shellcheck disable=SC2086
  (cd "$root" && LC_ALL=C awk '
    # Collects the words of each velmorin_module(...) call, comments dropped.
    function take(line,    i, n, w) {
      sub(/#.*/, "", line)
      if (index(line, ")")) { sub(/\).*/, "", line); open = 0 }
      n = split(line, w, /[ \t]+/)
      for (i = 1; i <= n; i++) {
        if (w[i] == "") continue
        if (name == "") { name = w[i]; order[++count] = name; pub[name] = ""; priv[name] = ""; continue }
        if (w[i] == "PUBLIC" || w[i] == "PRIVATE") { kind = w[i]; continue }
        if (kind == "PUBLIC") pub[name] = pub[name] " " w[i]; else priv[name] = priv[name] " " w[i]
      }
    }
    open { take($0); next }
    /^[ \t]*velmorin_module\(/ {
      line = $0; sub(/^[ \t]*velmorin_module\(/, "", line)
      name = ""; kind = ""; open = 1; take(line)
    }
    function modules(list,    n, w, i, out) {
      n = split(list, w, " "); out = ""
      for (i = 1; i <= n; i++) if (w[i] in pub) out = out " " w[i]
      return substr(out, 2)
    }
    function layer(m,    n, w, i, l, best) {
      if (m in lvl) return lvl[m]
      if (m in visiting) { print "module_graph: a cycle through " m > "/dev/stderr"; exit 1 }
      visiting[m] = 1; best = 0
      n = split(pub[m] " " priv[m], w, " ")
      for (i = 1; i <= n; i++) if (w[i] in pub) { l = layer(w[i]) + 1; if (l > best) best = l }
      delete visiting[m]
      lvl[m] = best; if (best > top) top = best
      return best
    }
    END {
      top = 0
      for (i = 1; i <= count; i++) layer(order[i])
      for (l = 0; l <= top; l++) {
        # Names in byte order within a layer.
        k = 0
        for (i = 1; i <= count; i++) if (lvl[order[i]] == l) row[++k] = order[i]
        for (a = 2; a <= k; a++) { v = row[a]; for (b = a - 1; b >= 1 && row[b] > v; b--) row[b + 1] = row[b]; row[b + 1] = v }
        for (a = 1; a <= k; a++) {
          m = row[a]; u = modules(pub[m]); p = modules(priv[m])
          line = sprintf("%d  %-17s %s", l, m, u)
          if (p != "") line = line (u != "" ? " | " : "| ") p
          sub(/ +$/, "", line)
          print line
        }
      }
    }' $files)
}

# The graph as FILE holds it, fences and markers left out.
printed() {
  awk -v b="$begin" -v e="$end" '
    $0 == e { inside = 0 } inside && !/^```/ { print } $0 == b { inside = 1; seen = 1 }
    END { if (!seen) exit 2 }' "$1"
}

case "${1:-}" in
  "") graph ;;
  --check)
    file=${2:?"usage: module_graph.sh --check FILE"}
    now=$(graph)
    if ! held=$(printed "$file"); then
      echo "module_graph: $file has no \"$begin\" section" >&2; exit 1
    fi
    if [ "$now" != "$held" ]; then
      echo "module_graph: the module graph in $file is out of date; the declarations now give:" >&2
      diff <(echo "$held") <(echo "$now") >&2 || true
      echo "module_graph: run scripts/module_graph.sh --write $file" >&2
      exit 1
    fi
    ;;
  --write)
    file=${2:?"usage: module_graph.sh --write FILE"}
    now=$(graph)
    printed "$file" >/dev/null || { echo "module_graph: $file has no \"$begin\" section" >&2; exit 1; }
    tmp=$(mktemp "$file.XXXXXX")
    awk -v b="$begin" -v e="$end" -v g="$now" '
      $0 == b { print; print "```"; print g; print "```"; skip = 1; next }
      $0 == e { skip = 0 } !skip { print }' "$file" >"$tmp"
    chmod --reference="$file" "$tmp"
    mv "$tmp" "$file"
    ;;
  *) echo "usage: module_graph.sh [--check FILE | --write FILE]" >&2; exit 2 ;;
esac
