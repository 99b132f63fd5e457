#pragma once
// The configuration store: one value per key, from the flag of the running
// command when that flag was set explicitly, else from the configuration
// file, else from the key's default. Keys compare without regard to letter
// case and use "." between a section and a key ("VarGrid.Xnests").

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tovrautil/command.h"
#include "tovrautil/value.h"

namespace tovra::tovrautil {

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Option values may also come from environment variables named by the
  // prefix, an underscore and the key with its dots as underscores, in any
  // letter case: TOVRA_EMISSIONUNITS, tovra_VarGrid_GridProj.
  static constexpr const char* kDelimiter = ".";
  static constexpr const char* kConfigName = "config";
  static constexpr const char* kEnvPrefix = "TOVRA";

  void SetDefault(std::string_view key, Value v);
  void BindFlag(std::string_view key, Flag* flag);

  // Names the configuration file and reads it; its values replace all
  // values of any file read before (on failure the previous values stay).
  Status ReadConfigFile(const std::string& path);
  // Replaces the file values directly (tests).
  void SetFileValues(Value root);

  // The environment that option variables are looked up in: "NAME=value"
  // entries. Until set, the process environment at the time of each read.
  void SetEnvironment(std::vector<std::string> entries) { env_ = std::move(entries); }

  // The command whose flags count while it runs; nullptr when none runs.
  void SetActiveCommand(const Command* cmd) { active_ = cmd; }
  const Command* ActiveCommand() const { return active_; }

  // Where a key's value comes from, in order of precedence.
  enum class Source { kFlag, kEnvironment, kFile, kDefault, kNone };
  struct Resolved {
    Value value;
    Source source = Source::kNone;
    std::string envName;  // the variable, for kEnvironment
  };
  // The value as resolved: the flag that counts when it was set explicitly,
  // else the key's environment variable (parsed as the flag would parse
  // it; a text that does not parse is kept as text, so the typed read
  // reports it), else the configuration file, else the default.
  Resolved Resolve(std::string_view key) const;
  // The value as resolved, in the form its source gave it (null when
  // nothing defines the key).
  Value Get(std::string_view key) const { return Resolve(key).value; }
  // The value of a key apart from its flags: the environment variable's,
  // else the configuration file's, else the default (null when none
  // defines it).
  Value Unflagged(std::string_view key) const;
  // Where that value comes from (kEnvironment, kFile, kDefault or kNone).
  Source UnflaggedSource(std::string_view key) const;
  bool IsSet(std::string_view key) const;

  // Typed reads. A value that does not read as the requested kind is an
  // error that names the key and the value.
  Result<std::string> GetString(std::string_view key) const;
  Result<int64_t> GetInt(std::string_view key) const;
  Result<double> GetFloat(std::string_view key) const;
  Result<bool> GetBool(std::string_view key) const;
  // A list, or one text split at white space.
  Result<std::vector<std::string>> GetStringSlice(std::string_view key) const;
  // A list, or one text of integers separated by commas or white space.
  Result<std::vector<int64_t>> GetIntSlice(std::string_view key) const;

  // The flag that counts for a key right now, or nullptr.
  const Flag* FlagFor(std::string_view key) const;

  // The environment variable that sets key ("TOVRA_VARGRID_GRIDPROJ"), and
  // the entries of the environment whose names start with the prefix and
  // an underscore (any case), as (name, value) in environment order.
  static std::string EnvName(std::string_view key);
  std::vector<std::pair<std::string, std::string>> PrefixedEnvironment() const;
  // The file values as read (a map).
  const Value& FileValues() const { return file_; }

 private:
  std::map<std::string, Value> defaults_;
  std::map<std::string, std::vector<Flag*>> flags_;
  Value file_ = Value::Map();
  std::optional<std::vector<std::string>> env_;
  const Command* active_ = nullptr;

  // Resolve after the flag: environment, file, default (f gives the kind
  // an environment text is parsed as).
  Resolved ResolveUnflagged(std::string_view key, const Flag* f) const;
};

// Conversions of a value to an option kind (used by the typed reads).
Result<std::string> ToText(const Value& v, std::string_view key);
Result<int64_t> ToInt(const Value& v, std::string_view key);
Result<double> ToFloat(const Value& v, std::string_view key);
Result<bool> ToBool(const Value& v, std::string_view key);
Result<std::vector<std::string>> ToTextList(const Value& v, std::string_view key);
Result<std::vector<int64_t>> ToIntList(const Value& v, std::string_view key);

}  // namespace tovra::tovrautil
