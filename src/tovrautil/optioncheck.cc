#include "tovrautil/optioncheck.h"

#include <cstdint>
#include <map>

#include "base/text.h"
#include "tovrautil/checks.h"
#include "tovrautil/command.h"
#include "tovrautil/options.h"

namespace tovra::tovrautil {
namespace {

// Whether some option lies inside the section named by dotted key.
bool IsSection(std::string_view key) {
  const std::string prefix = Lower(key) + ".";
  for (const Option& o : Options()) {
    if (Lower(o.name).rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// seen: the options set so far, by their name, with the key that set each.
Status CheckMap(const Value& map, const std::string& prefix, std::string_view file,
                std::map<std::string, std::string>& seen) {
  for (size_t i = 0; i < map.keys().size(); ++i) {
    const std::string key = prefix.empty() ? map.keys()[i] : prefix + "." + map.keys()[i];
    const Value& v = map.values()[i];
    if (const Option* o = FindOption(key); o != nullptr) {
      // A dotted key beside its section ("VarGrid.Xnests" and Xnests under
      // VarGrid) sets the option twice; only one of them would count.
      auto [it, added] = seen.emplace(o->name, key);
      if (!added) {
        const std::string keys = it->second == key ? "the key " + base::Quote(key) + " sets"
                                                   : "the keys " + base::Quote(it->second) +
                                                         " and " + base::Quote(key) + " set";
        return base::InvalidArgumentError(std::string(file) + ": " + keys + " the option " +
                                          base::Quote(o->name) +
                                          " twice (as a dotted key and inside its section): "
                                          "keep one");
      }
      continue;  // a map option's own keys are free
    }
    if (IsSection(key)) {
      if (!v.is_map()) {
        return base::InvalidArgumentError(
            std::string(file) + ": " + base::Quote(key) +
            " is a section of options, not an option; write its options under it, "
            "such as " +
            base::Quote(ClosestOption(key + ".")));
      }
      TOVRA_RETURN_IF_ERROR(CheckMap(v, key, file, seen));
      continue;
    }
    return base::InvalidArgumentError(std::string(file) + ": unknown option " + base::Quote(key) +
                                      "; the closest option is " + base::Quote(ClosestOption(key)));
  }
  return base::Ok();
}

std::string ListText(const std::vector<std::string>& items, bool quote) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quote ? base::Quote(items[i]) : items[i];
  }
  return out + "]";
}

// A value as the log shows it, read as the option's kind; empty when it
// does not read as that kind.
std::string Display(const Store& store, const Option& o, bool useDefault) {
  Store defaults;
  const Store* s = &store;
  if (useDefault) {
    defaults.SetDefault(o.name, o.defaultVal);
    s = &defaults;
  }
  switch (o.kind) {
    case OptionKind::kText:
      if (auto v = s->GetString(o.name); v.ok()) return base::Quote(*v);
      break;
    case OptionKind::kInt:
      if (auto v = s->GetInt(o.name); v.ok()) return base::FormatInt(*v);
      break;
    case OptionKind::kFloat:
      if (auto v = s->GetFloat(o.name); v.ok()) return base::FormatG(*v);
      break;
    case OptionKind::kBool:
      if (auto v = s->GetBool(o.name); v.ok()) return *v ? "true" : "false";
      break;
    case OptionKind::kTextList:
      if (auto v = s->GetStringSlice(o.name); v.ok()) return ListText(*v, true);
      break;
    case OptionKind::kIntList:
      if (auto v = s->GetIntSlice(o.name); v.ok()) {
        std::vector<std::string> items;
        for (int64_t i : *v) items.push_back(base::FormatInt(i));
        return ListText(items, false);
      }
      break;
    case OptionKind::kTextMap:
      if (auto v = GetStringMapString(o.name, *s); v.ok()) {
        std::string out = "{";
        for (const auto& [k, val] : *v) {
          if (out.size() > 1) out += ", ";
          out += base::Quote(k) + ": " + base::Quote(val);
        }
        return out + "}";
      }
      break;
  }
  return "";
}

}  // namespace

std::string ClosestOption(std::string_view name) {
  std::vector<std::string> names;
  for (const Option& o : Options()) names.push_back(o.name);
  return ClosestName(name, names, SIZE_MAX);
}

Status CheckConfigKeys(const Value& root, std::string_view file) {
  if (!root.is_map()) return base::Ok();
  std::map<std::string, std::string> seen;
  return CheckMap(root, "", file, seen);
}

Result<std::vector<std::string>> CheckEnvironmentOptions(const Store& store) {
  std::vector<std::string> warnings;
  std::vector<std::pair<const Option*, std::string>> seen;
  for (const auto& [name, text] : store.PrefixedEnvironment()) {
    const Option* opt = nullptr;
    for (const Option& o : Options()) {
      if (EqualFold(Store::EnvName(o.name), name)) opt = &o;
    }
    if (opt == nullptr) {
      if (EqualFold(name, "TOVRA_SRC")) continue;
      std::vector<std::string> names;
      for (const Option& o : Options()) names.push_back(Store::EnvName(o.name));
      const std::string closest = ClosestName(name, names, SIZE_MAX);
      warnings.push_back("warning: the environment variable " + name +
                         " sets no option and is ignored; the closest is " + closest);
      continue;
    }
    for (const auto& [o, other] : seen) {
      if (o == opt) {
        return base::InvalidArgumentError("tovra: the environment variables " + other + " and " +
                                          name + " both set the option " + opt->name);
      }
    }
    seen.emplace_back(opt, name);
    if (auto v = ParseFlagText(text, opt->kind); !v.ok()) {
      return base::InvalidArgumentError("tovra: the environment variable " + name + " (option " +
                                        opt->name + ") holds " + base::Quote(text) + ": " +
                                        v.error().message());
    }
  }
  return warnings;
}

std::vector<std::string> NonDefaultOptions(const Store& store) {
  std::vector<std::string> lines;
  const Command* cmd = store.ActiveCommand();
  for (const Option& o : Options()) {
    if (o.name == "config") continue;
    if (cmd != nullptr && cmd->LookupFlag(o.name) == nullptr) continue;
    const Store::Resolved r = store.Resolve(o.name);
    std::string from;
    switch (r.source) {
      case Store::Source::kFlag:
        from = "command line";
        break;
      case Store::Source::kEnvironment:
        from = "environment variable " + r.envName;
        break;
      case Store::Source::kFile:
        from = "configuration file";
        break;
      default:
        continue;
    }
    const std::string value = Display(store, o, false);
    if (!value.empty() && value == Display(store, o, true)) continue;
    lines.push_back(o.name + " = " + (value.empty() ? r.value.Literal() : value) + " (" + from +
                    ")");
  }
  return lines;
}

}  // namespace tovra::tovrautil
