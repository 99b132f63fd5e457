#include "geom/op/op.h"

namespace tovra::op {

Result<std::optional<geom::Geom>> Construct(const geom::Geom*, const geom::Geom*, Op) {
  return Error("op.Construct: not built yet");
}
Result<std::optional<geom::Geom>> Construct(const geom::Geom& s, const geom::Geom& c, Op o) {
  return Construct(&s, &c, o);
}
Result<std::optional<geom::Geom>> Construct(const geom::Geom&, std::span<const geom::Polygon>, Op) {
  return Error("op.Construct: not built yet");
}
Result<geom::MultiLineString> ClipLine(std::span<const geom::LineString>, std::span<const geom::Polygon>) {
  return Error("op.ClipLine: not built yet");
}
Result<double> LineShare(std::span<const geom::LineString>, std::span<const geom::Polygon>) {
  return Error("op.LineShare: not built yet");
}

}  // namespace tovra::op
