#pragma once
// OpenStreetMap features from a PBF file: every element that carries a
// wanted tag, with every element it is made of, turned into geometries.
//
//   TOVRA_ASSIGN_OR_RETURN(osm::Data d, osm::ExtractTag(fd, "building", {"yes"}));
//   osm::BuildStats stats;
//   TOVRA_ASSIGN_OR_RETURN(std::vector<osm::GeomTags> features, d.Geom(&stats));
//   TOVRA_ASSIGN_OR_RETURN(osm::GeomType kind, osm::DominantType(features));
//
// Extraction reads the file in passes, each with a decoder of its own that
// decodes on one task per processor. The first pass reads the ways and
// relations: it keeps those that carry the tag and notes the elements they
// are made of (their dependents). While a pass noted a way or relation
// that is still missing at its end, another pass reads that kind again,
// keeps the dependents and notes theirs. Nodes name nothing, so they are
// read once, in a last pass that keeps the nodes that carry the tag and
// the dependent ones. So a file sorted as usual (nodes, then ways, then
// relations) takes two passes for tagged ways or nodes and three for
// relations of ways, and decodes its nodes, the bulk of any file, once. An
// element that a kept element names but the file lacks (an extract cut at
// its border) costs at most one pass more, and is left out of the
// geometries.
//
// Geometries: a node gives a Point (longitude, latitude in degrees); a way
// whose first node is its last gives a one-ring Polygon, any other way a
// LineString; a relation gives a Polygon (every member a closed way;
// outer rings counter-clockwise, holes clockwise), a MultiLineString
// (every member an open way), a MultiPoint (every member a node) or a
// GeometryCollection of its members' geometries. Only elements that are
// not part of another kept element yield a feature. Members the file
// lacks, lines of fewer than 2 points, rings of fewer than 4 and parts
// left empty are dropped, and a feature left empty is dropped (BuildStats
// counts each). A relation is expanded once within a feature: a member
// relation that closes a cycle, or was expanded already elsewhere in the
// same feature, is dropped. Relations that contain each other with no
// other relation containing them yield one feature, from the relation of
// smallest ID. Features come relations first, then ways, then nodes, each
// in ascending ID.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include "base/error.h"
#include "geom/collection.h"
#include "geom/geom.h"

namespace tovra::osm {

// An element's tags, by key.
using Tags = std::map<std::string, std::string>;

// Member types: the numbers used by the format.
enum class MemberType : uint8_t { kNode = 0, kWay = 1, kRelation = 2 };

struct Member {
  int64_t ID = 0;
  MemberType Type = MemberType::kNode;
};

// A kept node's location. Tags are held only for elements that carry the
// wanted tag (no other kept element yields a feature), and only when
// ExtractOptions::keepTags asks for them.
struct Node {
  // Longitude and latitude in units of 1e-7 degree, as the file holds them;
  // X is kNoLocation for a node the file lacks or gives no valid location.
  static constexpr int32_t kNoLocation = INT32_MAX;
  int32_t X = kNoLocation, Y = kNoLocation;
  bool Located() const { return X != kNoLocation; }
  double Lon() const { return X / 1e7; }
  double Lat() const { return Y / 1e7; }
  geom::Point Point() const { return geom::Point{Lon(), Lat()}; }
};
struct Relation {
  std::vector<Member> Members;
  std::unique_ptr<Tags> tags;
};

// Whether a way's node list is closed: first node ID equal to the last.
inline bool Closed(std::span<const int64_t> nodeIDs) {
  return !nodeIDs.empty() && nodeIDs.front() == nodeIDs.back();
}

template <class T>
using IDMap = tsl::robin_map<int64_t, T>;
using IDSet = tsl::robin_set<int64_t>;

// What extraction did.
struct ExtractStats {
  int passes = 0;
  // Distinct elements that kept elements name but the file does not hold.
  int64_t missingNodes = 0, missingWays = 0, missingRelations = 0;
  // Distinct wanted or dependent nodes whose location is not valid; they
  // are treated as missing.
  int64_t invalidLocations = 0;
};

// Drops made while building geometries, counted per occurrence.
struct BuildStats {
  int64_t missingMembers = 0;  // node references and members not in the file
  int64_t shortLines = 0;      // lines of fewer than 2 points
  int64_t shortRings = 0;      // rings of fewer than 4 points
  int64_t cycles = 0;          // member relations that close a cycle
  int64_t repeats = 0;         // member relations expanded already in the feature
  int64_t emptyFeatures = 0;   // features left without any point
};

// One feature: its geometry and the tags of the element it was built from.
struct GeomTags {
  std::optional<geom::AnyGeom> Geom;  // absent: no geometry
  std::map<std::string, std::string> Tags;
};

// The geometry class of a feature list.
enum class GeomType : int { kPoints = 0, kLines = 1, kPolygons = 2, kCollections = 3 };

// The result of an extraction. Ways and nodes, the bulk of a file, are held
// in sorted arrays: about 16 bytes per kept node and 8 per node reference of
// a kept way.
struct Data {
  // The nodes that kept ways and relations name (ascending IDs) and their
  // locations, not Located() where the file lacks the node or gives none.
  std::vector<int64_t> dependentNodes;
  std::vector<Node> dependentLocations;
  // The nodes with the wanted tag that no kept element names and that have
  // a location: the point features, ascending IDs.
  std::vector<int64_t> pointNodes;
  std::vector<Node> pointLocations;
  IDMap<Tags> NodeTags;  // tags of the kept nodes that carry the wanted tag
  // Kept ways, ascending IDs; way k's node IDs are
  // wayNodes[wayStart[k] .. wayStart[k + 1]).
  std::vector<int64_t> wayIDs;
  std::vector<uint64_t> wayStart{0};
  std::vector<int64_t> wayNodes;
  IDMap<Tags> WayTags;  // tags of the kept ways that carry the wanted tag
  IDMap<Relation> Relations;
  IDSet dependentWays;       // way IDs that a kept relation names
  IDSet dependentRelations;  // relation IDs that a kept relation names
  ExtractStats stats;

