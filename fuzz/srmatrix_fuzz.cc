// SR matrix files: the grid rebuilt from the file, its ground-level
// polygons and variables, the first and last row of every pollutant and
// listed layer, and the concentrations that a ground-level and an elevated
// source in the first ground-level cell cause.

#include <cstdint>
#include <vector>

#include "cdf/cdf.h"
#include "common.h"
#include "sr/reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovra;
  cdf::MemFile file(std::vector<uint8_t>(data, data + size), "sr.ncf");
  auto r = sr::NewReader(file);
  if (!r.ok()) return 0;
  sr::Reader& reader = **r;
  reader.CacheSize = 4;
  const std::vector<const geom::Polygon*> cells = reader.Geometry();
  (void)reader.Variables({"TotalPop", "WindSpeed", "TotalPM25"});
  const int64_t n = reader.NumGroundCells();
  for (const char* pol : {"pNH4", "pNO3", "pSO4", "SOA", "PrimaryPM25"}) {
    for (int layer = 0; layer < static_cast<int>(reader.Layers().size()); ++layer) {
      (void)reader.Source(pol, layer, 0);
      (void)reader.Source(pol, layer, n - 1);
    }
  }
  if (cells.empty() || cells[0]->empty() || (*cells[0])[0].empty()) return 0;
  geom::Point mid;  // the mean of the first ring's vertices
  for (const geom::Point& p : (*cells[0])[0]) {
    mid.X += p.X / static_cast<double>((*cells[0])[0].size());
    mid.Y += p.Y / static_cast<double>((*cells[0])[0].size());
  }
  EmisRecord ground, stack;
  ground.Geom = stack.Geom = mid;
  ground.PM25 = stack.PM25 = 1;
  ground.SOx = stack.SOx = 2;
  stack.Height = 120;
  stack.Diam = 2;
  stack.Temp = 400;
  stack.Velocity = 10;
  const EmisRecord* records[] = {&ground, &stack};
  (void)reader.Concentrations(records);
  return 0;
}
