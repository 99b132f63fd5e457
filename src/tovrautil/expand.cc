/*
 * Replaces "$" references in a text in one pass from left to right, asking a lookup callback for
 * each name found. The two environment versions share that pass and differ in what an unset
 * variable leads to: both add it to a process-wide list guarded by a mutex, and the path version
 * may also fail. Draining that list turns it into warning lines, so it is called after the
 * expansions it should report on.
 */
#include "tovrautil/expand.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/text.h"

namespace tovra::tovrautil {
namespace {

bool IsSpecial(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool IsNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable named at the start of s (the text after a "$") and the
// number of characters the reference takes. An empty name with a width
// above 0 is a broken reference whose characters are dropped.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // "${" without its brace
  }
  // Tested before the name run because digits are name characters too: "$1st" must give the
  // variable "1" and leave "st", not look up "1st".
  if (IsSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

std::string Expand(std::string_view s, const EnvLookup& lookup) {
  if (s.find('$') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size() * 2);
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // A final "$" is kept here, which also guarantees ShellName a non-empty view, as it reads s[0]
    // unchecked.
    if (c != '$' || i + 1 == s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    auto [name, width] = ShellName(s.substr(i + 1));
    if (!name.empty()) {
      // The value goes straight to the output and is not scanned again, so a "$" inside it stays
      // as it is.
      if (auto v = lookup(std::string(name))) out += *v;
    }
    // A "$" that starts no reference (width 0) is dropped with nothing else.
    i += 1 + width;
  }
  return out;
}

namespace {

struct Unset {
  std::string name;
  std::vector<std::string> options;
};

std::mutex unsetMu;
// Hold unsetMu for as long as the returned reference is used. The list is never destroyed, so it
// stays usable during static destruction.
std::vector<Unset>& UnsetNotes() {
  static std::vector<Unset>* notes = new std::vector<Unset>();
  return *notes;
}

void NoteUnset(const std::string& name, std::string_view option) {
  std::lock_guard<std::mutex> lock(unsetMu);
  std::vector<Unset>& notes = UnsetNotes();
  auto it =
      std::find_if(notes.begin(), notes.end(), [&](const Unset& u) { return u.name == name; });
  // The iterator is taken from insert because growing the vector invalidates older ones.
  if (it == notes.end()) it = notes.insert(notes.end(), Unset{name, {}});
  if (!option.empty() &&
      std::find(it->options.begin(), it->options.end(), option) == it->options.end()) {
    it->options.emplace_back(option);
  }
}

}  // namespace

std::string ExpandEnv(std::string_view s, std::string_view option) {
  return Expand(s, [option](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // A variable set to empty text is not null, so it counts as set and leaves no note.
    if (v == nullptr) {
      NoteUnset(name, option);
      return std::nullopt;
    }
    return std::string(v);
  });
}

Result<std::string> ExpandPath(std::string_view s, std::string_view option) {
  std::vector<std::string> unset;
  std::string out = Expand(s, [&](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) {
      NoteUnset(name, option);
      unset.push_back(name);
      return std::nullopt;
    }
    return std::string(v);
  });
  // "$A/o.shp" with A unset becomes "/o.shp" and fails, while "/abs/${A}o.shp" was absolute as
  // written and passes. A relative result passes too, its variable still noted for the warnings.
  if (!unset.empty() && !out.empty() && out[0] == '/' && (s.empty() || s[0] != '/')) {
    std::string names;
    for (size_t i = 0; i < unset.size(); ++i) {
      // Three names read "A, B and C"; testing i == 0 first keeps a lone name free of " and ".
      names += (i == 0 ? "" : i + 1 == unset.size() ? " and " : ", ") + unset[i];
    }
    return base::InvalidArgumentError(
        "tovra: " + std::string(option) + " = " + base::Quote(s) + " expands to " +
        base::Quote(out) + ", a path from the root directory, because the environment variable" +
        (unset.size() == 1 ? " " : "s ") + names + (unset.size() == 1 ? " is" : " are") +
        " not set; set " + (unset.size() == 1 ? "it" : "them") + " or change " +
        std::string(option));
  }
  return out;
}

std::vector<std::string> TakeExpansionWarnings() {
  std::vector<Unset> notes;
  {
    std::lock_guard<std::mutex> lock(unsetMu);
    // The swap empties the shared list under the lock, and the lines are then built without
    // holding it.
    notes.swap(UnsetNotes());
  }
  std::vector<std::string> out;
  for (const Unset& u : notes) {
    std::string line = "warning: the environment variable " + u.name +
                       " is not set, so references to it expand to nothing";
    for (size_t i = 0; i < u.options.size(); ++i) {
      line += i == 0 ? " (in " : (i + 1 == u.options.size() ? " and " : ", ");
      line += u.options[i];
    }
    if (!u.options.empty()) line += ")";
    out.push_back(line);
  }
  return out;
}

}  // namespace tovra::tovrautil
