#pragma once
// Configuration files: JSON, TOML, YAML, properties and HCL, chosen by the
// file name's extension, all read into one tree of Values (maps keep their
// keys as written; the store compares keys without regard to case).

#include <string>
#include <string_view>

#include "base/error.h"
#include "tovrautil/value.h"

namespace tovra::tovrautil {

enum class ConfigFormat { kJSON, kTOML, kYAML, kProperties, kHCL };

// The format for a file name's extension (without the dot): "json", "toml",
// "yaml", "yml", "properties", "props", "prop", "hcl". Any other fails with
// `Unsupported Config Type "ext"`.
Result<ConfigFormat> FormatForPath(std::string_view path);

// Parses a whole file's text. `name` labels error messages. The result is a
// map (an empty document gives an empty map).
Result<Value> ParseConfig(std::string_view text, ConfigFormat format, std::string_view name);

Result<Value> ParseJSON(std::string_view text, std::string_view name);
Result<Value> ParseTOML(std::string_view text, std::string_view name);
Result<Value> ParseYAML(std::string_view text, std::string_view name);
// key=value, key: value or "key value" lines; "#" and "!" comments; "\" at
// a line end continues the line; escapes \t \n \r \f \uXXXX. Every value is
// a text; dotted keys become sections.
Result<Value> ParseProperties(std::string_view text, std::string_view name);
// Attributes (key = value), blocks (name ["label"...] { ... }), strings,
// numbers, booleans, lists, nested objects, heredocs (<<EOF, <<-EOF) and
// the comments #, // and /* */. Dotted unquoted keys become sections.
Result<Value> ParseHCL(std::string_view text, std::string_view name);

// Reads and parses the file at path, by its extension.
Result<Value> ReadConfigFile(const std::string& path);

}  // namespace tovra::tovrautil