  // A kept node with a location, or nullptr.
  const Node* FindNode(int64_t id) const;
  // The position of a kept way in wayIDs, or -1.
  int64_t FindWay(int64_t id) const;
  std::span<const int64_t> WayNodeIDs(size_t k) const {
    return {wayNodes.data() + wayStart[k], wayNodes.data() + wayStart[k + 1]};
  }
  // Kept nodes with a location.
  size_t NodeCount() const;

  // One feature per kept element that is not part of another (see the top
  // of this file); drops are added to *stats when given. Fails when
  // relations nest deeper than kMaxNesting.
  Result<std::vector<GeomTags>> Geom(BuildStats* stats = nullptr) const;
};

// The features of a Data, slot by slot, in the order of Data::Geom: the
// relations that yield features, then the kept ways, then the point nodes,
// each part in ascending ID. A slot yields one feature or none (a way that
// is part of another, a feature left without points).
class FeatureList {
 public:
  explicit FeatureList(const Data& d);
  size_t size() const { return roots_.size() + d_.wayIDs.size() + d_.pointNodes.size(); }
  // The tags of the slot's element (nullptr when none were kept).
  const Tags* TagsOf(size_t slot) const;
  const Data& data() const { return d_; }

 private:
  friend class FeatureBuilder;
  const Data& d_;
  std::vector<int64_t> roots_;  // relations that yield features
};

// Builds the geometries of a FeatureList's slots. Builders of one list may
// run on several threads at once, one builder per thread.
class FeatureBuilder {
 public:
  explicit FeatureBuilder(const FeatureList& list);
  ~FeatureBuilder();
  FeatureBuilder(const FeatureBuilder&) = delete;
  FeatureBuilder& operator=(const FeatureBuilder&) = delete;
  // The slot's geometry, none when it yields no feature; drops are added to
  // *stats when given. Fails when relations nest deeper than kMaxNesting.
  Result<std::optional<geom::AnyGeom>> Build(size_t slot, BuildStats* stats);
  // The class of the slot's geometry (GeomType as a number, -1 for none),
  // with the drops of Build, without building the geometry of a way or
  // node.
  Result<int> Class(size_t slot, BuildStats* stats);

 private:
  class Impl;
  const FeatureList& list_;
  std::unique_ptr<Impl> impl_;
};

// The geometry class of a feature (GeomType as a number), -1 for a kind
// that belongs to no class.
int ClassOf(const geom::AnyGeom& g);

// Features counted by class, indexed by GeomType.
using ClassCounts = std::array<int64_t, 4>;

// The most frequent class of the counts, ties to the earlier class.
GeomType DominantClass(const ClassCounts& counts);

// Relations nested deeper than this inside one feature are an error.
inline constexpr int kMaxNesting = 1000;

// Reads the PBF file open as fd (a regular file: it is read once per pass,
// each pass from its start) and keeps the elements that carry the key `tag`
// with one of `values` (any value when values is empty), with their
// dependents. Errors: the input cannot be set back to its start or
// decoded; they begin with "osm.ExtractTag: ".
struct ExtractOptions {
  bool keepTags = true;  // keep the tags of the elements that carry the wanted tag
};
Result<Data> ExtractTag(int fd, std::string_view tag, std::span<const std::string> values,
                        const ExtractOptions& options = {});

// True when tags hold the key t and v is empty or holds the key's value.
bool hasTag(const Tags& tags, std::string_view t, std::span<const std::string> v);

// The most frequent class: points (Point, MultiPoint), lines (LineString,
// MultiLineString), polygons (Polygon), collections (GeometryCollection);
// ties go to the earlier class in that order, an empty list gives points.
// Any other kind, or a feature without a geometry, is the error "invalid
// geometry type <type name>".
Result<GeomType> DominantType(std::span<const GeomTags> features);

// Geometry builders over the kept nodes of d. Node references that d lacks
// are left out (a closed way whose ring loses its closing point gets it
// back).
geom::Polygon wayToPolygon(std::span<const int64_t> nodeIDs, const Data& d);
geom::LineString wayToLineString(std::span<const int64_t> nodeIDs, const Data& d);

}  // namespace tovra::osm
