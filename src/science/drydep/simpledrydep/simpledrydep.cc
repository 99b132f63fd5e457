#include "science/drydep/simpledrydep/simpledrydep.h"

#include <memory>

namespace tovra::simpledrydep {

CellManipulator DryDeposition(const std::function<Indices()>& indices) {
  auto [sox, nh3, nox, voc, pm25] = indices();
  struct Groups {
    std::vector<int> sox, nh3, nox, voc, pm25;
  };
  auto g = std::make_shared<const Groups>(Groups{sox, nh3, nox, voc, pm25});
  return [g](Cell& c, double dt) {
    if (c.Layer != 0) return;
    const double f = (1 / c.Dz) * dt;
    double* cf = c.Cf.data();
    const double* ci = c.Ci.data();
    auto dep = [&](const std::vector<int>& group, double v) {
      for (int i : group) cf[i] -= v * f * ci[i];
    };
    dep(g->sox, c.SO2DryDep);
    dep(g->nh3, c.NH3DryDep);
    dep(g->nox, c.NOxDryDep);
    dep(g->voc, c.VOCDryDep);
    dep(g->pm25, c.ParticleDryDep);
  };
}

}  // namespace tovra::simpledrydep
