#pragma once
// A configuration value: what a configuration file, a flag or an option
// default holds. Files give trees of maps and lists; flags and defaults give
// one typed value. Map keys keep the letter case they were written with and
// are compared without regard to case.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::tovrautil {

// The kind of an option, decided by its default: how its flag parses text
// and how actions read it.
enum class OptionKind { kText, kInt, kFloat, kBool, kTextList, kIntList, kTextMap };

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kFloat, kText, kList, kMap };

  Value() = default;
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Float(double d);
  static Value Text(std::string s);
  static Value List(std::vector<Value> items = {});
  static Value Map();
  static Value TextList(const std::vector<std::string>& items);
  static Value IntList(const std::vector<int64_t>& items);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_map() const { return kind_ == Kind::kMap; }
  bool is_list() const { return kind_ == Kind::kList; }

  bool b() const { return b_; }
  int64_t i() const { return i_; }
  double d() const { return d_; }
  const std::string& s() const { return s_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  // Map entries in insertion order.
  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<Value>& values() const { return items_; }

  // Map member by key, letter case ignored; nullptr when absent.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Sets a map member: replaces the member that matches the key ignoring
  // case (keeping its position), or appends one.
  Value& Set(std::string key, Value v);

  // Scalar text form: texts as they are, numbers as %g/%d, booleans as
  // true/false; empty for null, lists and maps.
  std::string ScalarText() const;
  // A literal of the value with its type name, for messages:
  // text("a"), integer(5), list{integer(1), text("x")}, map{"k": text("v")}.
  std::string Literal() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kNull;
  bool b_ = false;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<std::string> keys_;  // map keys, parallel to items_
  std::vector<Value> items_;       // list items or map values
};

// Whole-text number and boolean parsing. Integers: optional sign and
// decimal digits. Floats: decimal or exponent form, "inf", "nan". Booleans:
// 1 t T TRUE true True, 0 f F FALSE false False.
std::optional<int64_t> ParseInt(std::string_view s);
std::optional<double> ParseFloat(std::string_view s);
std::optional<bool> ParseBool(std::string_view s);
// Without blanks at either end.
std::string_view TrimSpace(std::string_view s);

// ASCII lower case.
std::string Lower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// The single-character insertions, deletions and substitutions that turn a
// into b, letter case ignored; limit + 1 when more than limit (the work is
// then bounded by limit times the shorter length).
size_t EditDistance(std::string_view a, std::string_view b, size_t limit);
// The candidate closest to name by EditDistance (the first of equals),
// among those within maxEdits; empty when none is.
std::string ClosestName(std::string_view name, const std::vector<std::string>& candidates,
                        size_t maxEdits);

// Looks up a key whose parts are separated by "." in a tree of maps: each
// level may hold the next part as a member of its own or a member whose
// name holds several parts with their dots ("VarGrid.Xnests" at the top).
// Letter case is ignored. nullptr when nothing is there.
const Value* LookupPath(const Value& root, std::string_view dotted_key);

// Merges src into dst (both maps): maps merge member by member, anything
// else replaces.
void MergeInto(Value& dst, const Value& src);

// Sets a dotted key in a tree of maps, making the sections on the way.
// Fails (returns false) when a part of the path already holds a non-map.
bool SetPath(Value& root, std::string_view dotted_key, Value v);

}  // namespace tovra::tovrautil
