#include "crash_reporting/scrub_pii.h"

#include "crash_reporting/scrub_pii_paths.h"
#include "crash_reporting/scrub_pii_patterns.h"

namespace norv::crash_reporting {

// The order matters: a clipped line or a removed tag takes the paths in it along, and the users
// folder and e-mail steps see paths only as tokens.
std::string scrub_pii(std::string text) {
  text = clip_secret_lines(text);
  text = hide_machine_names(text);
  text = remove_html_tags(text);
  text = hash_file_paths(text);
  text = hide_users_folder_names(text);
  return hide_email_addresses(text, kScrubbedEmailAddress);
}

}  // namespace norv::crash_reporting
