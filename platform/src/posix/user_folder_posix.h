// The user's own folder for the files that every program of the user shares on Linux (the
// device lock file, the PIN-change notices): one where nobody else can create names.
#pragma once

namespace platform::detail {

// Opens it (a descriptor the caller closes): the runtime folder the session names
// (XDG_RUNTIME_DIR), else the user's runtime folder of the system (/run/user/<uid>), else
// a folder of the user's own under the home folder, made 0700 when missing. Each is taken
// only when it is no link, the user's, and grants nothing to group or others; never a
// folder every user can write (the shared-memory folder, /tmp). -1 when none is fit.
int OpenUserPrivateFolder();

}  // namespace platform::detail
