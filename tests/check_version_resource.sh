#!/bin/sh
# The DLL carries a version resource with the project's version.
#   check_version_resource.sh WINDRES DLL MAJOR.MINOR.PATCH
set -eu
version=$3
resource=$("$1" -i "$2" -O rc)
numbers=$(printf '%s' "$version" | sed 's/\./, /g')
for expected in "FILEVERSION $numbers, 0" "PRODUCTVERSION $numbers, 0" "FILETYPE 0x2" \
                "VALUE \"FileVersion\", \"$version\"" "VALUE \"OriginalFilename\", \"dcaxis.dll\""; do
    if ! printf '%s\n' "$resource" | grep -qF "$expected"; then
        echo "no '$expected' in the version resource:"
        printf '%s\n' "$resource"
        exit 1
    fi
done
echo "version resource $version"
