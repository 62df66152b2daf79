#!/usr/bin/env bash
# The tree as a machine with nothing but CMake and a C++ compiler sees it. In
# a mount namespace of its own, the files of every other package the build
# can use are hidden (CLI11, nlohmann-json, cpp-httplib, GoogleTest, Google
# Benchmark, Python, dpkg-dev, Node.js, chromium, help2man, the panel's npm
# packages); then
#   - a plain `cmake -S . -B DIR` succeeds and says of each part that it is
#     off and what it misses, and `cmake --build DIR` makes the two libraries
#     and nothing else;
#   - each part asked for with -DDCAXIS_BUILD_<PART>=ON fails configure,
#     naming what it misses.
# And in another, with the panel's npm packages alone hidden, the tool is
# built without its panel, and its `ui` says what the build lacked; and
# -DDCAXIS_LIBRARY_ONLY=ON turns every part off.
#   check_library_only.sh SOURCE BUILD_DIR   (BUILD_DIR/bare, BUILD_DIR/no-panel)
# Exit 77 where no mount namespace can be made (nothing could be hidden).
set -euo pipefail
source=$(cd "$1" && pwd)
build=$2

if [ -z "${DCAXIS_HIDDEN_STAGE:-}" ]; then
    if [ "$(id -u)" -eq 0 ]; then
        namespace=(unshare --mount --propagation private)
    else
        namespace=(unshare --user --map-root-user --mount --propagation private)
    fi
    if ! "${namespace[@]}" true 2>/dev/null; then
        echo "check_library_only.sh: skipped: no mount namespace here to hide the packages in"
        exit 77
    fi
    status=0
    for stage in bare no-panel; do
        "${namespace[@]}" env DCAXIS_HIDDEN_STAGE=$stage "$0" "$@" || status=1
    done
    exit $status
fi
stage=$DCAXIS_HIDDEN_STAGE

# ---- hiding -------------------------------------------------------------------------
# The system's programs only (no interpreter or tool of the user's own).
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
multiarch=$(cc -print-multiarch)
if [ "$stage" = bare ]; then
    hidden=(
        /usr/include/CLI /usr/share/cmake/CLI11 "/usr/lib/$multiarch/cmake/CLI11"        # libcli11-dev
        /usr/include/nlohmann /usr/share/cmake/nlohmann_json                            # nlohmann-json3-dev
        /usr/include/toml++ "/usr/lib/$multiarch/cmake/tomlplusplus"                   # libtomlplusplus-dev
        /usr/include/httplib.h                                                          # libcpp-httplib-dev
        /usr/include/gtest /usr/include/gmock "/usr/lib/$multiarch/cmake/GTest" /usr/src/googletest
        /usr/include/benchmark "/usr/lib/$multiarch/cmake/benchmark"                    # libbenchmark-dev
        /usr/bin/python3 /usr/bin/dpkg-shlibdeps /usr/bin/node /usr/bin/chromium /usr/bin/help2man
        "$source/cli/ui/node_modules"                                                   # npm ci
    )
else
    hidden=("$source/cli/ui/node_modules")
fi
stash=$(mktemp -d)
trap 'umount -l "$stash" && rmdir "$stash"' EXIT
mount -t tmpfs dcaxis-stash "$stash"

