/*
 * Reads a configuration in JSON, TOML, YAML, properties or HCL into one tree of Value maps, lists
 * and scalars. ReadConfigFile picks the format from the file name, reads the text under a size
 * limit and hands both to ParseConfig. For JSON, TOML and YAML a library parses the text and a
 * recursive converter copies its nodes, with a depth and a value count as limits; properties and
 * HCL are parsed by hand here. In each format CheckJoin sees a key before it is added, so keys
 * that differ only in case are treated alike. Failures, also those thrown by the libraries, come
 * back as errors made by ParseError.
 */
#include "tovrautil/configfile.h"

#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "base/input.h"
#include "base/text.h"

namespace tovra::tovrautil {
namespace {

// Nesting deeper than this, or more values than the budget, is refused:
// a configuration is a few hundred values, and an aliased YAML document can
// otherwise expand without bound.
constexpr int kMaxDepth = 200;
constexpr size_t kMaxValues = 100000;
// 64 MiB, passed to the reader in ReadConfigFile before any parser sees the text.
constexpr std::streamoff kMaxFileSize = 64 << 20;

Error ParseError(std::string_view name, size_t line, std::string_view msg) {
  std::string out(name);
  if (line > 0) out += ": line " + std::to_string(line);
  out += ": ";
  out += msg;
  return Error(out);
}

// A key at the top has no place above it and gets no leading dot: "" and "run" give "run", "run"
// and "static" give "run.static".
std::string Dotted(std::string_view at, std::string_view key) {
  return at.empty() ? std::string(key) : std::string(at) + "." + std::string(key);
}

// Keys are read without regard to letter case. A key about to join map (at
// names the map's place: the dotted keys above it) with the value v may
// meet a key already there that differs from it at most in case: two
// sections are merged (section by section, down to their values), but two
// values, or a value and a section, whose keys are spelled differently
// would set the same thing, and which of them counted would be an accident
// of order: an error naming both keys. (A key given again exactly as
// before keeps its format's own rule.) atBefore is at as the sections
// already there spell it.
Status CheckJoin(const Value& map, std::string_view key, const Value& v, std::string_view at,
                 std::string_view name, size_t line, std::string_view atBefore) {
  // A place that holds a plain value has no keys to compare. ParseProperties can come here with
  // one, and leaves the refusal to SetPath.
  if (!map.is_map()) return base::Ok();
  const std::string* before = nullptr;
  const Value* old = nullptr;
  // The loop does not stop at a match, so the last key that equals this one apart from case is the
  // one compared.
  for (size_t i = 0; i < map.keys().size(); ++i) {
    if (EqualFold(map.keys()[i], key)) {
      before = &map.keys()[i];
      old = &map.values()[i];
    }
  }
  if (before == nullptr) return base::Ok();
  // Two sections clash only where their values do. After Grid { Nx = 1 }, a section grid { Ny = 2
  // } passes, but grid { nx = 2 } fails one level down, and the message names Grid.Nx and grid.nx.
  // This is why both places are carried along: each keeps the spelling of its own side.
  if (old->is_map() && v.is_map()) {
    for (size_t i = 0; i < v.keys().size(); ++i) {
      TOVRA_RETURN_IF_ERROR(CheckJoin(*old, v.keys()[i], v.values()[i], Dotted(at, key), name, line,
                                      Dotted(atBefore, *before)));
    }
    return base::Ok();
  }
  // The same spelling passes whatever the two sides hold, even a value where a section was; the
  // caller then decides what becomes of the old one.
  if (*before == key) return base::Ok();
  return ParseError(name, line,
                    "the keys " + base::Quote(Dotted(atBefore, *before)) + " and " +
                        base::Quote(Dotted(at, key)) +
                        " differ only in letter case, and keys are read without regard to "
                        "case: keep one");
}

// Adds key to map after CheckJoin: a section given again is merged into
// the one before.
void Join(Value& map, const std::string& key, Value v) {
  // This step cannot fail, so it relies on CheckJoin having passed the same map, key and value
  // just before, as the three converters do.
  Value* old = map.Find(key);
  if (old != nullptr && old->is_map() && v.is_map()) {
    MergeInto(*old, v);
  } else {
    map.Set(key, std::move(v));
  }
}

// Writes one code point as one to four bytes, the lead byte holding the top bits and each further
// byte six more. U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29. There is no check
// of the upper limit here: ParseString refuses values above 0x10FFFF, and the pairs joined in
// Unescape cannot go beyond it.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The whole text must be hex digits. An empty text, a sign or a stray character gives nullopt, as
// does a value over 32 bits, so callers need only check the length they cut out.
std::optional<uint32_t> Hex(std::string_view s) {
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A plain number token: integer (decimal, 0x hex, 0o octal) or float.
std::optional<Value> NumberToken(std::string_view s) {
  // An empty result means "not a number" and is no error in itself: YAMLScalar then takes the
  // token as a text, while the HCL parser refuses it.
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  // 0x1F gives 31 and -0o17 gives -15. A bare "0x" is too short for this branch and fails in the
  // float scan below, where the x is left over.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
    int base = body[1] == 'x' ? 16 : 8;
    int64_t v = 0;
    auto r = std::from_chars(body.data() + 2, body.data() + body.size(), v, base);
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
    return Value::Int(neg ? -v : v);
  }
  bool is_int = true;
  for (char c : body) {
    if (c < '0' || c > '9') is_int = false;
  }
  if (is_int) {
    int64_t v = 0;
    // The minus sign is parsed together with the digits because the lowest int64,
    // -9223372036854775808, has a magnitude that does not fit on its own. A plus sign is left out,
    // since from_chars does not take one. Leading zeros do not mean octal: 010 is 10.
    std::string digits = neg ? "-" + std::string(body) : std::string(body);
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // An integer too large for int64 is not refused but goes on to the float scan, so
    // 9223372036854775808 becomes a float of about 9.22e18.
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return Value::Int(v);
  }
  // Floats: digits, one optional point, an optional exponent.
  size_t i = 0;
  // Digits on both sides of the point are counted together, so "5." and ".5" are numbers and "."
  // is not. The form is checked by hand because from_chars would also take words such as "inf" and
  // "nan", which must stay texts or errors here.
  size_t digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double d = 0;
  // from_chars refuses a leading plus, so +1.5 is parsed as 1.5.
  std::string text(s[0] == '+' ? s.substr(1) : s);
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ptr != text.data() + text.size()) return std::nullopt;
  // Beyond the range of a double, from_chars leaves d at 0; the value is
  // an infinity (or a zero for a tiny one), as strtod gives it.
  if (r.ec == std::errc::result_out_of_range) d = std::strtod(text.c_str(), nullptr);
  return Value::Float(d);
}

// ---- JSON ----

Result<Value> FromJSON(const nlohmann::ordered_json& j, int depth, size_t& budget,
                       std::string_view name, const std::string& at) {
  if (depth > kMaxDepth) return ParseError(name, 0, "nested too deeply");
  // The count is passed by reference, so it covers the whole document and not one branch.
  // Containers cost one as well as scalars: {"a": [1, 2]} costs 4.
  if (++budget > kMaxValues) return ParseError(name, 0, "too many values");
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object: {
      Value m = Value::Map();
      for (auto it = j.begin(); it != j.end(); ++it) {
        // The value is converted in full before the key is checked, because CheckJoin has to walk
        // its sections to find clashes further down.
        TOVRA_ASSIGN_OR_RETURN(Value v,
                               FromJSON(it.value(), depth + 1, budget, name, Dotted(at, it.key())));
        // The line is 0, as the parsed JSON values are not asked for one. The place is passed
        // twice because at this level both keys lie in the same section; the two can only part
        // inside CheckJoin.
        TOVRA_RETURN_IF_ERROR(CheckJoin(m, it.key(), v, at, name, 0, at));
        Join(m, it.key(), std::move(v));
      }
      return m;
    }
    case nlohmann::ordered_json::value_t::array: {
      Value l = Value::List();
      for (const auto& e : j) {
        // Items keep the place of their list, without an index, so a message about a key inside a
        // list names only the keys around it.
        TOVRA_ASSIGN_OR_RETURN(Value v, FromJSON(e, depth + 1, budget, name, at));
        l.items().push_back(std::move(v));
      }
      return l;
    }
    case nlohmann::ordered_json::value_t::string:
      return Value::Text(j.get<std::string>());
    case nlohmann::ordered_json::value_t::boolean:
      return Value::Bool(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
      return Value::Int(j.get<int64_t>());
    // The library gives non-negative integers this unsigned type, so ordinary counts come through
    // here. Those above INT64_MAX turn into floats, the same rule that NumberToken follows for
    // YAML and HCL.
    case nlohmann::ordered_json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return Value::Float(static_cast<double>(u));
      return Value::Int(static_cast<int64_t>(u));
    }
    case nlohmann::ordered_json::value_t::number_float:
      return Value::Float(j.get<double>());
    // A JSON null ends here and becomes an empty Value, which keeps the key in the map.
    default:
      return Value();
  }
}

