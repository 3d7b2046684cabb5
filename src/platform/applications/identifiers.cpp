/*
 * Folds path text byte by byte into the form used for comparing applications, and hands the way
 * back to a real file to the case resolver.
 */
#include "platform/applications/identifiers.h"

#include "standins/path_text.h"

namespace norv::util::application {

std::string lowercase_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

norv::filesystem::path reach_file(const norv::filesystem::path& identifier) {
  return norv::filesystem::path(standins::path::resolve_case(identifier.native()));
}

}  // namespace norv::util::application
