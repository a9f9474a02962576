// The daemon's state folder, checked before anything is served: created when missing (with
// its parents), a folder, writable, and held by this daemon alone. A lock on a file in it
// keeps a second daemon off the same folder, whose keys would be overwritten under the
// first one's feet; the lock ends with the process, however it ends.
#pragma once

#include <string>

namespace vkey::daemon {

// True when the folder is ready and locked for the life of the process; otherwise false
// with why saying what is wrong in words.
bool TakeStateFolder(const std::string& folder, std::string& why);

}  // namespace vkey::daemon
