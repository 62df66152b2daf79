// The control language's usage, one line per verb, for dcaxis-sim --help.
// The language itself is virtual_controller::control().
#pragma once

#include <string>

namespace dcaxis::sim {

std::string control_language_usage();

}  // namespace dcaxis::sim
