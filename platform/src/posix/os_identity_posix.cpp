// Linux has no Windows version and no Administrators group; the native build has no
// device service either, so answering "not Windows" keeps its mass-storage access local.
#include "platform/os_identity.h"

namespace platform {

bool QueryOsVersion(OsVersion& version) noexcept
{
    version = OsVersion{};
    return false;
}

bool InAdministratorsGroup() noexcept
{
    return false;
}

}  // namespace platform
