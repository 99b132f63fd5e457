// The program emissions: tagged OpenStreetMap features to an emission
// shapefile (see emissions/emissions.h).

#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "base/log.h"
#include "emissions/emissions.h"
#include "tovrautil/interrupt.h"

int main(int argc, char** argv) {
  // SIGINT and SIGTERM remove the temporary output and end the program with
  // 128 + the signal's number; set up before any thread starts.
  tovra::tovrautil::InstallInterruptHandling();
  // A closed pipe on an output is a write error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    return tovra::emissions::Run(args);
  } catch (const std::exception& e) {
    tovra::base::Log(std::string("emissions: ") + e.what());
    tovra::base::FlushLog();
    return 1;
  }
}