// ---- TOML ----

Result<Value> FromTOML(const toml::node& n, int depth, size_t& budget, std::string_view name,
                       const std::string& at) {
  if (depth > kMaxDepth) return ParseError(name, 0, "nested too deeply");
  if (++budget > kMaxValues) return ParseError(name, 0, "too many values");
  if (const toml::table* t = n.as_table()) {
    Value m = Value::Map();
    for (auto&& [k, v] : *t) {
      const std::string key(k.str());
      TOVRA_ASSIGN_OR_RETURN(Value cv, FromTOML(v, depth + 1, budget, name, Dotted(at, key)));
      // The library's table hands out its keys sorted, not in file order. With "run" written
      // before "Run", the capital one still comes first, so the line reported belongs to the
      // second key in sorted order.
      TOVRA_RETURN_IF_ERROR(
          CheckJoin(m, key, cv, at, name, static_cast<size_t>(k.source().begin.line), at));
      Join(m, key, std::move(cv));
    }
    return m;
  }
  if (const toml::array* a = n.as_array()) {
    Value l = Value::List();
    for (const toml::node& e : *a) {
      TOVRA_ASSIGN_OR_RETURN(Value cv, FromTOML(e, depth + 1, budget, name, at));
      l.items().push_back(std::move(cv));
    }
    return l;
  }
  // value_exact does not convert between types, so the integer 1 cannot be taken for a float or a
  // boolean, and the order of these tests does not matter.
  if (auto s = n.value_exact<std::string>()) return Value::Text(*s);
  if (auto i = n.value_exact<int64_t>()) return Value::Int(*i);
  if (auto d = n.value_exact<double>()) return Value::Float(*d);
  if (auto b = n.value_exact<bool>()) return Value::Bool(*b);
  // Dates and times keep their written form.
  std::ostringstream os;
  if (auto v = n.as_date())
    os << *v;
  else if (auto t = n.as_time())
    os << *t;
  else if (auto dt = n.as_date_time())
    os << *dt;
  return Value::Text(os.str());
}

