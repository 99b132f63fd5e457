/*
 * Resolves a configuration key to a single value and converts it to the type the caller asks for.
 * A typed getter goes through TypedRead, which calls Resolve and then one of the To...
 * conversions; Resolve takes an explicitly set flag or hands over to ResolveUnflagged for the
 * environment, the file and the default. Nothing is cached, so a change to a flag, the
 * environment, the file values or the active command shows in the next read. Defaults and flags
 * are stored under lower-case keys and looked up the same way. A key that nothing defines gives a
 * null value, which the conversions read as empty, zero or false.
 */
#include "tovrautil/store.h"

#include <unistd.h>

#include <cctype>
#include <cmath>

#include "base/text.h"
#include "tovrautil/configfile.h"
#include "tovrautil/options.h"

namespace tovra::tovrautil {
namespace {

// The caller's want completes the sentence and so brings its own article, as in "an integer".
Error BadValue(std::string_view key, const Value& v, std::string_view want) {
  std::string shown = v.kind() == Value::Kind::kText ? base::Quote(v.s()) : v.Literal();
  return Error("tovra: option " + std::string(key) + ": the value " + shown + " is not " +
               std::string(want));
}

// Walks up from cmd through its parents, cmd itself included. A null pointer on either side gives
// false.
bool IsAncestorOrSelf(const Command* maybe, const Command* cmd) {
  for (const Command* c = cmd; c != nullptr; c = c->parent()) {
    if (c == maybe) return true;
  }
  return false;
}

}  // namespace

void Store::SetDefault(std::string_view key, Value v) { defaults_[Lower(key)] = std::move(v); }

// Several flags may share a key, and their binding order decides between them in FlagFor. The
// store keeps the bare pointer, so a flag must stay alive as long as the store is read.
void Store::BindFlag(std::string_view key, Flag* flag) { flags_[Lower(key)].push_back(flag); }

Status Store::ReadConfigFile(const std::string& path) {
  // The qualifier is needed: inside this member the plain name would find Store::ReadConfigFile
  // itself. A failure returns here, before file_ is touched.
  TOVRA_ASSIGN_OR_RETURN(Value root, tovrautil::ReadConfigFile(path));
  file_ = std::move(root);
  return base::Ok();
}

void Store::SetFileValues(Value root) { file_ = std::move(root); }

const Flag* Store::FlagFor(std::string_view key) const {
  auto it = flags_.find(Lower(key));
  if (it == flags_.end() || it->second.empty()) return nullptr;
  const std::vector<Flag*>& bound = it->second;
  // A sole flag is returned even when the active command does not own it.
  if (bound.size() == 1) return bound[0];
  if (active_ != nullptr) {
    for (const Flag* f : bound) {
      // The first match in binding order wins, be it the command's own flag or a persistent one of
      // an ancestor, so an ancestor's flag bound earlier comes before the command's own.
      if (f->owner() == active_) return f;
      if (f->persistent() && IsAncestorOrSelf(f->owner(), active_)) return f;
    }
    // Flags of unrelated commands must not leak in, even if they were set, so the key falls back
    // to its other sources.
    return nullptr;
  }
  // No command runs (the web form reading every option): the first flag
  // that was set explicitly, else the first one.
  for (const Flag* f : bound) {
    if (f->changed()) return f;
  }
  return bound[0];
}

std::string Store::EnvName(std::string_view key) {
  std::string name = std::string(kEnvPrefix) + "_";
  // For example "VarGrid.Xnests" becomes "TOVRA_VARGRID_XNESTS".
  for (char c : key) name.push_back(c == '.' ? '_' : static_cast<char>(std::toupper(c)));
  return name;
}

std::vector<std::pair<std::string, std::string>> Store::PrefixedEnvironment() const {
  const std::string prefix = std::string(kEnvPrefix) + "_";
  std::vector<std::pair<std::string, std::string>> out;
  auto take = [&](std::string_view entry) {
    const size_t eq = entry.find('=');
    // The prefix has six characters, so "TOVRA_=x", with its equals sign at index 6, names no
    // option and is skipped. The split is at the first equals sign: "TOVRA_X=a=b" gives the value
    // "a=b".
    if (eq == std::string_view::npos || eq <= prefix.size()) return;
    if (!EqualFold(entry.substr(0, prefix.size()), prefix)) return;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  };
  // An empty list that was set still counts as the environment, which lets a caller shut out the
  // process environment.
  if (env_) {
    for (const std::string& e : *env_) take(e);
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) take(*e);
  }
  return out;
}

