#pragma once
// Whether a file of the installer's own that stands in a host folder is an older copy of a payload
// file: the Illustrator plug-in file, which an install that finds it standing would otherwise leave
// as it is. The upgrade check counts such a file as an upgrade needed, and every install of the
// plug-in replaces it, so that no run answers "installed" or "current" while it stands.
//
// "Of its own" is what the installer puts there itself: a regular file at the name, not a link,
// owned by root or by this process's account. Anything else at the name (another account's file, a
// link, a FIFO, a device) is neither counted nor replaced: it is looked at without following a
// link and never opened.
//
// Stateless; any thread.

#include <string>

namespace copy_into_place {

// Whether the entry `name` (a single name) of the folder open at `folder` is a file of the
// installer's own whose bytes differ from those of the file open at `payload` (read from its start
// with pread: its offset is left as it was). False when nothing stands there and when what stands
// is not the installer's own. A file of its own that cannot be read counts as differing, as
// replacing it is always sound, and so does any file of its own when the payload cannot be read
// (`payload` -1: it could not be opened): nothing shows that file current, and the replacement then
// fails on the payload, so that no run answers "current" or "installed" for it.
bool IsOutdatedOwnFile(int folder, const std::string& name, int payload);

}  // namespace copy_into_place