// ---- YAML ----

Value YAMLScalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() == "!") return Value::Text(s);  // quoted: always a text
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  // Only these spellings are booleans. Words such as yes, no, on and off fall through to the end
  // and stay texts.
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return Value::Float(HUGE_VAL);
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Value::Float(-HUGE_VAL);
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value::Float(std::nan(""));
  // Tried after the named constants, and a token that merely begins like a number, such as 1.2.3,
  // fails as a whole and stays a text.
  if (auto v = NumberToken(s)) return *v;
  return Value::Text(s);
}

Result<Value> FromYAML(const YAML::Node& n, int depth, size_t& budget, std::string_view name,
                       const std::string& at) {
  if (depth > kMaxDepth) return ParseError(name, 0, "nested too deeply");
  // An alias shares the node it refers to, and each use converts that node again and costs its
  // full count again. Six nested levels of ten aliases would come to more than a million values
  // from a few short lines; the count stops that at value 100001.
  if (++budget > kMaxValues) return ParseError(name, 0, "too many values (aliases expand too far)");
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Value m = Value::Map();
      for (auto it = n.begin(); it != n.end(); ++it) {
        // A list or a map is valid as a YAML key but has no place in a dotted name. The library
        // counts lines from 0, hence the + 1 here and below.
        if (!it->first.IsScalar()) {
          return ParseError(name, static_cast<size_t>(it->first.Mark().line) + 1,
                            "a map key must be a plain value");
        }
        // The key is taken as written, without YAMLScalar, so 1 and true are the keys "1" and
        // "true".
        const std::string& key = it->first.Scalar();
        TOVRA_ASSIGN_OR_RETURN(Value v,
                               FromYAML(it->second, depth + 1, budget, name, Dotted(at, key)));
        TOVRA_RETURN_IF_ERROR(
            CheckJoin(m, key, v, at, name, static_cast<size_t>(it->first.Mark().line) + 1, at));
        Join(m, key, std::move(v));
      }
      return m;
    }
    case YAML::NodeType::Sequence: {
      Value l = Value::List();
      for (auto it = n.begin(); it != n.end(); ++it) {
        TOVRA_ASSIGN_OR_RETURN(Value v, FromYAML(*it, depth + 1, budget, name, at));
        l.items().push_back(std::move(v));
      }
      return l;
    }
    case YAML::NodeType::Scalar:
      return YAMLScalar(n);
    // A key with nothing after its colon comes here and gives an empty Value.
    default:
      return Value();
  }
}

// ---- properties ----

// Splits into logical lines: a line ending in an odd number of backslashes
// continues on the next, whose leading blanks are dropped.
struct LogicalLine {
  std::string text;
  // The line on which the text starts, counted from 1; after joining, an error in a continued part
  // is still reported at this line.
  size_t line;
};

