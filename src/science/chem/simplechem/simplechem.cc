#include "science/chem/simplechem/simplechem.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace tovra::simplechem {

namespace {

struct SpeciesRow {
  std::string_view name;
  double outputFactor;
};

constexpr std::array<SpeciesRow, 9> kSpecies = {{
    {"VOC", 1},
    {"SOA", 1},
    {"PrimaryPM25", 1},
    {"NH3", 1.215886682801802},
    {"pNH4", 1.2878486724210556},
    {"SOx", 0.500519789461854},
    {"pSO4", 0.3337958760482682},
    {"NOx", 3.284535258126468},
    {"pNO3", 4.426810740574154},
}};

// Emission name → species position and emission factor.
struct EmisConv {
  std::string_view name;
  int position;
  double factor;
};
constexpr std::array<EmisConv, 5> kEmisConv = {{
    {"VOC", 0, 1},
    {"NOx", 7, 0.3044570757844171},
    {"NH3", 3, 0.8224450634623877},
    {"SOx", 5, 1.9979230013565983},
    {"PM2_5", 2, 1},
}};

// Output names of the emission flux → species position.
constexpr std::array<std::pair<std::string_view, int>, 5> kEmisLabels = {{
    {"VOCEmissions", 0},
    {"NOxEmissions", 7},
    {"NH3Emissions", 3},
    {"SOxEmissions", 5},
    {"PM25Emissions", 2},
}};

// Output names of concentrations → positions and conversion factors.
struct PolLabel {
  std::string_view name;
  std::vector<int> positions;
  std::vector<double> factors;
};

const std::vector<PolLabel>& polLabels() {
  static const std::vector<PolLabel>* const table = [] {
    auto* t = new std::vector<PolLabel>;
    for (int i = 0; i < static_cast<int>(kSpecies.size()); ++i) {
      t->push_back({kSpecies[i].name, {i}, {kSpecies[i].outputFactor}});
    }
    t->push_back({"TotalPM25",
                  {2, 1, 4, 6, 8},
                  {1, 1, 1.2878486724210556, 0.3337958760482682, 4.426810740574154}});
    return t;
  }();
  return *table;
}

const int* emisLabel(std::string_view name) {
  for (const auto& [label, pos] : kEmisLabels) {
    if (label == name) return &pos;
  }
  return nullptr;
}

const PolLabel* polLabel(std::string_view name) {
  for (const PolLabel& p : polLabels()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

Error invalidName(std::string_view name) {
  std::vector<std::string> names;
  for (const SpeciesRow& s : kSpecies) names.emplace_back(s.name);
  return Error("simplechem: invalid variable name " + std::string(name) + "; valid names are " +
               base::FormatList(names));
}

void chemistry(Cell& c, double dt) {
  double* cf = c.Cf.data();
  // Sulfur oxidation, explicit.
  const double x = c.SO2oxidation * cf[5] * dt;
  cf[6] += x;
  cf[5] -= x;
  // Ammonia / ammonium.
  double t = cf[3] + cf[4];
  cf[4] = c.NHPartitioning * t;
  cf[3] = (1 - c.NHPartitioning) * t;
  // Nitrogen oxides / nitrate.
  t = cf[7] + cf[8];
  cf[8] = c.NOPartitioning * t;
  cf[7] = (1 - c.NOPartitioning) * t;
  // Organics.
  t = cf[0] + cf[1];
  cf[1] = c.AOrgPartitioning * t;
  cf[0] = (1 - c.AOrgPartitioning) * t;
}

}  // namespace

simpledrydep::Indices simpleDryDepIndices() {
  return {simpledrydep::SOx{5}, simpledrydep::NH3{3}, simpledrydep::NOx{7}, simpledrydep::VOC{0},
          simpledrydep::PM25{1, 2, 4, 6, 8}};
}

emepwetdep::Indices emepWetDepIndices() {
  return {emepwetdep::SO2{5}, emepwetdep::OtherGas{3, 7, 0}, emepwetdep::PM25{1, 2, 4, 6, 8}};
}

Status Mechanism::AddEmisFlux(Cell& c, std::string_view name, double rate) const {
  const EmisConv* conv = nullptr;
  for (const EmisConv& e : kEmisConv) {
    if (e.name == name) conv = &e;
  }
  if (conv == nullptr) {
    return Error("simplechem: '" + std::string(name) +
                 "' is not a valid emissions species; valid options are VOC, NOx, NH3, SOx, and "
                 "PM2_5");
  }
  if (c.EmisFlux.empty()) c.EmisFlux.assign(9, 0.0);
  c.EmisFlux[conv->position] += conv->factor * rate * (1 / c.Dx / c.Dy / c.Dz);
  return Status();
}

CellManipulator Mechanism::Chemistry() const { return chemistry; }

Result<CellManipulator> Mechanism::DryDep(std::string_view name) const {
  const std::pair<std::string_view, CellManipulator> options[] = {
      {"simple", simpledrydep::DryDeposition(simpleDryDepIndices)}};
  for (const auto& [option, op] : options) {
    if (option == name) return op;
  }
  return Error("simplechem: invalid dry deposition option " + std::string(name) +
               "; 'simple' is the only valid option");
}

Result<CellManipulator> Mechanism::WetDep(std::string_view name) const {
  const std::pair<std::string_view, CellManipulator> options[] = {
      {"emep", emepwetdep::WetDeposition(emepWetDepIndices)}};
  for (const auto& [option, op] : options) {
    if (option == name) return op;
  }
  return Error("simplechem: invalid wet deposition option " + std::string(name) +
               "; 'emep' is the only valid option");
}

std::vector<std::string> Mechanism::Species() const {
  std::vector<std::string> out;
  out.reserve(kSpecies.size());
  for (const SpeciesRow& s : kSpecies) out.emplace_back(s.name);
  return out;
}

Result<double> Mechanism::Value(const Cell& c, std::string_view name) const {
  if (const int* pos = emisLabel(name)) {
    if (c.EmisFlux.empty()) return 0.0;
    return c.EmisFlux[*pos];
  }
  if (const PolLabel* p = polLabel(name)) {
    double v = 0;
    for (size_t i = 0; i < p->positions.size(); ++i) v += c.Cf[p->positions[i]] * p->factors[i];
    return v;
  }
  return invalidName(name);
}

Result<std::string> Mechanism::Units(std::string_view name) const {
  if (emisLabel(name) != nullptr) return std::string("μg/m³/s");
  if (polLabel(name) != nullptr) return std::string("μg/m³");
  return invalidName(name);
}

}  // namespace tovra::simplechem
