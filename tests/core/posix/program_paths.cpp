/*
 * Tells the tests which core client program to start, from DCAXIS_CORE_CLIENT.
 */
#include "tests/core/core_fixture.h"

namespace dcaxis::test {

std::string core_client_program() { return DCAXIS_CORE_CLIENT; }

}  // namespace dcaxis::test
