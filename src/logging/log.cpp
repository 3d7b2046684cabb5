#include "logging/log.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <spdlog/sinks/sink.h>

namespace norv::logging::detail {
namespace {

// Strips " [with T = ...]" from a template's pretty name.
std::string_view without_template_arguments(std::string_view text) {
  const auto with = text.rfind(" [with ");
  return with == std::string_view::npos ? text : text.substr(0, with);
}

// The position of the '(' that opens the parameter list, or npos.
std::size_t parameter_list_start(std::string_view text) {
  auto end = text.rfind(')');
  if (end == std::string_view::npos) return end;
  int depth = 0;
  for (std::size_t i = end + 1; i-- > 0;) {
    if (text[i] == ')')
      ++depth;
    else if (text[i] == '(' && --depth == 0)
      return i;
  }
  return std::string_view::npos;
}

// The start of the name: after the last blank that is not inside template brackets or parentheses.
std::size_t name_start(std::string_view text) {
  int depth = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    const char c = text[i];
    if (c == '>' || c == ')')
      ++depth;
    else if (c == '<' || c == '(')
      --depth;
    else if (c == ' ' && depth == 0) {
      // "operator<" and the like: a blank inside "operator new" belongs to the name.
      if (text.substr(i + 1).rfind("new", 0) == 0 || text.substr(i + 1).rfind("delete", 0) == 0) {
        const auto before = text.substr(0, i);
        if (before.size() >= 8 && before.substr(before.size() - 8) == "operator") continue;
      }
      return i + 1;
    }
  }
  return 0;
}

std::string qualified_name(std::string_view pretty) {
  auto text = without_template_arguments(pretty);
  const auto open = parameter_list_start(text);
  // Lambdas and other unusual names end in something other than a parameter list: keep them.
  if (open != std::string_view::npos && text.find(')', open) != std::string_view::npos) {
    const auto tail = text.substr(text.rfind(')') + 1);
    if (tail.find_first_of("<>") == std::string_view::npos) text = text.substr(0, open);
  }
  return std::string(text.substr(name_start(text)));
}

}  // namespace

const char* qualified_function_name(const char* pretty_function) {
  // Names are kept for the life of the process: a log call may run during static destruction.
  static auto* names = new std::unordered_map<std::string, std::string>();
  static auto* mutex = new std::mutex();
  std::lock_guard lock(*mutex);
  auto [it, inserted] = names->try_emplace(pretty_function);
  if (inserted) it->second = qualified_name(pretty_function);
  return it->second.c_str();
}

void log_formatted(spdlog::logger& logger, const spdlog::source_loc& where, spdlog::level::level_enum level,
                   const char* format, ...) {
  char buffer[512];  // typical log texts fit
  std::string overflow;
  va_list args;
  va_start(args, format);
  const std::string_view text = utils::string::FormatVTo(buffer, overflow, format, args);
  va_end(args);
  logger.log(where, level, spdlog::string_view_t(text.data(), text.size()));
}

void log_tagged(const std::shared_ptr<spdlog::logger>& logger, const spdlog::source_loc& where,
                spdlog::level::level_enum level, const char* tag, const std::string& text) {
  logger->log(where, level, "[{}] {}", tag, text);
}

}  // namespace norv::logging::detail

namespace norv::logging {

bool WillKeep(spdlog::level::level_enum level) {
  const auto logger = spdlog::default_logger();
  if (!logger || !logger->should_log(level)) return false;
  for (const auto& sink : logger->sinks()) {
    if (sink->should_log(level)) return true;
  }
  return false;
}

}  // namespace norv::logging
