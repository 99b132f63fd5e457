/*
 * Builds, prints and compares configuration values, parses the scalar texts they come from, and
 * finds or changes members in trees of them by dotted key. A map is two parallel vectors, keys_
 * and items_, and Set is the one place that adds to keys_, which keeps them the same length and
 * free of keys that differ only in letter case. LookupPath, SetPath and MergeInto all go through
 * Find and Set, so they share that matching. EditDistance serves ClosestName, which passes it an
 * ever tighter limit.
 */
#include "tovrautil/value.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace tovra::tovrautil {

// Like the other factories, sets the kind and the one field that goes with it; the rest keep their
// defaults, and operator== looks at no other field.
Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}
Value Value::Float(double d) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.d_ = d;
  return v;
}
Value Value::Text(std::string s) {
  Value v;
  v.kind_ = Kind::kText;
  v.s_ = std::move(s);
  return v;
}
Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kList;
  v.items_ = std::move(items);
  return v;
}
Value Value::Map() {
  Value v;
  v.kind_ = Kind::kMap;
  return v;
}
Value Value::TextList(const std::vector<std::string>& items) {
  Value v = List();
  for (const auto& s : items) v.items_.push_back(Text(s));
  return v;
}
Value Value::IntList(const std::vector<int64_t>& items) {
  Value v = List();
  for (int64_t i : items) v.items_.push_back(Int(i));
  return v;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  // std::from_chars takes a minus but no plus, so one plus is removed by hand: "+12" gives 12,
  // "++12" nothing. It also skips no blanks, so " 7" fails unless the caller trims it first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both checks are needed: ec catches overflow and texts without digits, ptr catches a rest such
  // as the x in "12x".
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out of range still reads (as an infinity or 0 would be wrong): refuse.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

// The result points into the caller's text and is good only as long as that is; a text of blanks
// gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

size_t EditDistance(std::string_view a, std::string_view b, size_t limit) {
  // Besides saving work, this keeps limit + 1 below from wrapping to 0 when a caller passes the
  // largest size_t.
  limit = std::min(limit, std::max(a.size(), b.size()));  // never more than that
  // x is the shorter text, which keeps the row small and the subtraction below from wrapping.
  // Swapping is allowed because the distance is the same both ways.
  const std::string x = Lower(a.size() <= b.size() ? a : b),
                    y = Lower(a.size() <= b.size() ? b : a);
  if (y.size() - x.size() > limit) return limit + 1;
  // Row by row over y, only the cells within limit of the diagonal: any
  // other lies more than limit edits away.
  const size_t big = limit + 1;
  // row[i] is the distance between the first i characters of x and the first j of y, at first for
  // j = 0. Cells beyond the limit hold big, meaning "too far".
  std::vector<size_t> row(x.size() + 1, big);
  for (size_t i = 0; i <= x.size() && i <= limit; ++i) row[i] = i;
  for (size_t j = 1; j <= y.size(); ++j) {
    const size_t lo = j > limit ? j - limit : 0, hi = std::min(x.size(), j + limit);
    // Read before the next line overwrites it: that cell has just left the band, and its old value
    // would otherwise count as the left neighbour of cell lo. With limit 2 and j = 5 the band
    // starts at i = 3, so cell 2 is closed.
    size_t diag = lo == 0 ? j - 1 : row[lo - 1];
    if (lo > 0) row[lo - 1] = big;
    size_t best = big;
    for (size_t i = lo; i <= hi; ++i) {
      const size_t up = row[i];
      size_t d;
      if (i == 0) {
        d = j;
      } else {
        // The cheapest of dropping a character of y, dropping one of x, or pairing the two, which
        // is free when they match. "layer" against "layers" pairs five times and drops the s: 1.
        d = std::min({up + 1, row[i - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      }
      row[i] = std::min(d, big);
      diag = up;
      best = std::min(best, row[i]);
    }
    // The smallest value of a row can't shrink in later rows, so the end result is already out of
    // reach.
    if (best > limit) return big;
  }
  return std::min(row[x.size()], big);
}

std::string ClosestName(std::string_view name, const std::vector<std::string>& candidates,
                        size_t maxEdits) {
  // A name far longer than every candidate is compared by its beginning:
  // it is near none of them, and the work stays bounded.
  size_t longest = 0;
  for (const std::string& c : candidates) longest = std::max(longest, c.size());
  // With a longest candidate of 6 characters the name is cut to 28, which still leaves it at least
  // 22 edits from any of them.
  name = name.substr(0, 2 * longest + 16);
  const std::string* best = nullptr;
  size_t bestDistance = maxEdits;
  for (const std::string& c : candidates) {
    const size_t d = EditDistance(name, c, bestDistance);
    // The first hit may equal maxEdits, later ones must be strictly closer. With maxEdits 2 and
    // distances 2, 2, 1 the first is taken, the second passed over, the third wins.
    if (d <= bestDistance && (best == nullptr || d < bestDistance)) {
      best = &c;
      bestDistance = d;
    }
  }
  return best == nullptr ? std::string() : *best;
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kMap) return nullptr;
  // The last match wins, as a later entry overrides an earlier one.
  for (size_t i = keys_.size(); i-- > 0;) {
    if (EqualFold(keys_[i], key)) return &items_[i];
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

Value& Value::Set(std::string key, Value v) {
  // Anything that is not a map, null included, is dropped and replaced by an empty map.
  if (kind_ != Kind::kMap) *this = Map();
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (EqualFold(keys_[i], key)) {
      // The newer spelling of the key is kept. The returned reference, like pointers from Find, is
      // good until the next append to this map.
      keys_[i] = std::move(key);
      items_[i] = std::move(v);
      return items_[i];
    }
  }
  keys_.push_back(std::move(key));
  items_.push_back(std::move(v));
  return items_.back();
}

std::string Value::ScalarText() const {
  switch (kind_) {
    case Kind::kBool:
      return b_ ? "true" : "false";
    case Kind::kInt:
      return base::FormatInt(i_);
    case Kind::kFloat:
      return base::FormatG(d_);
    case Kind::kText:
      return s_;
    default:
      return "";
  }
}

std::string Value::Literal() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return std::string("bool(") + (b_ ? "true" : "false") + ")";
    case Kind::kInt:
      return "integer(" + base::FormatInt(i_) + ")";
    case Kind::kFloat:
      return "float(" + base::FormatG(d_) + ")";
    case Kind::kText:
      return "text(" + base::Quote(s_) + ")";
    case Kind::kList: {
      std::string out = "list{";
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i) out += ", ";
        out += items_[i].Literal();
      }
      return out + "}";
    }
    case Kind::kMap: {
      std::string out = "map{";
      for (size_t i = 0; i < keys_.size(); ++i) {
        if (i) out += ", ";
        out += base::Quote(keys_[i]) + ": " + items_[i].Literal();
      }
      return out + "}";
    }
  }
  return "";
}

