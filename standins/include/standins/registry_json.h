#pragma once
// The stand-in registry as JSON, for fixtures, the demo and the registry tool:
//   {"HKLM\\SOFTWARE\\X": {"NoModify": {"dword": 1}, "": {"sz": "default value"}}}
// Key paths start with HKLM, HKCU, HKCR, HKU or their long names. Value forms: {"sz": text},
// {"expand_sz": text}, {"multi_sz": [texts]}, {"dword": n}, {"qword": n} (integers in range),
// {"binary": "hex"} with an optional {"type": n}.
// Reads and writes go through the Reg* functions as the calling thread's account.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "win/registry.h"

namespace standins::registry_json {

// The predefined key and the subkey of a key path; throws std::invalid_argument when the path
// names no hive.
std::pair<win::HKEY, std::wstring> parse_key_path(const std::string& key_path);

// Creates the keys and writes the values of `document`. The whole document is checked first:
// a malformed one (a path without hive, text that is not UTF-8, a value of the wrong JSON type,
// a number outside its type's range or not an integer, hex that is not pairs of hex digits)
// throws std::invalid_argument and imports nothing. A write the registry refuses throws
// std::runtime_error naming the key or value; what came before it stays written.
void import_json(const nlohmann::json& document);
// import_json of the document `text` holds; text that is not JSON, nests deeper than 64 levels or
// holds a number beyond a double's range throws std::invalid_argument and imports nothing.
void import_text(std::string_view text);

// The key at `key_path` and every key below it (each with its values, empty keys too), in
// enumeration order; throws std::runtime_error when the key cannot be opened.
nlohmann::json export_json(const std::string& key_path);

// One value in the JSON form, and back (type and exact bytes); value_from_json throws
// std::invalid_argument for a malformed value, as import_json does.
nlohmann::json value_to_json(win::DWORD type, const std::string& bytes);
std::pair<win::DWORD, std::string> value_from_json(const nlohmann::json& value);

}  // namespace standins::registry_json
