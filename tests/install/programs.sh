#!/bin/sh
# Every program the build, the tests, the package, the benchmarks and the demo call must come
# from a package that scripts/install-deps installs (named there, pulled in by one named there,
# or essential to every Debian system): on a fresh machine those two commands are all there is.
# Usage: programs.sh SOURCE_DIR
set -eu
src=$1
deps="$src/scripts/install-deps"

# Called by name from the Makefile, CMake, the test scripts and suites, bench/ and scripts/.
programs="cmake make cc c++ pkg-config cpack dpkg-deb dpkg-shlibdeps file clang clang++
sh cat cp grep mkdir rm chmod sha256sum unshare ip openssl lpc21isp imx_uart
lighttpd nginx wrk curl setpriv ldd awk"
# And whatever CMake looks for with find_program.
found=$(grep -rhoE 'find_program\([A-Z_]+ [A-Za-z0-9_.+-]+' "$src/CMakeLists.txt" "$src/cmake" "$src/tests" \
    "$src/server" "$src/bench" 2>/dev/null | awk '{print $2}' || true)
programs="$programs $found"

named=$(sed -n '/^PACKAGES="/,/^"/p' "$deps" | grep -vE '^(PACKAGES=)?"$' | tr '\n' ' ')
[ -n "$named" ] || { echo "no package list found in $deps"; exit 1; }

# The packages the named ones bring, following Depends and Pre-Depends (every alternative),
# over the installed packages' records read once.
closure=$(dpkg-query -W -f='${Package}\t${Depends}, ${Pre-Depends}\n' | awk -F '\t' -v named="$named" '
    { gsub(/\([^)]*\)|:any/, "", $2); n = split($2, parts, /[,|]/); deps[$1] = "";
      for (i = 1; i <= n; i++) { d = parts[i]; gsub(/ /, "", d); if (d != "") deps[$1] = deps[$1] " " d } }
    END { n = split(named, queue, " "); for (i = 1; i <= n; i++) {
              p = queue[i]; if (p in seen) continue; seen[p] = 1
              m = split(deps[p], more, " "); for (j = 1; j <= m; j++) queue[++n] = more[j] }
          for (p in seen) printf " %s", p; print " " }')
owner() {
    for path in "$1" "$(readlink -f "$1")"; do
        for candidate in "$path" "/usr$path" "${path#/usr}"; do
            pkg=$(dpkg -S "$candidate" 2>/dev/null | grep -v '^diversion ' | head -n 1 | cut -d: -f1) || true
            [ -n "$pkg" ] && { echo "$pkg"; return 0; }
        done
    done
    return 1
}

failed=0
for program in $programs; do
    path=$(command -v "$program" 2>/dev/null) || {
        echo "$program: not installed, and install-deps does not name a package that provides it"
        failed=1
        continue
    }
    pkg=$(owner "$path") || { echo "$program ($path): no Debian package provides it"; failed=1; continue; }
    case "$closure" in *" $pkg "*) continue ;; esac
    [ "$(dpkg-query -W -f='${Essential}' "$pkg" 2>/dev/null)" = "yes" ] && continue
    echo "$program ($path) comes from $pkg, which scripts/install-deps does not install"
    failed=1
done
exit $failed
