// Extraction: the passes over the PBF file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <osmium/io/pbf_input.hpp>
#include <osmium/io/reader.hpp>
#include <osmium/osm/node.hpp>
#include <osmium/osm/relation.hpp>
#include <osmium/osm/way.hpp>
#include <osmium/thread/pool.hpp>
#include <string>

#include "base/fatal.h"
#include "base/pool.h"
#include "geom/encoding/osm/osm.h"

namespace tovra::osm {

namespace {

// Whether the key t is present with one of the values v (any value when v
// is empty), over any list of tags with key() and value() texts.
template <class TagList>
bool tagMatches(const TagList& tags, std::string_view t, std::span<const std::string> v) {
  for (const auto& tag : tags) {
    if (std::string_view(tag.key()) != t) continue;
    if (v.empty()) return true;
    const std::string_view value(tag.value());
    return std::find(v.begin(), v.end(), value) != v.end();
  }
  return false;
}

Tags copyTags(const osmium::TagList& tags) {
  Tags out;
  for (const osmium::Tag& t : tags) out.emplace(t.key(), t.value());
  return out;
}

// Whether a tag list splits into whole key and value texts. libosmium
// stores each text with a NUL after it and walks the list by looking for
// the NULs; a key or value holding a NUL byte of its own (a PBF string may
// hold any bytes) leaves a text without a partner, and that walk then
// reads past the list. This walk stays inside the list's bytes.
bool wellFormed(const osmium::TagList& tags) {
  const char* p = reinterpret_cast<const char*>(tags.data()) + sizeof(osmium::TagList);
  const char* end = reinterpret_cast<const char*>(tags.data()) + tags.byte_size();
  while (p < end) {
    for (int text = 0; text < 2; ++text) {
      const void* nul = p < end ? std::memchr(p, 0, static_cast<size_t>(end - p)) : nullptr;
      if (nul == nullptr) return false;
      p = static_cast<const char*>(nul) + 1;
    }
  }
  return p == end;
}

constexpr int kNodeKind = 0, kWayKind = 1, kRelationKind = 2;

// The table work of one extraction. Everything it keeps is copied out of
// the decoder's buffers, which are reused once an element has been handed
// over.
class Extractor {
 public:
  Extractor(Data& d, std::string_view tag, std::span<const std::string> values,
            const ExtractOptions& options)
      : d_(d), tag_(tag), values_(values), keepTags_(options.keepTags) {}

  void node(const osmium::Node& n) {
    const int64_t id = n.id();
    if (!wellFormed(n.tags())) return badTags("node", id);
    // Nodes are read in one pass, after every way and relation is in.
    const bool wanted = tagMatches(n.tags(), tag_, values_);
    const size_t at = findDependent(id);
    if (at == kNone && !wanted) return;
    // A node met again (a file holding it twice) keeps its first location.
    if (at != kNone && d_.dependentLocations[at].Located()) return;
    const osmium::Location loc = n.location();
    if (!loc.valid()) {
      invalid_.insert(id);
      return;
    }
    if (at != kNone) {
      d_.dependentLocations[at] = Node{loc.x(), loc.y()};
    } else {
      pointOrder_ &= d_.pointNodes.empty() || d_.pointNodes.back() < id;
      d_.pointNodes.push_back(id);
      d_.pointLocations.push_back(Node{loc.x(), loc.y()});
    }
    if (wanted && keepTags_) d_.NodeTags.emplace(id, copyTags(n.tags()));
  }

  void way(const osmium::Way& w) {
    const int64_t id = w.id();
    if (!wellFormed(w.tags())) return badTags("way", id);
    const bool wanted = first_[kWayKind] && tagMatches(w.tags(), tag_, values_);
    if (!wanted && !d_.dependentWays.contains(id)) return;
    // Kept in an earlier pass; one kept twice in this pass is dropped at
    // its end.
    if (d_.FindWay(id) >= 0) return;
    ways_.ids.push_back(id);
    for (const osmium::NodeRef& r : w.nodes()) ways_.nodes.push_back(r.ref());
    ways_.start.push_back(ways_.nodes.size());
    if (wanted && keepTags_) wayTags_.emplace_back(id, copyTags(w.tags()));
  }

