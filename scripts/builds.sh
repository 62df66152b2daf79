# The build configurations, each in one folder and configured one way, so that
# the test command, scripts/test-windows.sh and scripts/package.sh share their
# builds and none is built twice. Sourced, with $root set:
#   configure_build NAME      configures build/NAME (native, sanitizers, tsan,
#                             windows, windows64, fuzz)
#   build_build NAME [TARGET...]
#   build_dir NAME, wine_prefix NAME
# DCAXIS_BUILT=1 (set by scripts/test.sh once it has built them): the builds
# are up to date and the scripts that use them build nothing.

build_dir() { echo "$root/build/$1"; }

# The wine prefix of a Windows build: each has its own, with its own server,
# so that the tests of one never meet the library lock of the other.
wine_prefix() { echo "$root/build/$1/wine/prefix"; }

# The parts each build is tested with are asked for (ON): where one's packages
# are missing, configure fails saying so, rather than leaving the part out and
# its tests with it.
ask_for() {  # part...; onto the caller's args
    local part
    for part in "$@"; do args+=("-DDCAXIS_BUILD_$part=ON"); done
}

configure_build() {
    local name=$1 dir
    dir=$(build_dir "$name")
    local args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
    local linux_parts=(SIM PROFILE TOOLS UI TESTS BENCHMARKS PYTHON PACKAGES EXAMPLES)
    local windows_parts=(PROFILE TOOLS UI TESTS BENCHMARKS PYTHON PACKAGES)
    case $name in
        native) args+=(-DCMAKE_INSTALL_PREFIX=/usr); ask_for "${linux_parts[@]}" ;;
        sanitizers) args=(-DCMAKE_BUILD_TYPE=Debug -DDCAXIS_SANITIZE=ON); ask_for "${linux_parts[@]}" ;;
        tsan) args+=(-DDCAXIS_TSAN=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++); ask_for SIM TESTS ;;
        windows) args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
                        -DDCAXIS_WINEPREFIX="$(wine_prefix windows)" -DDCAXIS_WINDOWS64_BUILD="$(build_dir windows64)")
                 ask_for "${windows_parts[@]}" ;;
        windows64) args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake"
                          -DDCAXIS_WINEPREFIX="$(wine_prefix windows64)")
                   ask_for "${windows_parts[@]}" ;;
        fuzz) args+=(-DDCAXIS_FUZZ=ON -DDCAXIS_BUILD_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
              ask_for SIM PROFILE ;;
        *) echo "builds.sh: no build named $name" >&2; return 2 ;;
    esac
    # Its output (each part on or off, and what an off one misses) is the
    # first thing to read when a build fails: it goes where the build's goes.
    cmake -S "$root" -B "$dir" "${args[@]}"
}

# What each build needs; the rest of a configuration is left unbuilt.
build_targets() {
    case $1 in
        # The label "threads" is what runs there; the other test programs
        # are built too, so that a program left from an earlier build cannot
        # list a case under the same name as the one that has it now.
        tsan) echo dcaxis dcaxis_tests dcaxis_thread_tests test_helper load_helper dcaxis-core dcaxis_core_tests \
                   dcaxis_core_thread_tests core_client ;;
        fuzz) echo firmware_image_fuzz protocol_engine_fuzz record_reply_fuzz service_reply_fuzz presence_reply_fuzz \
                   profile_file_fuzz ;;
    esac
}

build_build() {  # name [jobs]
    local name=$1 jobs=${2:-${DCAXIS_JOBS:-$(nproc)}} targets
    targets=$(build_targets "$name")
    # shellcheck disable=SC2086 # a list of target names
    cmake --build "$(build_dir "$name")" -j "$jobs" ${targets:+--target $targets} >/dev/null
}

configure_and_build() {  # name [jobs]
    [ "${DCAXIS_BUILT:-}" = 1 ] && return 0
    configure_build "$1" && build_build "$@"
}
