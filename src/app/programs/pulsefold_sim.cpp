// pulsefold-sim: a whole ring on a virtual LAN, in virtual time, for choosing the settings of
// a ring before it is deployed. It sends nothing on any real network.
#include <iostream>
#include <string>
#include <vector>

#include "app/version.h"
#include "sim/sim_run.h"
#include "sim/sim_script.h"

using namespace pulsefold::sim;

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // As pulsefold and pulsefold-node: --help and --version first, before anything else.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") break;
    if (arg == "--version" || arg == "-v") {
      std::cout << "pulsefold-sim " << pulsefold::kVersion << "\n";
      return 0;
    }
  }
  SimScript script;
  try {
    script = ParseSimArgs(args);
  } catch (const UsageError& e) {
    std::cerr << "pulsefold-sim: " << e.what() << "\n\n" << SimUsage();
    return 2;
  }
  if (script.help) {
    std::cout << SimUsage();
    return 0;
  }
  return RunScript(script);
}
