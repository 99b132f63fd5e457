// Projection definitions ("+proj=" strings, WKT, names) as a .prj file or
// GridProj gives them: parsed, then transforms to and from longitude and
// latitude made and applied to a few points.

#include <cstdint>
#include <string_view>

#include "common.h"
#include "geom/proj/proj.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovra;
  auto sr = proj::Parse(fuzz::AsText(data, size));
  if (!sr.ok()) return 0;
  (void)(*sr)->Equal(**sr, 0);
  static const std::shared_ptr<const proj::SR> wgs84 = *proj::Parse("EPSG:4326");
  auto to = proj::NewTransform(*sr, wgs84);
  auto from = proj::NewTransform(wgs84, *sr);
  const double points[][2] = {{0, 0}, {-97, 40}, {14.4, 50.1}, {179.9, -89.9}, {-180, 90}};
  for (const auto& p : points) {
    if (from.ok()) {
      auto q = (*from)(p[0], p[1]);
      if (q.ok() && to.ok()) (void)(*to)(q->X, q->Y);
    }
    if (to.ok()) (void)(*to)(p[0] * 1e4, p[1] * 1e4);
  }
  return 0;
}