Store::Resolved Store::Resolve(std::string_view key) const {
  const Flag* f = FlagFor(key);
  if (f != nullptr && f->changed()) {
    Resolved r;
    r.value = f->value();
    r.source = Source::kFlag;
    return r;
  }
  // A flag that was not set explicitly gives no value of its own, but it is passed on because its
  // kind decides how an environment text is parsed.
  return ResolveUnflagged(key, f);
}

Value Store::Unflagged(std::string_view key) const {
  return ResolveUnflagged(key, FlagFor(key)).value;
}

Store::Source Store::UnflaggedSource(std::string_view key) const {
  return ResolveUnflagged(key, FlagFor(key)).source;
}

Store::Resolved Store::ResolveUnflagged(std::string_view key, const Flag* f) const {
  Resolved r;
  // The environment counts for every option, also one that the running
  // command has no flag for; the text is parsed as the option's flags
  // parse it.
  const std::string want = EnvName(key);
  for (auto& [name, text] : PrefixedEnvironment()) {
    // The comparison ignores case, so two variables may name the same key; the first in
    // environment order wins.
    if (!EqualFold(name, want)) continue;
    // The option table is asked only when no flag applies. If it does not know the key either, the
    // text stays a plain text.
    const Option* o = f == nullptr ? FindOption(key) : nullptr;
    Result<Value> v = f != nullptr   ? ParseFlagText(text, f->kind())
                      : o != nullptr ? ParseFlagText(text, o->kind)
                                     : Result<Value>(Value::Text(text));
    r.value = v.ok() ? std::move(v).value() : Value::Text(text);
    r.source = Source::kEnvironment;
    r.envName = name;
    return r;
  }
  const Value* fv = LookupPath(file_, key);
  // A key written with a null value in the file counts as absent and lets the default through.
  if (fv != nullptr && !fv->is_null()) {
    r.value = *fv;
    r.source = Source::kFile;
    return r;
  }
  auto d = defaults_.find(Lower(key));
  if (d != defaults_.end()) {
    r.value = d->second;
    r.source = Source::kDefault;
  }
  return r;
}

// A default alone is enough to make a key set, so true does not mean that the user supplied a
// value.
bool Store::IsSet(std::string_view key) const { return !Get(key).is_null(); }

Result<std::string> ToText(const Value& v, std::string_view key) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return std::string();
    case Value::Kind::kList:
    case Value::Kind::kMap:
      return BadValue(key, v, "a text");
    default:
      return v.ScalarText();
  }
}

Result<int64_t> ToInt(const Value& v, std::string_view key) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return int64_t{0};
    case Value::Kind::kInt:
      return v.i();
    case Value::Kind::kFloat:
      // A whole number written with a point reads; a fraction is refused
      // rather than cut off.
      if (std::isfinite(v.d()) && v.d() == std::trunc(v.d()) && std::fabs(v.d()) < 9.2e18) {
        // The bound of 9.2e18 lies just below 2^63, about 9.223e18, so the cast cannot overflow.
        // 3.0 gives 3, while 3.5, NaN and the infinities fail the test above.
        return static_cast<int64_t>(v.d());
      }
      return BadValue(key, v, "an integer");
    case Value::Kind::kText:
      if (auto i = ParseInt(TrimSpace(v.s()))) return *i;
      return BadValue(key, v, "an integer");
    default:
      return BadValue(key, v, "an integer");
  }
}

Result<double> ToFloat(const Value& v, std::string_view key) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return 0.0;
    case Value::Kind::kInt:
      // Integers beyond 2^53 may be rounded here, since a double cannot hold each of them exactly.
      return static_cast<double>(v.i());
    case Value::Kind::kFloat:
      return v.d();
    case Value::Kind::kText:
      if (auto d = ParseFloat(TrimSpace(v.s()))) return *d;
      return BadValue(key, v, "a number");
    default:
      return BadValue(key, v, "a number");
  }
}

Result<bool> ToBool(const Value& v, std::string_view key) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return false;
    case Value::Kind::kBool:
      return v.b();
    case Value::Kind::kInt:
      // Only 0 and 1 pass; 2 is refused, and so is the float 1.0, which ends in the default case.
      if (v.i() == 0 || v.i() == 1) return v.i() == 1;
      return BadValue(key, v, "a boolean (true or false)");
    case Value::Kind::kText:
      if (auto b = ParseBool(TrimSpace(v.s()))) return *b;
      return BadValue(key, v, "a boolean (true or false)");
    default:
      return BadValue(key, v, "a boolean (true or false)");
  }
}