  void relation(const osmium::Relation& r) {
    const int64_t id = r.id();
    if (d_.Relations.contains(id)) return;
    if (!wellFormed(r.tags())) return badTags("relation", id);
    const bool wanted = first_[kRelationKind] && tagMatches(r.tags(), tag_, values_);
    if (!wanted && !d_.dependentRelations.contains(id)) return;
    Relation kept;
    kept.Members.reserve(r.members().size());
    for (const osmium::RelationMember& m : r.members()) {
      Member mm;
      mm.ID = m.ref();
      switch (m.type()) {
        case osmium::item_type::node:
          mm.Type = MemberType::kNode;
          break;
        case osmium::item_type::way:
          mm.Type = MemberType::kWay;
          break;
        case osmium::item_type::relation:
          mm.Type = MemberType::kRelation;
          break;
        default:
          base::Fatal("unknown member type " +
                      std::to_string(static_cast<int>(osmium::item_type_to_nwr_index(m.type()))));
      }
      kept.Members.push_back(mm);
    }
    if (wanted && keepTags_) kept.tags = std::make_unique<Tags>(copyTags(r.tags()));
    // Entered before its members are looked at, so a relation that lists
    // itself finds itself kept.
    auto [it, fresh] = d_.Relations.emplace(id, std::move(kept));
    (void)fresh;
    for (const Member& m : it->second.Members) {
      switch (m.Type) {
        case MemberType::kNode:
          relationNodes_.push_back(m.ID);
          break;
        case MemberType::kWay:
          if (d_.dependentWays.insert(m.ID).second) marked_[kWayKind].push_back(m.ID);
          break;
        case MemberType::kRelation:
          if (d_.dependentRelations.insert(m.ID).second && !d_.Relations.contains(m.ID))
            marked_[kRelationKind].push_back(m.ID);
          break;
      }
    }
  }

  // The first element whose tags are not whole key and value texts, as an
  // error text; empty when there is none.
  const std::string& badTagsError() const { return badTags_; }

  // Ends a pass that read the given kinds; returns the kinds the next pass
  // reads (nothing when the passes are done). Ways and relations come
  // first: while a way or relation noted in a pass is still missing at its
  // end, the next pass reads the kinds missing. Only a way or relation
  // noted for the first time in a pass can need another: one noted earlier
  // and still missing was looked for in full by the pass after, and is not
  // in the file. Nodes name nothing, so they are read once, after every way
  // and relation is in.
  osmium::osm_entity_bits::type endPass(osmium::osm_entity_bits::type read) {
    const osmium::osm_entity_bits::type bits[3] = {osmium::osm_entity_bits::node,
                                                   osmium::osm_entity_bits::way,
                                                   osmium::osm_entity_bits::relation};
    for (int k = 0; k < 3; ++k)
      if (read & bits[k]) first_[k] = false;
    if (read & osmium::osm_entity_bits::way) mergeWays();
    osmium::osm_entity_bits::type next = osmium::osm_entity_bits::nothing;
    for (int64_t id : marked_[kWayKind]) {
      if (d_.FindWay(id) < 0) {
        next |= bits[kWayKind];
        break;
      }
    }
    for (int64_t id : marked_[kRelationKind]) {
      if (!d_.Relations.contains(id)) {
        next |= bits[kRelationKind];
        break;
      }
    }
    marked_[kWayKind].clear();
    marked_[kRelationKind].clear();
    if (next != osmium::osm_entity_bits::nothing || !first_[kNodeKind]) return next;
    collectDependentNodes();
    return osmium::osm_entity_bits::node;
  }

  // After the node pass: the point nodes in ascending ID, each once.
  void endNodes() {
    if (pointOrder_) return;
    std::vector<size_t> order(d_.pointNodes.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return d_.pointNodes[a] < d_.pointNodes[b]; });
    std::vector<int64_t> ids;
    std::vector<Node> locs;
    for (size_t k : order) {
      if (!ids.empty() && ids.back() == d_.pointNodes[k]) continue;  // the first one counts
      ids.push_back(d_.pointNodes[k]);
      locs.push_back(d_.pointLocations[k]);
    }
    d_.pointNodes = std::move(ids);
    d_.pointLocations = std::move(locs);
  }

  const IDSet& invalidNodes() const { return invalid_; }

 private:
  static constexpr size_t kNone = SIZE_MAX;

  // The ways kept in the pass being read, in file order.
  struct WayList {
    std::vector<int64_t> ids;
    std::vector<uint64_t> start{0};
    std::vector<int64_t> nodes;
  };