# A folder is covered by an empty one. A file cannot be, so its folder is
# rebuilt without it: an empty folder over it, every other entry bound back
# from the original (seen through a bind mount in the stash). The rebuilt
# folder may be /usr/bin itself, so the commands run from the stash's copy.
without_files() {  # folder, names to leave out...
    local folder=$1 original entry name
    shift
    original=$stash/original$(echo "$folder" | tr / _)
    mkdir "$original"
    mount --bind "$folder" "$original"
    local PATH="$original:$PATH"
    mount -t tmpfs -o mode=755 dcaxis-hidden "$folder"
    for entry in "$original"/* "$original"/.[!.]*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        name=${entry##*/}
        case " $* " in *" $name "*) continue ;; esac
        if [ -L "$entry" ]; then
            ln -s "$(readlink "$entry")" "$folder/$name"
        elif [ -d "$entry" ]; then
            mkdir "$folder/$name"
            mount --rbind "$entry" "$folder/$name"
        else
            : >"$folder/$name"
            mount --bind "$entry" "$folder/$name"
        fi
    done
}
# The files first: a folder rebuilt binds back its original entries, not
# what covers them.
declare -A files_in
for path in "${hidden[@]}"; do
    if [ -f "$path" ] || [ -L "$path" ]; then
        files_in[${path%/*}]+=" ${path##*/}"
    fi
done
for folder in "${!files_in[@]}"; do
    # shellcheck disable=SC2086 # a list of names
    without_files "$folder" ${files_in[$folder]}
done
for path in "${hidden[@]}"; do
    if [ -d "$path" ] && [ ! -L "$path" ]; then
        mount -t tmpfs -o mode=755 dcaxis-hidden "$path"
    fi
done

status=0
fail() { echo "FAILED ($stage): $*"; status=1; }

check_bare() {
    local dir=$build/bare log header program part option line made version wanted missing output
    # Hidden from the compiler and the shell too, not only from CMake's searches.
    for header in CLI/CLI.hpp nlohmann/json.hpp toml++/toml.h httplib.h gtest/gtest.h benchmark/benchmark.h; do
        if echo "#include <$header>" | c++ -fsyntax-only -x c++ - 2>/dev/null; then
            fail "<$header> is still there"
        fi
    done
    for program in python3 dpkg-shlibdeps node chromium; do
        if command -v "$program" >/dev/null; then fail "$program is still there"; fi
    done
    [ ! -e "$source/cli/ui/node_modules/uplot" ] || fail "cli/ui/node_modules is still there"
    [ $status -eq 0 ] || return

    # Each part, and what its line must name.
    local cli11="CLI11 (Debian package libcli11-dev)" json="nlohmann-json (Debian package nlohmann-json3-dev)"
    local toml="toml++ (Debian package libtomlplusplus-dev)"
    local parts=(
        "DCAXIS_BUILD_SIM|$cli11, $json"
        "DCAXIS_BUILD_PROFILE|$toml"
        "DCAXIS_BUILD_TOOLS|$cli11, $json, the axis profile library libdcaxis-profile (DCAXIS_BUILD_PROFILE)"
        "DCAXIS_BUILD_UI|the command-line tool dcaxis (DCAXIS_BUILD_TOOLS), cpp-httplib (Debian package libcpp-httplib-dev), uPlot (run scripts/setup.sh: npm ci in cli/ui)"
        "DCAXIS_BUILD_TESTS|GoogleTest (Debian package libgtest-dev), the virtual controller dcaxis-sim (DCAXIS_BUILD_SIM)"
        "DCAXIS_BUILD_BENCHMARKS|Google Benchmark (Debian package libbenchmark-dev), the virtual controller dcaxis-sim (DCAXIS_BUILD_SIM)"
        "DCAXIS_BUILD_PYTHON|Python 3 (Debian package python3)"
        "DCAXIS_BUILD_PACKAGES|dpkg-shlibdeps (Debian package dpkg-dev), the command-line tool dcaxis (DCAXIS_BUILD_TOOLS)"
        "DCAXIS_BUILD_EXAMPLES|the virtual controller dcaxis-sim is not built"
    )
    rm -rf "$dir"
    mkdir -p "$dir"
    log=$dir/configure.log
    if ! cmake -S "$source" -B "$dir" >"$log" 2>&1; then
        fail "the plain configure failed:"
        cat "$log"
        return
    fi
    for part in "${parts[@]}"; do
        option=${part%%|*}
        line=$(grep -F -- "-- $option: " "$log") || { fail "configure said nothing of $option"; continue; }
        case $line in
            *": off"*"${part#*|}"*) ;;
            *) fail "$option: wanted off, naming \"${part#*|}\"; configure said: $line" ;;
        esac
    done

    if ! cmake --build "$dir" -j "$(nproc)" >"$dir/build.log" 2>&1; then
        fail "the plain build failed:"
        cat "$dir/build.log"
        return
    fi
    # What the build made: every program and library outside CMake's own folders.
    made=$(cd "$dir" && find . -path '*/CMakeFiles' -prune -o -type f \( -perm -u+x -o -name '*.so*' -o -name '*.a' \) \
        -print | sed 's|^\./||' | sort | tr '\n' ' ')
    version=$("$source/tests/packaging/version.sh" "$source")
    wanted="libdcaxis-core.so.$version libdcaxis.so.$version "
    [ "$made" = "$wanted" ] || fail "the plain build made: $made; wanted: $wanted"

    # Each part asked for, the others left to AUTO.
    local every_part_auto=()
    for part in "${parts[@]}"; do
        every_part_auto+=("-D${part%%|*}=AUTO")
    done
    for part in "${parts[@]}"; do
        option=${part%%|*}
        missing=${part#*|}
        [ "$option" = DCAXIS_BUILD_EXAMPLES ] && continue  # needs nothing: asked for, it is built
        if output=$(cmake -S "$source" -B "$dir" "${every_part_auto[@]}" "-D$option=ON" 2>&1); then
            fail "-D$option=ON configured, with what it needs hidden"
        elif [[ $(echo "$output" | tr -s ' \n' ' ') != *"$option is ON ("*"), but what it needs is missing: $missing"* ]]; then
            fail "-D$option=ON: configure failed without naming \"$missing\":"
            echo "$output" | grep -A3 "CMake Error" || echo "$output" | tail -5
        fi
    done
}

