// The process's handles, counted in the system's handle table.
// GetProcessHandleCount would be the plain way, but wine reports 0 handles
// for every process; the table of all handles is complete under wine and on
// Windows alike.
#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/support/open_handles.h"

namespace dcaxis::test {
namespace {

constexpr ULONG system_handle_information = 16;
constexpr NTSTATUS status_info_length_mismatch = static_cast<NTSTATUS>(0xC0000004L);

struct handle_entry {
    ULONG process_id;
    UCHAR object_type;
    UCHAR flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK granted_access;
};

struct handle_table {
    ULONG count;
    handle_entry entries[1];
};

}  // namespace

std::size_t open_handle_count() {
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        ULONG needed = 0;
        const NTSTATUS status =
            ::NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(system_handle_information), buffer.data(),
                                       static_cast<ULONG>(buffer.size()), &needed);
        if (status == status_info_length_mismatch) {
            buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed));
            continue;
        }
        if (status != 0) {
            ADD_FAILURE() << "cannot read the system's handle table: status " << std::hex << status;
            return 0;
        }
        break;
    }
    const auto* table = reinterpret_cast<const handle_table*>(buffer.data());
    const DWORD me = ::GetCurrentProcessId();
    std::size_t count = 0;
    for (ULONG i = 0; i < table->count; ++i)
        if (table->entries[i].process_id == me) ++count;
    return count;
}

}  // namespace dcaxis::test
