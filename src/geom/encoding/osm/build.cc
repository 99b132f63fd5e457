// Geometry building from the kept elements, and the dominant class.
#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "geom/encoding/osm/osm.h"
#include "geom/op/op.h"

namespace tovra::osm {

namespace {

// Calls found(node) for each of a way's nodes in order; references to
// nodes not kept are counted in *missing and left out. A way's nodes are
// all dependent ones, and mostly of neighbouring IDs: each is looked for
// from where the one before was found.
template <class F>
void wayNodes(std::span<const int64_t> ids, const Data& d, int64_t* missing, F&& found) {
  const std::vector<int64_t>& v = d.dependentNodes;
  const size_t n = v.size();
  size_t at = n, first = n;
  auto locate = [&](int64_t ref) -> size_t {
    if (at < n) {
      if (v[at] == ref) return at;
      if (at + 1 < n && v[at + 1] == ref) return at + 1;
    }
    if (first < n && v[first] == ref) return first;  // the closing node
    const size_t k = static_cast<size_t>(std::lower_bound(v.begin(), v.end(), ref) - v.begin());
    return k < n && v[k] == ref ? k : n;
  };
  for (int64_t ref : ids) {
    const size_t k = locate(ref);
    if (k < n) {
      at = k;
      if (first == n) first = k;
      if (d.dependentLocations[k].Located()) {
        found(d.dependentLocations[k]);
        continue;
      }
    } else if (const Node* p = d.FindNode(ref)) {  // a kept node that no way names
      found(*p);
      continue;
    }
    if (missing) ++*missing;
  }
}

// The points of a way's nodes in order, appended to *out.
template <class Points>
void wayPoints(std::span<const int64_t> ids, const Data& d, int64_t* missing, Points* out) {
  out->reserve(ids.size() + 1);
  wayNodes(ids, d, missing, [out](const Node& node) { out->push_back(node.Point()); });
}

geom::Path wayRing(std::span<const int64_t> ids, const Data& d, int64_t* missing) {
  geom::Path ring;
  wayPoints(ids, d, missing, &ring);
  // A closed way that lost its closing node is closed again.
  if (ring.size() > 1 && !(ring.front() == ring.back())) ring.push_back(ring.front());
  return ring;
}

geom::LineString wayLine(std::span<const int64_t> ids, const Data& d, int64_t* missing) {
  geom::LineString line;
  wayPoints(ids, d, missing, &line);
  return line;
}

// The relations that yield features: in the graph of kept relations and
// their kept member relations, the relation of smallest ID of every
// strongly connected component that no other component points into. With
// no cycles these are the kept relations that no other kept relation
// names; a relation that names only itself stays one of them; a ring of
// relations that only name each other yields its smallest.
std::vector<int64_t> rootRelations(const IDMap<Relation>& rels) {
  std::vector<int64_t> ids;
  ids.reserve(rels.size());
  for (const auto& [id, r] : rels) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  const size_t n = ids.size();
  IDMap<int> index;
  index.reserve(n);
  for (size_t i = 0; i < n; ++i) index.emplace(ids[i], static_cast<int>(i));
  std::vector<std::vector<int>> out(n);
  for (size_t i = 0; i < n; ++i) {
    for (const Member& m : rels.at(ids[i]).Members) {
      if (m.Type != MemberType::kRelation) continue;
      auto it = index.find(m.ID);
      if (it != index.end()) out[i].push_back(it->second);
    }
  }

  // Tarjan's algorithm without recursion (chains of relations can be long).
  std::vector<int> order(n, -1), low(n, 0), comp(n, -1);
  std::vector<char> onStack(n, 0);
  std::vector<int> stack;
  std::vector<std::pair<int, size_t>> call;  // vertex, next edge to look at
  int counter = 0, comps = 0;
  for (size_t s = 0; s < n; ++s) {
    if (order[s] >= 0) continue;
    call.emplace_back(static_cast<int>(s), 0);
    order[s] = low[s] = counter++;
    stack.push_back(static_cast<int>(s));
    onStack[s] = 1;
    while (!call.empty()) {
      auto& [v, e] = call.back();
      if (e < out[v].size()) {
        int w = out[v][e++];
        if (order[w] < 0) {
          order[w] = low[w] = counter++;
          stack.push_back(w);
          onStack[w] = 1;
          call.emplace_back(w, 0);
        } else if (onStack[w]) {
          low[v] = std::min(low[v], order[w]);
        }
        continue;
      }
      const int done = v;
      call.pop_back();
      if (!call.empty()) low[call.back().first] = std::min(low[call.back().first], low[done]);
      if (low[done] == order[done]) {
        int w;
        do {
          w = stack.back();
          stack.pop_back();
          onStack[w] = 0;
          comp[w] = comps;
        } while (w != done);
        ++comps;
      }
    }
  }

  std::vector<char> entered(comps, 0);
  for (size_t i = 0; i < n; ++i)
    for (int w : out[i])
      if (comp[w] != comp[i]) entered[comp[w]] = 1;
  std::vector<char> taken(comps, 0);
  std::vector<int64_t> roots;
  for (size_t i = 0; i < n; ++i) {  // ascending IDs: the first of a component is its smallest
    const int c = comp[i];
    if (entered[c] || taken[c]) continue;
    taken[c] = 1;
    roots.push_back(ids[i]);
  }
  return roots;
}

}  // namespace

// Builds the geometries of one feature and its nested relations.
class FeatureBuilder::Impl {
 public:
  explicit Impl(const Data& d) : d_(d) {}