# The tool without its panel: the tool's CMakeLists links the stand-in, whose
# "ui" says what the build lacked and fails.
check_no_panel() {
    local dir=$build/no-panel log output code=0
    local uplot="uPlot (run scripts/setup.sh: npm ci in cli/ui)"
    [ ! -e "$source/cli/ui/node_modules/uplot" ] || { fail "cli/ui/node_modules is still there"; return; }
    rm -rf "$dir"
    mkdir -p "$dir"
    log=$dir/configure.log
    if ! cmake -S "$source" -B "$dir" -DDCAXIS_BUILD_TESTS=OFF -DDCAXIS_BUILD_PACKAGES=OFF >"$log" 2>&1 ||
       ! cmake --build "$dir" -j "$(nproc)" --target dcaxis-cli >"$dir/build.log" 2>&1; then
        fail "the tool without its panel did not build:"
        cat "$log" "$dir/build.log"
        return
    fi
    grep -qF -- "-- DCAXIS_BUILD_UI: the tool's browser panel (dcaxis ui): off, missing: $uplot" "$log" ||
        fail "configure did not say the panel misses uPlot: $(grep -F DCAXIS_BUILD_UI "$log")"
    output=$(timeout 20 "$dir/cli/dcaxis" ui --no-browser --port 0 2>&1) || code=$?
    [ $code -eq 2 ] || fail "dcaxis ui without a panel: exit $code, wanted 2"
    [ "$output" = "dcaxis ui: this build has no browser panel: it was built without $uplot" ] ||
        fail "dcaxis ui without a panel said: $output"
}

# DCAXIS_LIBRARY_ONLY, where every part's packages are there but the panel's:
# each part off, saying why.
check_library_only_option() {
    local dir=$build/library-only-option log lines
    rm -rf "$dir"
    mkdir -p "$dir"
    log=$dir/configure.log
    if ! cmake -S "$source" -B "$dir" -DDCAXIS_LIBRARY_ONLY=ON >"$log" 2>&1; then
        fail "-DDCAXIS_LIBRARY_ONLY=ON failed:"
        cat "$log"
        return
    fi
    lines=$(grep -c -- '^-- DCAXIS_BUILD_[A-Z]*: .*: off (DCAXIS_LIBRARY_ONLY=ON)$' "$log" || true)
    if [ "$lines" -ne "$(grep -c -- '^-- DCAXIS_BUILD_' "$log")" ] || [ "$lines" -lt 8 ]; then
        fail "-DDCAXIS_LIBRARY_ONLY=ON left parts on: $(grep -- '^-- DCAXIS_BUILD_' "$log" | grep -v LIBRARY_ONLY)"
    fi
}

if [ "$stage" = bare ]; then
    check_bare
    [ $status -eq 0 ] && echo "the libraries alone: configured, built, and every part says what it misses"
else
    check_no_panel
    check_library_only_option
    [ $status -eq 0 ] && echo "the tool without its panel: built, and its ui says what it lacks; DCAXIS_LIBRARY_ONLY turns every part off"
fi
exit $status
