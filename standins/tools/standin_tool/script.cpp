/*
 * Reads a tool's JSON script and answers questions about it. load_script folds the first matching
 * case into the top level, so exit_code_of and delay_of look at one flat object and know nothing
 * of cases. expand serves the effects, which pass their texts through it just before they are
 * applied. Nothing is kept between calls.
 */
#include "script.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "standins/bounded_json.h"
#include "standins/identity.h"
#include "standins/path_text.h"
#include "standins/system_root.h"

namespace standin_tool {
namespace {

constexpr std::uint32_t kLongestDelayMs = 10 * 60 * 1000;

std::string joined(const std::vector<std::string>& arguments) {
  // A case text may span arguments: {"/i", "a.msi"} becomes "/i a.msi", which contains "/i a".
  std::string out;
  for (const auto& a : arguments) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// A switch is "/x" or "-x" without a further folder separator; "/tmp/a.vsto" is a path.
bool is_switch(const std::string& argument) {
  if (argument.empty() || (argument[0] != '/' && argument[0] != '-')) return false;
  // The search starts after the first character, so "/quiet" is a switch, and so is a file
  // directly under the root such as "/a.vsto".
  return argument.find_first_of("/\\", 1) == std::string::npos;
}

std::string stem_of(const std::vector<std::string>& arguments) {
  for (const auto& a : arguments)
    if (!is_switch(a)) return standins::path::from_windows(std::string_view(a)).stem().string();
  return {};
}

std::optional<std::uint32_t> parse_code_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const long long value = std::stoll(text, &used, hex ? 16 : 10);
    // used tells how far the number reached, so "12x" is refused, as is "0x", of which just the 0
    // is read.
    if (used != text.size() || value < -2147483648LL || value > 0xFFFFFFFFLL) return std::nullopt;
    // Negative values wrap modulo 2^32: -2147024894 becomes 2147942402, which is 0x80070002.
    return static_cast<std::uint32_t>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<nlohmann::json> load_script(const std::string& tool,
                                          const std::vector<std::string>& arguments) {
  std::ifstream in(standins::root::system_folder() / "scripts" / (tool + ".json"));
  // A script that cannot be opened counts as none, and the personality falls back to its default.
  if (!in) return std::nullopt;
  auto parsed = standins::bounded_json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  if (!parsed || !parsed->is_object())
    throw std::runtime_error("the script of " + tool + " is not a JSON object");
  nlohmann::json& script = *parsed;
  const auto cases = script.find("cases");
  if (cases != script.end() && cases->is_array()) {
    const std::string text = joined(arguments);
    for (const auto& c : *cases) {
      if (!c.is_object() || !c.contains("argsContain") || !c["argsContain"].is_string()) continue;
      // The comparison is case-sensitive, and an empty argsContain matches any arguments, so such
      // a case belongs last.
      if (text.find(c["argsContain"].get<std::string>()) == std::string::npos) continue;
      // Members are replaced whole: a case with "effects" drops the script's own list instead of
      // adding to it.
      for (const auto& [member, value] : c.items())
        if (member != "argsContain") script[member] = value;
      break;
    }
  }
  script.erase("cases");
  return std::move(*parsed);
}

std::uint32_t exit_code_of(const nlohmann::json& script) {
  const auto it = script.find("exitCode");
  if (it == script.end()) return 0;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFull)
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= -2147483648LL)
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  if (it->is_string())
    if (const auto code = parse_code_text(it->get<std::string>())) return *code;
  // run_script asks for the code before it applies effects, so a script that ends here changes
  // nothing.
  throw std::runtime_error("exitCode is not a 32-bit code: " + it->dump());
}

std::uint32_t delay_of(const nlohmann::json& script) {
  const auto it = script.find("delayMs");
  if (it == script.end() || !it->is_number_unsigned()) return 0;
  // The minimum is taken in 64 bits before narrowing, so 4294967297 gives 600000 and does not wrap
  // to 1.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kLongestDelayMs));
}

std::string expand(const std::string& text, const std::vector<std::string>& arguments) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find("${", at);
    if (open == std::string::npos) break;
    const std::size_t close = text.find('}', open + 2);
    // An unclosed "${" ends the loop, and the final append copies it as written.
    if (close == std::string::npos) break;
    out.append(text, at, open - at);
    const std::string name = text.substr(open + 2, close - open - 2);
    if (name == "stem") {
      out += stem_of(arguments);
    } else if (name == "identity.sid") {
      out += standins::effective_account().sid;
    } else if (name.rfind("arg", 0) == 0 && name.size() > 3 &&
               name.find_first_not_of("0123456789", 3) == std::string::npos && name.size() < 8) {
      // The size test allows at most four digits, so stoul cannot overflow; "${arg12345}" is kept
      // as written.
      const std::size_t index = std::stoul(name.substr(3));
      // Numbering starts at 1, so ${arg2} is arguments[1]; ${arg0} or a number past the end
      // expands to nothing.
      if (index >= 1 && index <= arguments.size()) out += arguments[index - 1];
    } else {
      out.append(text, open, close + 1 - open);  // not ours: kept as written
    }
    // Continues after the brace in the source text, so placeholders inside an inserted argument
    // are not expanded again. In "a${arg1}b" the brace is at 7 and the scan resumes at 8.
    at = close + 1;
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace standin_tool