  // A way's polygon or line; none when too short.
  std::optional<geom::AnyGeom> way(std::span<const int64_t> ids, BuildStats& s) {
    if (Closed(ids)) {
      geom::Path ring = wayRing(ids, d_, &s.missingMembers);
      if (ring.size() < 4) {
        ++s.shortRings;
        return std::nullopt;
      }
      geom::Polygon p;
      p.push_back(std::move(ring));
      return geom::AnyGeom(std::move(p));
    }
    geom::LineString line = wayLine(ids, d_, &s.missingMembers);
    if (line.size() < 2) {
      ++s.shortLines;
      return std::nullopt;
    }
    return geom::AnyGeom(std::move(line));
  }

  // The class of way's geometry, as way() would build it, without building
  // it; -1 for none.
  int wayClass(std::span<const int64_t> ids, BuildStats& s) {
    size_t count = 0;
    Node first, last;
    wayNodes(ids, d_, &s.missingMembers, [&](const Node& node) {
      if (count++ == 0) first = node;
      last = node;
    });
    if (Closed(ids)) {
      // The ring is closed again when its ends differ.
      const size_t ring = count + (count > 1 && !(first.Point() == last.Point()) ? 1 : 0);
      if (ring < 4) {
        ++s.shortRings;
        return -1;
      }
      return static_cast<int>(GeomType::kPolygons);
    }
    if (count < 2) {
      ++s.shortLines;
      return -1;
    }
    return static_cast<int>(GeomType::kLines);
  }

  // A top-level relation: every relation is expanded once within it.
  Result<std::optional<geom::AnyGeom>> feature(int64_t id, const Relation& r, BuildStats& s) {
    expanded_.clear();
    path_.clear();
    return relation(id, r, 0, s);
  }

 private:
  // A member that the file holds: its node, way (position) or relation.
  struct Part {
    const Member* m;
    const Node* node = nullptr;
    int64_t way = -1;
    const Relation* relation = nullptr;
  };

  Result<std::optional<geom::AnyGeom>> relation(int64_t id, const Relation& r, int depth,
                                                BuildStats& s) {
    if (depth >= kMaxNesting) {
      return Error("osm.Data.Geom: relation " + std::to_string(id) + " nests relations more than " +
                   std::to_string(kMaxNesting) + " deep");
    }
    path_.insert(id);
    expanded_.insert(id);
    auto result = members(r, depth, s);
    path_.erase(id);
    return result;
  }

