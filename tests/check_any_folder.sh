#!/usr/bin/env bash
# The tests run from any folder: a client of the library compiled in a new
# folder under /tmp (and under the user's runtime folder where there is one),
# run from there through the test launcher against a virtual controller, as
# every test of a build in such a folder is. A launcher that hid the folder
# would leave the program not found.
#   check_any_folder.sh LAUNCHER SIMULATOR COMPILER [COMPILER ARGUMENTS...]
set -euo pipefail
launcher=$1 simulator=$2 compiler=$3
shift 3
parents=(/tmp)
runtime=/run/user/$(id -u)
if [ -d "$runtime" ] && [ -w "$runtime" ]; then parents+=("$runtime"); fi
folders=()
coproc SIM { exec "$simulator" --background; }
trap 'kill "$SIM_PID" 2>/dev/null || true; rm -rf "${folders[@]}"' EXIT
read -r _ _ port <&"${SIM[0]}"
for parent in "${parents[@]}"; do
    folder=$(mktemp -d "$parent/dcaxis-any-folder.XXXXXX")
    folders+=("$folder")
    cat >"$folder/client.c" <<'C'
#include <stdio.h>

#include "dcaxis.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int32_t device = open_raw_device(argv[1]);
    if (device == DCAXIS_NO_DEVICE) return 3;
    status_t status;
    const int32_t result = get_status(device, &status);
    close_device(device);
    printf("status %d\n", (int)result);
    return result == DCAXIS_OK ? 0 : 1;
}
C
    "$compiler" "$folder/client.c" -o "$folder/client" "$@"
    out=$(cd "$folder" && "$launcher" "$folder/client" "$port") || { echo "from $folder: exit $?: $out" >&2; exit 1; }
    [ "$out" = "status 0" ] || { echo "from $folder: $out" >&2; exit 1; }
    echo "from $folder: $out"
done
