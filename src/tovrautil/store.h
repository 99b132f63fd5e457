#pragma once
// The configuration store: one value per key, from the flag of the running
// command when that flag was set explicitly, else from the configuration
// file, else from the key's default. Keys compare without regard to letter
// case and use "." between a section and a key ("VarGrid.Xnests").

#include <map>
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

  // Recorded for completeness; the store reads no environment variables
  // for option values.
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

  // The command whose flags count while it runs; nullptr when none runs.
  void SetActiveCommand(const Command* cmd) { active_ = cmd; }

  // The value as resolved, in the form its source gave it (null when
  // nothing defines the key).
  Value Get(std::string_view key) const;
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

 private:
  std::map<std::string, Value> defaults_;
  std::map<std::string, std::vector<Flag*>> flags_;
  Value file_ = Value::Map();
  const Command* active_ = nullptr;
};

// Conversions of a value to an option kind (used by the typed reads).
Result<std::string> ToText(const Value& v, std::string_view key);
Result<int64_t> ToInt(const Value& v, std::string_view key);
Result<double> ToFloat(const Value& v, std::string_view key);
Result<bool> ToBool(const Value& v, std::string_view key);
Result<std::vector<std::string>> ToTextList(const Value& v, std::string_view key);
Result<std::vector<int64_t>> ToIntList(const Value& v, std::string_view key);

}  // namespace tovra::tovrautil
