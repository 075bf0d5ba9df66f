// pulsefold-sim's run: a whole ring on a virtual LAN, in virtual time, as the script says,
// printed to standard output as it goes and summed up at the end.
#pragma once

#include "sim/sim_script.h"

namespace pulsefold::sim {

// Returns the program's exit status.
int RunScript(const SimScript& script);

}  // namespace pulsefold::sim
