// standin-root: lays out a system root (the one named by NORV_SYSTEM_ROOT) and shows where the
// Windows folders of the stand-in platform are.
//
//   standin-root [init]      create the missing folders and the default machine description
//   standin-root show        print the root's known folders
//   standin-root make-parent make the missing folders above the root and judge the folder the root
//                            is made in, as every program judges the way to its root, leaving the
//                            root itself alone: scripts/demo runs it before it removes the old
//                            root and makes the new one there, so that both happen in a folder
//                            no other account can change

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "standins/current_account.h"
#include "standins/default_machine.h"
#include "standins/system_root.h"
#include "win/known_folders.h"

namespace {

void show() {
  const auto account = standins::current_account_name();
  std::printf("system root: %s\naccount:     %s\n", standins::root::path().c_str(), account.c_str());
  const std::pair<const char*, win::KnownFolder> folders[] = {
      {"ProgramFiles", win::KnownFolder::ProgramFiles},
      {"ProgramData", win::KnownFolder::ProgramData},
      {"System", win::KnownFolder::System},
      {"Desktop", win::KnownFolder::Desktop},
      {"RoamingAppData", win::KnownFolder::RoamingAppData},
      {"LocalAppData", win::KnownFolder::LocalAppData},
  };
  for (const auto& [name, id] : folders)
    std::printf("  %-15s %s\n", name, standins::known_folder_path(id, account).c_str());
  std::printf("  %-15s %s\n", "Temp", standins::temp_folder(account).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "init";
  // Not the root itself: what stands at its name may be a root another account made, which the
  // caller removes once the folder it stands in has passed.
  if (command == "make-parent") {
    try {
      standins::root::ensure_parent_made();
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "standin-root: %s\n", e.what());
      return 1;
    }
  }
  // A root that is missing passes by the folder it will be made in. Both commands make it (init
  // with its layout, show with the account's temporary folder) through standins::root::ensure_made,
  // which judges it again as it is made: a root another account made meanwhile is refused with
  // the same error as here.
  if (!standins::root::usable_at_start("standin-root")) return 1;
  try {
    if (command == "init") {
      standins::root::ensure_layout();
      standins::write_default_machine_json();
      show();
    } else if (command == "show") {
      show();
    } else {
      std::fprintf(stderr, "usage: standin-root [init|show|make-parent]\n");
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "standin-root: %s\n", e.what());
    return 1;
  }
  return 0;
}
