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
  Extractor(Data& d, std::string_view tag, std::span<const std::string> values)
      : d_(d), tag_(tag), values_(values) {}

  void node(const osmium::Node& n) {
    const int64_t id = n.id();
    if (d_.Nodes.contains(id)) return;
    if (!wellFormed(n.tags())) return badTags("node", id);
    // Tags do not change between passes: every wanted element is met in
    // the first pass that reads its kind, so later ones look for
    // dependents alone.
    const bool wanted = first_[kNodeKind] && tagMatches(n.tags(), tag_, values_);
    if (!wanted && !d_.dependentNodes.contains(id)) return;
    const osmium::Location loc = n.location();
    if (!loc.valid()) {
      invalid_.insert(id);
      return;
    }
    d_.Nodes.emplace(id, Node{loc.x(), loc.y()});
    if (wanted) d_.NodeTags.emplace(id, copyTags(n.tags()));
  }

  void way(const osmium::Way& w) {
    const int64_t id = w.id();
    if (d_.Ways.contains(id)) return;
    if (!wellFormed(w.tags())) return badTags("way", id);
    const bool wanted = first_[kWayKind] && tagMatches(w.tags(), tag_, values_);
    if (!wanted && !d_.dependentWays.contains(id)) return;
    Way kept;
    kept.NodeIDs.reserve(w.nodes().size());
    for (const osmium::NodeRef& r : w.nodes()) kept.NodeIDs.push_back(r.ref());
    if (wanted) kept.tags = std::make_unique<Tags>(copyTags(w.tags()));
    for (int64_t ref : kept.NodeIDs) mark(kNodeKind, ref);
    d_.Ways.emplace(id, std::move(kept));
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
    if (wanted) kept.tags = std::make_unique<Tags>(copyTags(r.tags()));
    // Entered before its members are looked at, so a relation that lists
    // itself finds itself kept.
    auto [it, fresh] = d_.Relations.emplace(id, std::move(kept));
    (void)fresh;
    for (const Member& m : it->second.Members) mark(static_cast<int>(m.Type), m.ID);
  }

  // The first element whose tags are not whole key and value texts, as an
  // error text; empty when there is none.
  const std::string& badTagsError() const { return badTags_; }

  // Ends a pass that read the given kinds; returns the kinds the next pass
  // reads (nothing when the passes are done). Ways and relations come
  // first: while a way or relation noted in a pass is still missing at its
  // end, the next pass reads the kinds missing. Nodes name nothing, so they
  // are read once, after every way and relation is in.
  osmium::osm_entity_bits::type endPass(osmium::osm_entity_bits::type read) {
    const osmium::osm_entity_bits::type bits[3] = {osmium::osm_entity_bits::node,
                                                   osmium::osm_entity_bits::way,
                                                   osmium::osm_entity_bits::relation};
    for (int k = 0; k < 3; ++k)
      if (read & bits[k]) first_[k] = false;
    osmium::osm_entity_bits::type next = osmium::osm_entity_bits::nothing;
    for (int k : {kWayKind, kRelationKind}) {
      size_t missing = 0;
      for (int64_t id : marked_[k]) missing += !kept(k, id);
      if (missing > 0) next |= bits[k];
      marked_[k].clear();
      // Room for what the next pass may keep, made once.
      if (k == kWayKind) {
        d_.Ways.reserve(d_.Ways.size() + missing);
      } else {
        d_.Relations.reserve(d_.Relations.size() + missing);
      }
    }
    if (next != osmium::osm_entity_bits::nothing || !first_[kNodeKind]) return next;
    d_.Nodes.reserve(d_.dependentNodes.size());
    return osmium::osm_entity_bits::node;
  }

  const IDSet& invalidNodes() const { return invalid_; }

 private:
  bool kept(int kind, int64_t id) const {
    switch (kind) {
      case kNodeKind:
        return d_.Nodes.contains(id);
      case kWayKind:
        return d_.Ways.contains(id);
      default:
        return d_.Relations.contains(id);
    }
  }

  IDSet& dependents(int kind) {
    switch (kind) {
      case kNodeKind:
        return d_.dependentNodes;
      case kWayKind:
        return d_.dependentWays;
      default:
        return d_.dependentRelations;
    }
  }

  // Notes a dependent. Only a way or relation noted for the first time and
  // not kept yet may need another pass: one noted in an earlier pass and
  // still missing was looked for in full by the pass after, and is not in
  // the file. Nodes are all looked for in the last pass.
  void mark(int kind, int64_t id) {
    if (dependents(kind).insert(id).second && kind != kNodeKind && !kept(kind, id))
      marked_[kind].push_back(id);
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
  bool first_[3] = {true, true, true};  // no pass has read the kind yet
  std::vector<int64_t> marked_[3];
  IDSet invalid_;
};

std::string errnoText(int e) { return std::strerror(e); }

}  // namespace

bool hasTag(const Tags& tags, std::string_view t, std::span<const std::string> v) {
  auto it = tags.find(std::string(t));
  if (it == tags.end()) return false;
  return v.empty() || std::find(v.begin(), v.end(), it->second) != v.end();
}

Result<Data> ExtractTag(int fd, std::string_view tag, std::span<const std::string> values) {
  const std::string op = "osm.ExtractTag: ";
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error(op + errnoText(errno));
  if (S_ISDIR(st.st_mode)) return Error(op + errnoText(EISDIR));
  if (S_ISREG(st.st_mode) && st.st_size == 0) return Error(op + "the file is empty");

  Data d;
  Extractor ex(d, tag, values);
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

  // Wanted or dependent nodes without a valid location count as such, not
  // as missing.
  const IDSet& invalid = ex.invalidNodes();
  d.stats.invalidLocations = static_cast<int64_t>(invalid.size());
  for (int64_t id : d.dependentNodes)
    d.stats.missingNodes += d.Nodes.contains(id) || invalid.contains(id) ? 0 : 1;
  for (int64_t id : d.dependentWays) d.stats.missingWays += d.Ways.contains(id) ? 0 : 1;
  for (int64_t id : d.dependentRelations)
    d.stats.missingRelations += d.Relations.contains(id) ? 0 : 1;
  return d;
}

}  // namespace tovra::osm