  Result<std::optional<geom::AnyGeom>> members(const Relation& r, int depth, BuildStats& s) {
    // The members the file holds, except relations that close a cycle.
    std::vector<Part> parts;
    parts.reserve(r.Members.size());
    size_t nodes = 0, closed = 0, open = 0;
    for (const Member& m : r.Members) {
      Part part{&m};
      switch (m.Type) {
        case MemberType::kNode:
          part.node = d_.FindNode(m.ID);
          nodes += part.node != nullptr ? 1 : 0;
          break;
        case MemberType::kWay:
          part.way = d_.FindWay(m.ID);
          if (part.way >= 0)
            ++(Closed(d_.WayNodeIDs(static_cast<size_t>(part.way))) ? closed : open);
          break;
        case MemberType::kRelation:
          if (auto it = d_.Relations.find(m.ID); it != d_.Relations.end()) {
            if (path_.contains(m.ID)) {
              ++s.cycles;
              continue;
            }
            part.relation = &it->second;
          }
          break;
      }
      if (part.node == nullptr && part.way < 0 && part.relation == nullptr) {
        ++s.missingMembers;
        continue;
      }
      parts.push_back(part);
    }
    if (parts.empty()) return std::optional<geom::AnyGeom>();

    auto wayIDs = [&](const Part& part) { return d_.WayNodeIDs(static_cast<size_t>(part.way)); };
    const size_t n = parts.size();
    if (closed == n) {
      geom::Polygon p;
      for (const Part& part : parts) {
        geom::Path ring = wayRing(wayIDs(part), d_, &s.missingMembers);
        if (ring.size() < 4) {
          ++s.shortRings;
          continue;
        }
        p.push_back(std::move(ring));
      }
      if (p.empty()) return std::optional<geom::AnyGeom>();
      TOVRA_RETURN_IF_ERROR(op::FixOrientation(p));
      return std::optional<geom::AnyGeom>(std::move(p));
    }
    if (open == n) {
      geom::MultiLineString ml;
      for (const Part& part : parts) {
        geom::LineString l = wayLine(wayIDs(part), d_, &s.missingMembers);
        if (l.size() < 2) {
          ++s.shortLines;
          continue;
        }
        ml.push_back(std::move(l));
      }
      if (ml.empty()) return std::optional<geom::AnyGeom>();
      return std::optional<geom::AnyGeom>(std::move(ml));
    }
    if (nodes == n) {
      geom::MultiPoint mp;
      for (const Part& part : parts) mp.push_back(part.node->Point());
      return std::optional<geom::AnyGeom>(std::move(mp));
    }
    geom::GeometryCollection gc;
    for (const Part& part : parts) {
      switch (part.m->Type) {
        case MemberType::kNode:
          gc.push_back(part.node->Point());
          break;
        case MemberType::kWay:
          if (auto g = way(wayIDs(part), s)) gc.push_back(std::move(*g));
          break;
        case MemberType::kRelation: {
          if (expanded_.contains(part.m->ID)) {
            ++s.repeats;
            break;
          }
          TOVRA_ASSIGN_OR_RETURN(std::optional<geom::AnyGeom> g,
                                 relation(part.m->ID, *part.relation, depth + 1, s));
          if (g) gc.push_back(std::move(*g));
          break;
        }
      }
    }
    if (gc.empty()) return std::optional<geom::AnyGeom>();
    return std::optional<geom::AnyGeom>(std::move(gc));
  }

  const Data& d_;
  IDSet path_, expanded_;
};

namespace {

// The class of a feature's geometry (GeomType as a number), -1 for none.
int classOf(const GeomTags& f) { return f.Geom ? ClassOf(*f.Geom) : -1; }

std::string typeName(const GeomTags& f) {
  if (!f.Geom) return "<nil>";
  if (f.Geom->collection()) return "geom.GeometryCollection";
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, geom::Point>) return "geom.Point";
        if constexpr (std::is_same_v<T, geom::MultiPoint>) return "geom.MultiPoint";
        if constexpr (std::is_same_v<T, geom::LineString>) return "geom.LineString";
        if constexpr (std::is_same_v<T, geom::MultiLineString>) return "geom.MultiLineString";
        if constexpr (std::is_same_v<T, geom::Polygon>) return "geom.Polygon";
        if constexpr (std::is_same_v<T, geom::MultiPolygon>) return "geom.MultiPolygon";
        return "geom.Bounds";
      },
      *f.Geom->geom());
}

}  // namespace

int ClassOf(const geom::AnyGeom& g0) {
  if (g0.collection()) return static_cast<int>(GeomType::kCollections);
  const geom::Geom& g = *g0.geom();
  if (std::holds_alternative<geom::Point>(g) || std::holds_alternative<geom::MultiPoint>(g))
    return static_cast<int>(GeomType::kPoints);
  if (std::holds_alternative<geom::LineString>(g) ||
      std::holds_alternative<geom::MultiLineString>(g))
    return static_cast<int>(GeomType::kLines);
  if (std::holds_alternative<geom::Polygon>(g)) return static_cast<int>(GeomType::kPolygons);
  return -1;
}