std::vector<LogicalLine> PropertyLines(std::string_view text) {
  std::vector<LogicalLine> out;
  size_t pos = 0, line = 0;
  std::string cur;
  size_t cur_line = 0;
  bool continuing = false;
  // The bound is inclusive so that the piece after the last line break is visited too: it may be a
  // last line without a break, or an empty piece that closes a continuation.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    // This has to come before the backslashes are counted, or in a file with CRLF line ends no
    // line would seem to end in one.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    ++line;
    size_t lead = 0;
    while (lead < raw.size() && (raw[lead] == ' ' || raw[lead] == '\t' || raw[lead] == '\f'))
      ++lead;
    raw.remove_prefix(lead);
    if (!continuing) {
      cur.clear();
      cur_line = line;
      // Tested only at the start of a logical line. In a continuation a leading # belongs to the
      // value, so "a=1\" followed by "#2" gives "a=1#2"; and a comment that ends in a backslash
      // does not swallow the next line.
      if (raw.empty() || raw[0] == '#' || raw[0] == '!') {
        pos = end + 1;
        continue;
      }
    }
    size_t slashes = 0;
    while (slashes < raw.size() && raw[raw.size() - 1 - slashes] == '\\') ++slashes;
    // An even number of backslashes is a row of escaped ones: a value ending in two holds one
    // backslash and ends there.
    if (slashes % 2 == 1) {
      cur.append(raw.substr(0, raw.size() - 1));
      continuing = true;
    } else {
      cur.append(raw);
      continuing = false;
      out.push_back({cur, cur_line});
    }
    pos = end + 1;
  }
  // Reached when the very last line ends in a continuing backslash with no line break after it;
  // what was gathered so far still counts as a line.
  if (continuing && !cur.empty()) out.push_back({cur, cur_line});
  return out;
}

// Unescapes a key or value; the error names what is wrong.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A lone backslash at the very end has nothing to escape and is kept.
    if (c != '\\' || i + 1 == s.size()) {
      out.push_back(c);
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        std::optional<uint32_t> hex;
        // i stands on the u, so the four digits are at i + 1 to i + 4 and the last of them must
        // lie inside the text.
        if (i + 4 < s.size()) hex = Hex(s.substr(i + 1, 4));
        if (!hex) return Error("malformed \\uXXXX escape");
        uint32_t cp = *hex;
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < s.size() && s.substr(i + 1, 2) == "\\u") {
          auto low = Hex(s.substr(i + 3, 4));
          if (low && *low >= 0xDC00 && *low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        AppendUTF8(out, cp);
        break;
      }
      default:
        // Any other escaped character stands for itself, which is how a key can hold "=", ":" or a
        // blank.
        out.push_back(e);
    }
  }
  return out;
}

// ---- HCL ----

class HCLParser {
 public:
  // Keeps views of both texts, which must outlive the parser. The position, line and value count
  // are never set back, so one parser serves one text.
  HCLParser(std::string_view text, std::string_view name) : t_(text), name_(name) {}

  Result<Value> Parse() {
    Value root = Value::Map();
    TOVRA_RETURN_IF_ERROR(ParseBody(root, false, 0));
    return root;
  }

 private:
  // Reports the line reached so far, so each step that moves past a line break must also advance
  // line_.
  Error Fail(std::string_view msg) const { return ParseError(name_, line_, msg); }

  bool AtEnd() const { return p_ >= t_.size(); }
  // Gives a zero byte past the end, so tests for a certain character need no check of the length.
  // Code that must tell the end from a zero byte in the text asks AtEnd.
  char Peek(size_t ahead = 0) const { return p_ + ahead < t_.size() ? t_[p_ + ahead] : '\0'; }

