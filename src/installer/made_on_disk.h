#pragma once
// What the files step of one depot install put on the disk, kept so that an install refused later
// takes back exactly that and nothing else.
//
// Each file and folder made is kept by the folder that its install folder's walk judged (held
// open, file_destination.h), the names of the folders from there down to it with the identity
// (device and inode) each had when the step used it, and the identity of the object itself.
// Taking it back goes through descriptors from that judged folder and never follows a link: an
// object is removed only while every name on the way still holds the very folder the step used
// and its own name the very object the step made. A folder replaced by a link, or a file replaced
// by another, is left as it is, and so is whatever such a link leads to.
//
// Filled and taken back on the installer's thread, under its lock; no locking of its own.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "standins/unique_fd.h"

namespace norv::installer {

class made_on_disk {
 public:
  // One entry below a judged folder: its name in the folder above it, and its identity.
  struct entry {
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
  };
  // Where something was made: the judged folder and the folders from it down to the folder that
  // holds what was made. Shared by everything made in one folder.
  struct place {
    std::shared_ptr<const standins::unique_fd> base;
    std::vector<entry> folders;
  };

  // `made` was made in the folder `where` leads to; `shown` is its path, for messages.
  void add_file(std::shared_ptr<const place> where, entry made, std::string shown);
  void add_folder(std::shared_ptr<const place> where, entry made, std::string shown);

  bool empty() const { return files_.empty() && folders_.empty(); }

  // Removes the files, the last made first, then the folders, the last made (the deepest) first,
  // each only as said above; a folder that holds anything else by now stays. Whatever stays is
  // logged with the reason.
  void take_back() const;

 private:
  struct made {
    std::shared_ptr<const place> where;
    entry object;
    std::string shown;
  };
  std::vector<made> files_;
  std::vector<made> folders_;
};

}  // namespace norv::installer
