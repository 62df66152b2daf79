// Compiled, not run: the C++ header stands alone in C++14 and later.
#include "dcaxis_core.hpp"

int main() {
    dcaxis::controller axis;
    std::vector<int32_t> status;
    const dcaxis::result read = axis.read(DCAXIS_GROUP_STATUS, status);
    return read ? 0 : static_cast<int>(read.value());
}
