#pragma once
// The unit of work of an SR build and its reply: the emission sources of one
// model run, and the ground-level concentrations it gives at every receptor
// cell. Master and workers exchange it in a bounded binary encoding.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/grid/emissions.h"

namespace tovra {

struct IOData {
  // The sources of the run (the master sends one point source).
  std::vector<EmisRecord> Emis;
  // Output name -> one value per receptor cell, in the order of the worker's
  // receptor polygons; empty in a request.
  std::map<std::string, std::vector<double>> Output;
  // The source cell's position in the sorted list of all cells, and its
  // layer.
  int Row = 0;
  int Layer = 0;
};

// The encoding of a record: every field, the emission records' geometries
// included, after the given prefix bytes, in one buffer sized up front.
std::string EncodeIOData(const IOData& d, std::string_view prefix = {});
// The same, appended to out (whose capacity is reused).
void AppendIOData(const IOData& d, std::string& out);

// Decodes EncodeIOData's bytes. Every length is checked against the bytes
// left before anything is allocated; truncated, oversized or trailing input
// is an error.
Result<IOData> DecodeIOData(std::string_view bytes);

}  // namespace tovra