bool operator==(const Value& a, const Value& b) {
  // Kinds must match, so Int(3) differs from Float(3). For maps the order and letter case of the
  // keys count too, unlike in Find.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.b_ == b.b_;
    case Value::Kind::kInt:
      return a.i_ == b.i_;
    case Value::Kind::kFloat:
      return a.d_ == b.d_;
    case Value::Kind::kText:
      return a.s_ == b.s_;
    case Value::Kind::kList:
      return a.items_ == b.items_;
    case Value::Kind::kMap:
      return a.keys_ == b.keys_ && a.items_ == b.items_;
  }
  return false;
}

namespace {

// The parts are views into key, which LookupParts relies on. There is at least one, and empty ones
// are kept: "a..b" gives "a", "" and "b".
std::vector<std::string_view> SplitDots(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

const Value* LookupParts(const Value& node, std::string_view key,
                         const std::vector<std::string_view>& parts, size_t from) {
  if (from == parts.size()) return &node;
  if (!node.is_map()) return nullptr;
  // Try the longest joined member name first, so that a flat "a.b" beside a
  // section "a" is found the same way either is written.
  for (size_t to = parts.size(); to > from; --to) {
    // Offsets into key let the joined name be cut from it without building a string. For "a.b.c"
    // the names tried are "a.b.c", "a.b" and "a"; one that leads nowhere further down falls
    // through to the next shorter.
    size_t begin = static_cast<size_t>(parts[from].data() - key.data());
    size_t end = static_cast<size_t>(parts[to - 1].data() - key.data()) + parts[to - 1].size();
    const Value* child = node.Find(key.substr(begin, end - begin));
    if (child == nullptr) continue;
    if (const Value* found = LookupParts(*child, key, parts, to)) return found;
  }
  return nullptr;
}

}  // namespace

const Value* LookupPath(const Value& root, std::string_view dotted_key) {
  std::vector<std::string_view> parts = SplitDots(dotted_key);
  return LookupParts(root, dotted_key, parts, 0);
}

void MergeInto(Value& dst, const Value& src) {
  if (!dst.is_map() || !src.is_map()) {
    dst = src;
    return;
  }
  for (size_t i = 0; i < src.keys().size(); ++i) {
    Value* existing = dst.Find(src.keys()[i]);
    // Only two maps are merged. {a: {x: 1, y: 2}} with {a: {y: 3}} gives {a: {x: 1, y: 3}}, while
    // a scalar or list in src replaces all of a.
    if (existing != nullptr && existing->is_map() && src.values()[i].is_map()) {
      MergeInto(*existing, src.values()[i]);
    } else {
      dst.Set(src.keys()[i], src.values()[i]);
    }
  }
}

bool SetPath(Value& root, std::string_view dotted_key, Value v) {
  std::vector<std::string_view> parts = SplitDots(dotted_key);
  Value* node = &root;
  if (node->is_null()) *node = Value::Map();
  // Unlike LookupPath, takes one part per level and doesn't look for names with dots in them.
  // Below a section made here everything is new, so a false return leaves the tree as it was.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Value* child = node->Find(parts[i]);
    if (child == nullptr) {
      child = &node->Set(std::string(parts[i]), Value::Map());
    } else if (!child->is_map()) {
      return false;
    }
    node = child;
  }
  Value* last = node->Find(parts.back());
  if (last != nullptr && last->is_map() && v.is_map()) {
    MergeInto(*last, v);
  } else if (last != nullptr && last->is_map()) {
    // A scalar or list must not wipe out a whole section: setting "VarGrid" to 5 fails when
    // VarGrid is a map.
    return false;
  } else {
    node->Set(std::string(parts.back()), std::move(v));
  }
  return true;
}

}  // namespace tovra::tovrautil