  // Skips blanks and comments; with newlines true also line breaks.
  Status Skip(bool newlines) {
    while (!AtEnd()) {
      char c = Peek();
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n' && newlines) {
        ++p_;
        ++line_;
      } else if (c == '#' || (c == '/' && Peek(1) == '/')) {
        while (!AtEnd() && Peek() != '\n') ++p_;
      } else if (c == '/' && Peek(1) == '*') {
        size_t end = t_.find("*/", p_ + 2);
        if (end == std::string_view::npos) return Fail("unterminated /* comment");
        for (size_t i = p_; i < end; ++i) line_ += t_[i] == '\n';
        p_ = end + 2;
      } else {
        break;
      }
    }
    return base::Ok();
  }

  static bool IdentStart(char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  // Dots are let in so that ParseKey can take a dotted key in one piece and split it afterwards.
  // Heredoc markers use the same set.
  static bool IdentChar(char c) {
    return IdentStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
  }

  // A key or label: an identifier (dots split it into sections) or a quoted
  // text (taken whole).
  Result<std::vector<std::string>> ParseKey() {
    if (Peek() == '"') {
      TOVRA_ASSIGN_OR_RETURN(std::string s, ParseString());
      return std::vector<std::string>{s};
    }
    if (!IdentStart(Peek())) return Fail(std::string("expected a key, found ") + Describe());
    size_t start = p_;
    while (!AtEnd() && IdentChar(Peek())) ++p_;
    std::string_view ident = t_.substr(start, p_ - start);
    std::vector<std::string> parts;
    // run.grid gives the parts run and grid. A part can be empty after a doubled dot or a dot at
    // the end, and both are refused; a leading dot has already failed as no start of a key.
    size_t s = 0;
    while (true) {
      size_t dot = ident.find('.', s);
      std::string_view part =
          ident.substr(s, dot == std::string_view::npos ? std::string_view::npos : dot - s);
      if (part.empty()) return Fail("empty part in key " + std::string(ident));
      parts.emplace_back(part);
      if (dot == std::string_view::npos) break;
      s = dot + 1;
    }
    return parts;
  }

  std::string Describe() const {
    if (AtEnd()) return "end of file";
    char c = Peek();
    if (c == '\n') return "end of line";
    return std::string("\"") + c + "\"";
  }

  // Walks from obj down the leading parts of path, making the sections that are missing, and adds
  // v under the last part. For a.b.c it finds or makes a and b and then sets c.
  Status Put(Value& obj, const std::vector<std::string>& path, Value v) {
    Value* node = &obj;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      Value* child = node->Find(path[i]);
      if (child == nullptr) {
        child = &node->Set(path[i], Value::Map());
      } else if (!child->is_map()) {
        return Fail("key " + path[i] + " is both a value and a section");
      }
      node = child;
    }
    // The place for messages is at_ plus the leading parts. at_ must therefore be back at the
    // enclosing body when Put is called, which ParseBody sees to; otherwise the path would appear
    // twice.
    std::string at = at_;
    for (size_t i = 0; i + 1 < path.size(); ++i) at = Dotted(at, path[i]);
    TOVRA_RETURN_IF_ERROR(CheckJoin(*node, path.back(), v, at, name_, line_, at));
    Value* last = node->Find(path.back());
    if (last != nullptr && last->is_map() && v.is_map()) {
      MergeInto(*last, v);
    } else {
      node->Set(path.back(), std::move(v));
    }
    return base::Ok();
  }

  // Reads items into obj up to the end of the text or, when braced, through the closing brace,
  // whose opening one the caller has already taken. The file itself, blocks and object values all
  // go through here, so they share the same item rules.
  Status ParseBody(Value& obj, bool braced, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    while (true) {
      TOVRA_RETURN_IF_ERROR(Skip(true));
      if (AtEnd()) {
        if (braced) return Fail("missing closing }");
        return base::Ok();
      }
      if (Peek() == '}') {
        if (!braced) return Fail("unexpected }");
        ++p_;
        return base::Ok();
      }
      TOVRA_ASSIGN_OR_RETURN(std::vector<std::string> path, ParseKey());
      TOVRA_RETURN_IF_ERROR(Skip(false));
      if (Peek() == '=' || Peek() == ':') {
        ++p_;
        TOVRA_RETURN_IF_ERROR(Skip(false));
        const std::string outer = Enter(path);
        Result<Value> v = ParseValue(depth + 1);
        // Put back before the result is looked at, so that at_ is right on the failing path as
        // well.
        at_ = outer;
        if (!v.ok()) return v.error();
        TOVRA_RETURN_IF_ERROR(Put(obj, path, std::move(v).value()));
      } else {
        // A block: labels, then a braced body.
        while (Peek() == '"' || IdentStart(Peek())) {
          TOVRA_ASSIGN_OR_RETURN(std::vector<std::string> label, ParseKey());
          // Labels become further sections: run "steady" { n = 1 } stores run.steady.n, the same
          // as run.steady { n = 1 }. A second block with the same path is merged into the first by
          // Put.
          path.insert(path.end(), label.begin(), label.end());
          TOVRA_RETURN_IF_ERROR(Skip(false));
        }
        if (Peek() != '{') return Fail("expected = or { after key, found " + Describe());
        ++p_;
        Value body = Value::Map();
        const std::string outer = Enter(path);
        Status st = ParseBody(body, true, depth + 1);
        at_ = outer;
        TOVRA_RETURN_IF_ERROR(st);
        TOVRA_RETURN_IF_ERROR(Put(obj, path, std::move(body)));
      }
      // An item ends at a line break, a comma, a closing brace or the end.
      TOVRA_RETURN_IF_ERROR(Skip(false));
      // A comma lets a further item follow on the same line: a = 1, b = 2 is accepted and a = 1 b
      // = 2 is not. A closing brace is only looked at here and is taken at the top of the loop.
      if (Peek() == ',') {
        ++p_;
      } else if (!AtEnd() && Peek() != '\n' && Peek() != '}') {
        return Fail("unexpected " + Describe() + " after value");
      }
    }
  }

  Result<Value> ParseValue(int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    if (++values_ > kMaxValues) return Fail("too many values");
    char c = Peek();
    if (c == '"') {
      TOVRA_ASSIGN_OR_RETURN(std::string s, ParseString());
      return Value::Text(std::move(s));
    }
    if (c == '<' && Peek(1) == '<') return ParseHeredoc();
    if (c == '[') {
      ++p_;
      Value l = Value::List();
      while (true) {
        TOVRA_RETURN_IF_ERROR(Skip(true));
        if (AtEnd()) return Fail("missing closing ]");
        // Tested before each item, so an empty list and a comma before the bracket, as in [1, 2,],
        // are both accepted.
        if (Peek() == ']') {
          ++p_;
          return l;
        }
        TOVRA_ASSIGN_OR_RETURN(Value v, ParseValue(depth + 1));
        l.items().push_back(std::move(v));
        TOVRA_RETURN_IF_ERROR(Skip(true));
        if (Peek() == ',') {
          ++p_;
        } else if (AtEnd()) {
          return Fail("missing closing ]");
        } else if (Peek() != ']') {
          return Fail("expected , or ] in list, found " + Describe());
        }
      }
    }
    if (c == '{') {
      ++p_;
      Value m = Value::Map();
      TOVRA_RETURN_IF_ERROR(ParseBody(m, true, depth + 1));
      return m;
    }
    size_t start = p_;
    while (!AtEnd()) {
      char d = Peek();
      // A bare word also ends where a comment starts, but a single slash stays part of it. A comma
      // or bracket standing first leaves the word empty, which is reported as a missing value.
      if (d == ',' || d == ']' || d == '}' || d == '\n' || d == ' ' || d == '\t' || d == '\r' ||
          d == '#' || (d == '/' && (Peek(1) == '/' || Peek(1) == '*'))) {
        break;
      }
      ++p_;
    }
    std::string_view word = t_.substr(start, p_ - start);
    if (word == "true") return Value::Bool(true);
    if (word == "false") return Value::Bool(false);
    if (auto n = NumberToken(word)) return *n;
    p_ = start;
    if (word.empty()) return Fail("expected a value, found " + Describe());
    return Fail("unexpected value " + std::string(word) + " (texts must be quoted)");
  }

  Result<std::string> ParseString() {
    ++p_;  // opening quote
    std::string out;
    while (true) {
      // A string may not cross a line break, which also means that line_ needs no change in this
      // function.
      if (AtEnd() || Peek() == '\n') return Fail("unterminated string");
      char c = t_[p_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (AtEnd()) return Fail("unterminated string");
      char e = t_[p_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'u':
        case 'U': {
          size_t n = e == 'u' ? 4 : 8;
          // Checked first because substr would quietly give fewer digits near the end. A closing
          // quote among the digits makes Hex fail instead.
          if (p_ + n > t_.size()) return Fail("malformed escape in string");
          auto cp = Hex(t_.substr(p_, n));
          if (!cp || *cp > 0x10FFFF) return Fail("malformed escape in string");
          AppendUTF8(out, *cp);
          p_ += n;
          break;
        }
        default:
          return Fail(std::string("unknown escape \\") + e + " in string");
      }
    }
  }

  // Reads <<MARKER or <<-MARKER and the lines up to the marker, each kept with a line break at its
  // end. With the dash, the smallest indent is taken off: lines indented by 4 and 6 blanks come
  // out with 0 and 2.
  Result<Value> ParseHeredoc() {
    p_ += 2;
    bool indented = Peek() == '-';
    if (indented) ++p_;
    size_t start = p_;
    while (!AtEnd() && IdentChar(Peek())) ++p_;
    std::string marker(t_.substr(start, p_ - start));
    if (marker.empty()) return Fail("heredoc needs a marker after <<");
    while (Peek() == ' ' || Peek() == '\t' || Peek() == '\r') ++p_;
    if (Peek() != '\n') return Fail("heredoc marker must end its line");
    ++p_;
    ++line_;
    std::vector<std::string_view> lines;
    while (true) {
      if (AtEnd()) return Fail("heredoc " + marker + " is not closed");
      size_t end = t_.find('\n', p_);
      if (end == std::string_view::npos) end = t_.size();
      std::string_view l = t_.substr(p_, end - p_);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      std::string_view trimmed = l;
      while (!trimmed.empty() && (trimmed[0] == ' ' || trimmed[0] == '\t'))
        trimmed.remove_prefix(1);
      // Set before the marker test, so that after the marker the position rests on its line break,
      // which ParseBody needs to see as the end of the item.
      p_ = end;
      // The marker is compared without its leading blanks, with or without the dash, so it may be
      // indented in both forms.
      if (trimmed == marker) break;
      lines.push_back(l);
      if (!AtEnd()) {
        ++p_;
        ++line_;
      }
    }
    size_t strip = 0;
    if (indented) {
      strip = std::string_view::npos;
      for (std::string_view l : lines) {
        size_t n = 0;
        while (n < l.size() && (l[n] == ' ' || l[n] == '\t')) ++n;
        // Lines of blanks alone do not take part, or one empty line would bring the common indent
        // down to 0.
        if (n < l.size()) strip = std::min(strip, n);
      }
      if (strip == std::string_view::npos) strip = 0;
    }
    std::string out;
    for (std::string_view l : lines) {
      // An empty line can be shorter than the indent to strip, and substr throws when it starts
      // past the end.
      out.append(l.substr(std::min(strip, l.size())));
      out.push_back('\n');
    }
    return Value::Text(std::move(out));
  }

  std::string_view t_;
  std::string_view name_;
  size_t p_ = 0;
  size_t line_ = 1;
  size_t values_ = 0;
  // Where the body being parsed lies (its dotted keys), for messages.
  std::string at_;
  // Moves at_ into the body of path; returns where it was.
  std::string Enter(const std::vector<std::string>& path) {
    std::string outer = at_;
    for (const std::string& part : path) at_ = Dotted(at_, part);
    return outer;
  }
};

}  // namespace

