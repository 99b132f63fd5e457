#pragma once
// The SR matrix benchmarks of sr_bench (build_bench.cc).

#include "common/ratio.h"

namespace tovra::bench {

// Prints the build ratios (local / N workers) and removes the inputs.
void ReportSRBuild(const TimeReporter& reporter);

}  // namespace tovra::bench
