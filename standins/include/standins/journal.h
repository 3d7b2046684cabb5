#pragma once
// Journals of the stand-in programs: one JSON object per line in <root>/.system/journal/<file>
// (tools.jsonl for standin-tool). Lines are appended with O_APPEND under the journal's
// coordination lock (coordination_lock.h), so processes writing at once never interleave; tests
// read them back to see what ran, with which arguments, as whom. Any thread.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace standins::journal {

// Appends `record` as one line; false when the journal cannot be written.
bool append(const std::string& file, const nlohmann::json& record) noexcept;

// Every complete line of the journal that parses as JSON, in order; empty when there is none.
std::vector<nlohmann::json> read(const std::string& file);

}  // namespace standins::journal