Result<std::vector<std::string>> ToTextList(const Value& v, std::string_view key) {
  std::vector<std::string> out;
  switch (v.kind()) {
    case Value::Kind::kNull:
      return out;
    case Value::Kind::kList:
      for (const Value& item : v.items()) {
        // Nested lists and maps have no single text. The error shows the whole list, not just the
        // item at fault.
        if (item.is_list() || item.is_map()) return BadValue(key, v, "a list of texts");
        out.push_back(item.ScalarText());
      }
      return out;
    case Value::Kind::kText: {
      std::string_view s = v.s();
      size_t i = 0;
      while (i < s.size()) {
        while (i < s.size() && TrimSpace(s.substr(i, 1)).empty()) ++i;
        size_t start = i;
        while (i < s.size() && !TrimSpace(s.substr(i, 1)).empty()) ++i;
        // The word is empty only when trailing white space ran to the end. With "a b " the third
        // round skips to index 4, finds start equal to i and adds nothing.
        if (i > start) out.emplace_back(s.substr(start, i - start));
      }
      return out;
    }
    default:
      return BadValue(key, v, "a list of texts");
  }
}

Result<std::vector<int64_t>> ToIntList(const Value& v, std::string_view key) {
  std::vector<int64_t> out;
  switch (v.kind()) {
    case Value::Kind::kNull:
      return out;
    case Value::Kind::kList:
      for (const Value& item : v.items()) {
        auto i = ToInt(item, key);
        // ToInt reads null as 0, so a null item has to be refused separately or it would slip in
        // as a zero. Whole floats pass: [1, 2.0] gives 1 and 2.
        if (!i.ok() || item.is_null()) return BadValue(key, v, "a list of integers");
        out.push_back(*i);
      }
      return out;
    case Value::Kind::kInt:
      return std::vector<int64_t>{v.i()};
    case Value::Kind::kText: {
      std::string s = v.s();
      for (char& c : s) {
        // Commas become blanks in a copy, so the error below can still show the text as given.
        // "1,,2" turns into "1  2" and gives two numbers; empty fields vanish.
        if (c == ',') c = ' ';
      }
      auto words = ToTextList(Value::Text(s), key);
      // The result is used unchecked because ToTextList has no failing path for a text value.
      for (const std::string& w : *words) {
        auto i = ParseInt(w);
        if (!i) return BadValue(key, v, "a list of integers");
        out.push_back(*i);
      }
      return out;
    }
    default:
      return BadValue(key, v, "a list of integers");
  }
}

namespace {

// A typed read of the resolved value; a value from the environment that
// does not convert names its variable.
template <class F>
auto TypedRead(const Store& store, std::string_view key, F convert) {
  // One Resolve call supplies both the value and its source, so the variable named in the error is
  // the one the value came from.
  Store::Resolved r = store.Resolve(key);
  auto v = convert(r.value, key);
  if (!v.ok() && r.source == Store::Source::kEnvironment) {
    return decltype(v)(
        Error(v.error().message() + " (set by the environment variable " + r.envName + ")"));
  }
  return v;
}

// A text with a NUL character would be cut there by the system (a path
// "res\0evil.shp" names res), so no option may hold one.
Status NoNul(std::string_view text, std::string_view key) {
  if (text.find('\0') == std::string_view::npos) return Status();
  return base::InvalidArgumentError("tovra: option " + std::string(key) +
                                    ": the value holds a NUL character, which no path, name or "
                                    "expression may contain");
}

}  // namespace

Result<std::string> Store::GetString(std::string_view key) const {
  return TypedRead(*this, key, [](const Value& v, std::string_view k) -> Result<std::string> {
    TOVRA_ASSIGN_OR_RETURN(std::string s, ToText(v, k));
    // The check runs inside the converter, so its error also gets the name of the environment
    // variable from TypedRead.
    TOVRA_RETURN_IF_ERROR(NoNul(s, k));
    return s;
  });
}
Result<int64_t> Store::GetInt(std::string_view key) const { return TypedRead(*this, key, ToInt); }
Result<double> Store::GetFloat(std::string_view key) const {
  return TypedRead(*this, key, ToFloat);
}
Result<bool> Store::GetBool(std::string_view key) const { return TypedRead(*this, key, ToBool); }
Result<std::vector<std::string>> Store::GetStringSlice(std::string_view key) const {
  return TypedRead(*this, key,
                   [](const Value& v, std::string_view k) -> Result<std::vector<std::string>> {
                     TOVRA_ASSIGN_OR_RETURN(std::vector<std::string> list, ToTextList(v, k));
                     // Each item is checked by itself, and one bad item fails the whole read.
                     for (const std::string& s : list) TOVRA_RETURN_IF_ERROR(NoNul(s, k));
                     return list;
                   });
}
Result<std::vector<int64_t>> Store::GetIntSlice(std::string_view key) const {
  return TypedRead(*this, key, ToIntList);
}

}  // namespace tovra::tovrautil