  // Adds the ways of this pass to the kept ways, in ID order; of a way
  // read twice the first counts.
  void mergeWays() {
    WayList add = std::move(ways_);
    ways_ = WayList();
    const size_t n = add.ids.size();
    std::vector<size_t> order(n);
    for (size_t k = 0; k < n; ++k) order[k] = k;
    if (!std::is_sorted(add.ids.begin(), add.ids.end())) {
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return add.ids[a] < add.ids[b]; });
    }
    for (auto& [id, tags] : wayTags_) d_.WayTags.emplace(id, std::move(tags));
    wayTags_.clear();
    // The usual case: the first pass over ways of a sorted file.
    if (d_.wayIDs.empty() && std::is_sorted(add.ids.begin(), add.ids.end()) &&
        std::adjacent_find(add.ids.begin(), add.ids.end()) == add.ids.end()) {
      d_.wayIDs = std::move(add.ids);
      d_.wayStart = std::move(add.start);
      d_.wayNodes = std::move(add.nodes);
      return;
    }
    // Merge the two sorted lists.
    Data& d = d_;
    std::vector<int64_t> ids;
    std::vector<uint64_t> start{0};
    std::vector<int64_t> nodes;
    ids.reserve(d.wayIDs.size() + n);
    start.reserve(d.wayIDs.size() + n + 1);
    nodes.reserve(d.wayNodes.size() + add.nodes.size());
    auto put = [&](int64_t id, const int64_t* b, const int64_t* e) {
      ids.push_back(id);
      nodes.insert(nodes.end(), b, e);
      start.push_back(nodes.size());
    };
    size_t a = 0, b = 0;
    while (a < d.wayIDs.size() || b < n) {
      if (b < n && b > 0 && add.ids[order[b]] == add.ids[order[b - 1]]) {
        ++b;  // read twice
        continue;
      }
      if (b == n || (a < d.wayIDs.size() && d.wayIDs[a] <= add.ids[order[b]])) {
        put(d.wayIDs[a], d.wayNodes.data() + d.wayStart[a], d.wayNodes.data() + d.wayStart[a + 1]);
        ++a;
      } else {
        const size_t k = order[b++];
        put(add.ids[k], add.nodes.data() + add.start[k], add.nodes.data() + add.start[k + 1]);
      }
    }
    d.wayIDs = std::move(ids);
    d.wayStart = std::move(start);
    d.wayNodes = std::move(nodes);
  }

  // The nodes that the kept ways and relations name, sorted, each once.
  void collectDependentNodes() {
    std::vector<int64_t> ids;
    ids.reserve(d_.wayNodes.size() + relationNodes_.size());
    for (size_t k = 0; k < d_.wayIDs.size(); ++k) {
      std::span<const int64_t> refs = d_.WayNodeIDs(k);
      // A closed way's last node is its first.
      if (Closed(refs)) refs = refs.first(refs.size() - 1);
      ids.insert(ids.end(), refs.begin(), refs.end());
    }
    ids.insert(ids.end(), relationNodes_.begin(), relationNodes_.end());
    relationNodes_ = std::vector<int64_t>();
    // Often in order already: ways of a sorted file that share no nodes.
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    ids.shrink_to_fit();
    d_.dependentNodes = std::move(ids);
    d_.dependentLocations.assign(d_.dependentNodes.size(), Node{});
  }

  // The position of id in dependentNodes, or kNone. Files list nodes in
  // ascending ID, so the search starts where the last one ended.
  size_t findDependent(int64_t id) {
    const std::vector<int64_t>& v = d_.dependentNodes;
    const size_t n = v.size();
    if (cursor_ < n && v[cursor_] == id) return cursor_;
    size_t lo = 0, hi = n;
    if (cursor_ < n && v[cursor_] < id) {
      // Gallop ahead: v[lo] < id all along.
      lo = cursor_;
      size_t step = 1;
      while (lo + step < n && v[lo + step] < id) {
        lo += step;
        step *= 2;
      }
      hi = std::min(n, lo + step + 1);
      ++lo;
    } else if (cursor_ < n) {
      hi = cursor_;
    }
    const size_t at =
        static_cast<size_t>(std::lower_bound(v.begin() + static_cast<ptrdiff_t>(lo),
                                             v.begin() + static_cast<ptrdiff_t>(hi), id) -
                            v.begin());
    cursor_ = at;
    return at < n && v[at] == id ? at : kNone;
  }

  void badTags(const char* kind, int64_t id) {
    if (badTags_.empty()) {
      badTags_ =
          std::string(kind) + " " + std::to_string(id) + ": a tag key or value holds a NUL byte";
    }
  }

  Data& d_;
  std::string badTags_;
  std::string tag_;
  std::span<const std::string> values_;
  bool keepTags_;
  bool first_[3] = {true, true, true};  // no pass has read the kind yet
  std::vector<int64_t> marked_[3];      // ways and relations first noted in this pass
  WayList ways_;
  std::vector<std::pair<int64_t, Tags>> wayTags_;
  std::vector<int64_t> relationNodes_;  // node members of kept relations
  size_t cursor_ = 0;
  bool pointOrder_ = true;  // point nodes met in ascending ID so far
  IDSet invalid_;
};

