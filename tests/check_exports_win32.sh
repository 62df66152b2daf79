#!/bin/sh
# The DLL is a PE DLL of the build's architecture (pei-i386 for 32-bit,
# pei-x86-64 for 64-bit) that exports exactly the functions listed, under their
# plain names, and imports nothing but Windows system DLLs.
#   check_exports_win32.sh OBJDUMP DLL EXPORTS_LIST FORMAT
set -eu
objdump=$1
library=$2
expected=$3
format=$4
headers=$("$objdump" -p "$library")
status=0

printf '%s\n' "$headers" | grep -q "file format $format\$" || { echo "$library is no $format file"; status=1; }
# The DLL bit (0x2000) of the file header's characteristics.
characteristics=$(printf '%s\n' "$headers" | awk '$1 == "Characteristics" { print $2; exit }')
[ $(( characteristics & 0x2000 )) -ne 0 ] || { echo "$library is not marked as a DLL ($characteristics)"; status=1; }

# The name table of the export directory: lines "[   N] name" after its heading.
actual=$(printf '%s\n' "$headers" |
    awk '/^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
         table && /^\t\[ *[0-9]+\] / { print $NF; next }
         table { table = 0 }' | sort)
if [ "$actual" != "$(sort "$expected")" ]; then
    echo "exported functions differ from $expected (<: listed, >: exported):"
    sorted=$(mktemp)
    sort "$expected" >"$sorted"
    printf '%s\n' "$actual" | diff "$sorted" - || true
    rm -f "$sorted"
    status=1
fi

imports=$(printf '%s\n' "$headers" | awk '/DLL Name:/ { print $3 }' | sort -u)
for dll in $imports; do
    case $(printf '%s' "$dll" | tr '[:lower:]' '[:upper:]') in
        KERNEL32.DLL | MSVCRT.DLL | SETUPAPI.DLL | ADVAPI32.DLL) ;;
        *) echo "imports $dll, which is no Windows system DLL"; status=1 ;;
    esac
done

[ $status -eq 0 ] && echo "$(printf '%s\n' "$actual" | wc -l) functions exported, as listed; imports: $(echo $imports)"
exit $status
