#include "science/wetdep/emepwetdep/emepwetdep.h"

#include <memory>

namespace tovra::emepwetdep {

CellManipulator WetDeposition(const std::function<Indices()>& indices) {
  auto [so2, other, pm25] = indices();
  struct Groups {
    std::vector<int> so2, other, pm25;
  };
  auto g = std::make_shared<const Groups>(Groups{so2, other, pm25});
  return [g](Cell& c, double dt) {
    double* cf = c.Cf.data();
    const double* ci = c.Ci.data();
    auto dep = [&](const std::vector<int>& group, double k) {
      for (int i : group) cf[i] -= k * dt * ci[i];
    };
    dep(g->so2, c.SO2WetDep);
    dep(g->other, c.OtherGasWetDep);
    dep(g->pm25, c.ParticleWetDep);
  };
}

}  // namespace tovra::emepwetdep