Result<ConfigFormat> FormatForPath(std::string_view path) {
  // The directory is cut off first, so that the dot in conf.d/tovra is not taken for the start of
  // an extension. Extensions are compared as written: c.JSON is refused, and so is a name without
  // a dot.
  size_t slash = path.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot + 1);
  if (ext == "json") return ConfigFormat::kJSON;
  if (ext == "toml") return ConfigFormat::kTOML;
  if (ext == "yaml" || ext == "yml") return ConfigFormat::kYAML;
  if (ext == "properties" || ext == "props" || ext == "prop") return ConfigFormat::kProperties;
  if (ext == "hcl") return ConfigFormat::kHCL;
  return Error("Unsupported Config Type \"" + std::string(ext) + "\"");
}

Result<Value> ParseJSON(std::string_view text, std::string_view name) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::ordered_json::exception& e) {
    std::string msg = e.what();
    // Drop the library's own "[json.exception...] " tag.
    if (!msg.empty() && msg[0] == '[') {
      size_t close = msg.find("] ");
      if (close != std::string::npos) msg = msg.substr(close + 2);
    }
    return ParseError(name, 0, msg);
  }
  if (!j.is_object()) return ParseError(name, 0, "the file must hold one JSON object");
  size_t budget = 0;
  return FromJSON(j, 0, budget, name, "");
}