std::string errnoText(int e) { return std::strerror(e); }

// Whether the file begins as OpenStreetMap XML does: "<" after an optional
// byte-order mark and white space. A PBF file begins with the 4-byte length
// of its first header, whose first byte is 0. Inputs that cannot be read at
// an offset are left to the decoder.
bool looksLikeXml(int fd) {
  char head[64];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n <= 0) return false;
  std::string_view s(head, static_cast<size_t>(n));
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  const size_t first = s.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && s[first] == '<';
}

}  // namespace

bool hasTag(const Tags& tags, std::string_view t, std::span<const std::string> v) {
  auto it = tags.find(std::string(t));
  if (it == tags.end()) return false;
  return v.empty() || std::find(v.begin(), v.end(), it->second) != v.end();
}

const Node* Data::FindNode(int64_t id) const {
  auto find = [id](const std::vector<int64_t>& ids, const std::vector<Node>& locs) -> const Node* {
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it == ids.end() || *it != id) return nullptr;
    const Node& n = locs[static_cast<size_t>(it - ids.begin())];
    return n.Located() ? &n : nullptr;
  };
  const Node* n = find(dependentNodes, dependentLocations);
  return n != nullptr ? n : find(pointNodes, pointLocations);
}

int64_t Data::FindWay(int64_t id) const {
  auto it = std::lower_bound(wayIDs.begin(), wayIDs.end(), id);
  return it != wayIDs.end() && *it == id ? it - wayIDs.begin() : -1;
}

size_t Data::NodeCount() const {
  size_t n = pointNodes.size();
  for (const Node& loc : dependentLocations) n += loc.Located() ? 1 : 0;
  return n;
}

Result<Data> ExtractTag(int fd, std::string_view tag, std::span<const std::string> values,
                        const ExtractOptions& options) {
  const std::string op = "osm.ExtractTag: ";
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error(op + errnoText(errno));
  if (S_ISDIR(st.st_mode)) return Error(op + errnoText(EISDIR));
  if (S_ISREG(st.st_mode) && st.st_size == 0) return Error(op + "the file is empty");
  if (looksLikeXml(fd)) return Error(op + "not a PBF file", ErrorCode::kUnimplemented);

  Data d;
  Extractor ex(d, tag, values, options);
  // One decoding task per processor, shared by the decoders of all passes.
  osmium::thread::Pool pool(std::max(1, base::NumProcessors()));
  // Each pass opens the file anew through its descriptor, so every pass
  // reads the very file that was opened, from its start.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  osmium::osm_entity_bits::type kinds =
      osmium::osm_entity_bits::way | osmium::osm_entity_bits::relation;
  while (kinds != osmium::osm_entity_bits::nothing) {
    if (::lseek(fd, 0, SEEK_SET) < 0) {
      return Error(op + "cannot read the input again from its start: " + errnoText(errno));
    }
    ++d.stats.passes;
    try {
      osmium::io::Reader reader(osmium::io::File(path, "pbf"), kinds, pool,
                                osmium::io::read_meta::no);
      while (osmium::memory::Buffer buffer = reader.read()) {
        for (const osmium::OSMEntity& e : buffer) {
          switch (e.type()) {
            case osmium::item_type::node:
              ex.node(static_cast<const osmium::Node&>(e));
              break;
            case osmium::item_type::way:
              ex.way(static_cast<const osmium::Way&>(e));
              break;
            case osmium::item_type::relation:
              ex.relation(static_cast<const osmium::Relation&>(e));
              break;
            default:
              return Error(op + "unknown type " + osmium::item_type_to_name(e.type()) + "\n");
          }
        }
        if (!ex.badTagsError().empty()) return Error(op + ex.badTagsError(), ErrorCode::kCorrupt);
      }
      reader.close();
    } catch (const std::exception& e) {
      return Error(op + e.what());
    }
    kinds = ex.endPass(kinds);
  }

  ex.endNodes();
  // Wanted or dependent nodes without a valid location count as such, not
  // as missing.
  const IDSet& invalid = ex.invalidNodes();
  d.stats.invalidLocations = static_cast<int64_t>(invalid.size());
  for (size_t k = 0; k < d.dependentNodes.size(); ++k) {
    d.stats.missingNodes +=
        d.dependentLocations[k].Located() || invalid.contains(d.dependentNodes[k]) ? 0 : 1;
  }
  for (int64_t id : d.dependentWays) d.stats.missingWays += d.FindWay(id) >= 0 ? 0 : 1;
  for (int64_t id : d.dependentRelations)
    d.stats.missingRelations += d.Relations.contains(id) ? 0 : 1;
  return d;
}

}  // namespace tovra::osm