GeomType DominantClass(const ClassCounts& counts) {
  if (counts[0] >= counts[1] && counts[0] >= counts[2] && counts[0] >= counts[3])
    return GeomType::kPoints;
  if (counts[1] >= counts[2] && counts[1] >= counts[3]) return GeomType::kLines;
  if (counts[2] >= counts[3]) return GeomType::kPolygons;
  return GeomType::kCollections;
}

FeatureList::FeatureList(const Data& d) : d_(d), roots_(rootRelations(d.Relations)) {}

const Tags* FeatureList::TagsOf(size_t slot) const {
  if (slot < roots_.size()) return d_.Relations.at(roots_[slot]).tags.get();
  slot -= roots_.size();
  const IDMap<Tags>* tags = &d_.WayTags;
  int64_t id = 0;
  if (slot < d_.wayIDs.size()) {
    id = d_.wayIDs[slot];
  } else {
    id = d_.pointNodes[slot - d_.wayIDs.size()];
    tags = &d_.NodeTags;
  }
  auto it = tags->find(id);
  return it == tags->end() ? nullptr : &it->second;
}

FeatureBuilder::FeatureBuilder(const FeatureList& list)
    : list_(list), impl_(std::make_unique<Impl>(list.d_)) {}
FeatureBuilder::~FeatureBuilder() = default;

Result<std::optional<geom::AnyGeom>> FeatureBuilder::Build(size_t slot, BuildStats* stats) {
  BuildStats local;
  BuildStats& s = stats ? *stats : local;
  const Data& d = list_.d_;
  if (slot < list_.roots_.size()) {
    const int64_t id = list_.roots_[slot];
    TOVRA_ASSIGN_OR_RETURN(std::optional<geom::AnyGeom> g,
                           impl_->feature(id, d.Relations.at(id), s));
    if (!g) ++s.emptyFeatures;
    return g;
  }
  slot -= list_.roots_.size();
  if (slot < d.wayIDs.size()) {
    if (d.dependentWays.contains(d.wayIDs[slot])) return std::optional<geom::AnyGeom>();
    return impl_->way(d.WayNodeIDs(slot), s);
  }
  return std::optional<geom::AnyGeom>(d.pointLocations[slot - d.wayIDs.size()].Point());
}

Result<int> FeatureBuilder::Class(size_t slot, BuildStats* stats) {
  BuildStats local;
  BuildStats& s = stats ? *stats : local;
  const Data& d = list_.d_;
  const size_t ways = list_.roots_.size() + d.wayIDs.size();
  if (slot >= list_.roots_.size() && slot < ways) {
    const size_t k = slot - list_.roots_.size();
    if (d.dependentWays.contains(d.wayIDs[k])) return -1;
    return impl_->wayClass(d.WayNodeIDs(k), s);
  }
  if (slot >= ways) return static_cast<int>(GeomType::kPoints);
  TOVRA_ASSIGN_OR_RETURN(std::optional<geom::AnyGeom> g, Build(slot, &s));
  return g ? ClassOf(*g) : -1;
}

geom::Polygon wayToPolygon(std::span<const int64_t> nodeIDs, const Data& d) {
  return geom::Polygon{wayRing(nodeIDs, d, nullptr)};
}

geom::LineString wayToLineString(std::span<const int64_t> nodeIDs, const Data& d) {
  return wayLine(nodeIDs, d, nullptr);
}

Result<std::vector<GeomTags>> Data::Geom(BuildStats* stats) const {
  BuildStats local;
  BuildStats& s = stats ? *stats : local;
  const FeatureList list(*this);
  FeatureBuilder b(list);
  std::vector<GeomTags> out;
  for (size_t slot = 0; slot < list.size(); ++slot) {
    TOVRA_ASSIGN_OR_RETURN(std::optional<geom::AnyGeom> g, b.Build(slot, &s));
    if (!g) continue;
    GeomTags f;
    f.Geom = std::move(g);
    if (const Tags* tags = list.TagsOf(slot)) f.Tags = *tags;
    out.push_back(std::move(f));
  }
  return out;
}

Result<GeomType> DominantType(std::span<const GeomTags> features) {
  ClassCounts counts{};
  for (const GeomTags& f : features) {
    const int c = classOf(f);
    if (c < 0) return Error("invalid geometry type " + typeName(f));
    ++counts[static_cast<size_t>(c)];
  }
  return DominantClass(counts);
}

}  // namespace tovra::osm