// The TOML parser builds the tables of a dotted key or table header by
// recursion without a depth limit. Keys of more parts than a configuration
// may nest are refused before it sees them: dots outside quotes and
// comments are counted from the last of = , { } [ ] on each line.
Status CheckTOMLKeyDepth(std::string_view text, std::string_view name) {
  // In a.b = 1.5 the count is 1 at the equals sign, goes back to 0 there and is 1 again for the
  // number, so values do not add to their key. The bracket of a header such as [a.b] starts a new
  // count in the same way.
  size_t line = 1;
  int dots = 0;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      dots = 0;
      quote = 0;
      continue;
    }
    if (quote != 0) {
      // Only double quotes know escapes. In a single-quoted TOML text a backslash is an ordinary
      // character and must not hide the closing quote.
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    switch (c) {
      case '"':
      case '\'':
        quote = c;
        break;
      case '#': {
        const size_t end = text.find('\n', i);
        if (end == std::string_view::npos) return base::Ok();
        // Stops one short of the line break, so that the loop's own step lands on it and the line
        // and dot counts are brought up to date.
        i = end - 1;
        break;
      }
      case '.':
        if (++dots > kMaxDepth) return ParseError(name, line, "nested too deeply");
        break;
      case '=':
      case ',':
      case '{':
      case '}':
      case '[':
      case ']':
        dots = 0;
        break;
      default:
        break;
    }
  }
  return base::Ok();
}

Result<Value> ParseTOML(std::string_view text, std::string_view name) {
  TOVRA_RETURN_IF_ERROR(CheckTOMLKeyDepth(text, name));
  try {
    toml::table t = toml::parse(text, std::string(name));
    size_t budget = 0;
    return FromTOML(t, 0, budget, name, "");
  } catch (const toml::parse_error& e) {
    return ParseError(name, static_cast<size_t>(e.source().begin.line), e.description());
  }
}

Result<Value> ParseYAML(std::string_view text, std::string_view name) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return ParseError(name, e.mark.is_null() ? 0 : static_cast<size_t>(e.mark.line) + 1, e.msg);
  }
  // An empty file, or one of comments alone, is a configuration that sets nothing.
  if (doc.IsNull() || !doc.IsDefined()) return Value::Map();
  if (!doc.IsMap()) return ParseError(name, 0, "the document must be a map of keys to values");
  size_t budget = 0;
  // Walking the nodes can throw as well as loading them, so the conversion has a handler of its
  // own.
  try {
    return FromYAML(doc, 0, budget, name, "");
  } catch (const YAML::Exception& e) {
    return ParseError(name, e.mark.is_null() ? 0 : static_cast<size_t>(e.mark.line) + 1, e.msg);
  }
}

Result<Value> ParseProperties(std::string_view text, std::string_view name) {
  Value root = Value::Map();
  for (const LogicalLine& l : PropertyLines(text)) {
    std::string_view s = l.text;
    // The key ends at the first unescaped "=", ":" or blank.
    size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '\\') {
        // Steps over the escaped character, so a\=b=1 has the key a=b. A backslash at the end
        // takes i one past the text, which the check after the loop puts right.
        i += 2;
        continue;
      }
      if (c == '=' || c == ':' || c == ' ' || c == '\t' || c == '\f') break;
      ++i;
    }
    if (i > s.size()) i = s.size();
    std::string_view raw_key = s.substr(0, i);
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\f')) ++i;
    // At most one separator is taken, with the blanks around it: "a = = b" has the value "= b".
    // When blanks alone separate key and value, there is none to take.
    if (i < s.size() && (s[i] == '=' || s[i] == ':')) ++i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\f')) ++i;
    std::string_view raw_value = s.substr(i);
    // Unescaping waits until the line has been split, because afterwards an escaped separator
    // looks like a real one.
    auto key = Unescape(raw_key);
    if (!key.ok()) return ParseError(name, l.line, key.error().message());
    auto value = Unescape(raw_value);
    if (!value.ok()) return ParseError(name, l.line, value.error().message());
    if (key->empty()) return ParseError(name, l.line, "empty key");
    // The section that the key's last part joins, when it is there.
    const Value* section = &root;
    const size_t lastDot = key->rfind('.');
    std::string_view at, last = *key;
    if (lastDot != std::string::npos) {
      at = std::string_view(*key).substr(0, lastDot);
      last = std::string_view(*key).substr(lastDot + 1);
      section = LookupPath(root, at);
    }
    // Without such a section there is nothing the key could clash with at that place. Values are
    // stored as texts whatever they look like, so n=5 holds the text "5".
    if (section != nullptr) {
      TOVRA_RETURN_IF_ERROR(CheckJoin(*section, last, Value::Text(*value), at, name, l.line, at));
    }
    // This refuses, for example, a.b=2 after a=1, where a would have to be both a value and a
    // section.
    if (!SetPath(root, *key, Value::Text(*value))) {
      return ParseError(name, l.line, "key " + *key + " conflicts with a key before it");
    }
  }
  return root;
}

Result<Value> ParseHCL(std::string_view text, std::string_view name) {
  return HCLParser(text, name).Parse();
}

Result<Value> ParseConfig(std::string_view text, ConfigFormat format, std::string_view name) {
  switch (format) {
    case ConfigFormat::kJSON:
      return ParseJSON(text, name);
    case ConfigFormat::kTOML:
      return ParseTOML(text, name);
    case ConfigFormat::kYAML:
      return ParseYAML(text, name);
    case ConfigFormat::kProperties:
      return ParseProperties(text, name);
    case ConfigFormat::kHCL:
      return ParseHCL(text, name);
  }
  // Reached only with a value that is none of the listed formats; the switch has no default.
  return Error("unknown configuration format");
}

Result<Value> ReadConfigFile(const std::string& path) {
  // Comes first, so a name with an unknown extension fails before the file is opened.
  TOVRA_ASSIGN_OR_RETURN(ConfigFormat format, FormatForPath(path));
  // Never blocks: a FIFO, a device or a directory is refused by name.
  TOVRA_ASSIGN_OR_RETURN(
      std::string text,
      base::ReadInput(path, static_cast<size_t>(kMaxFileSize),
                      Error("read " + path + ": file is too large for a configuration file")));
  // The path serves as the name that parse errors begin with.
  return ParseConfig(text, format, path);
}

}  // namespace tovra::tovrautil
