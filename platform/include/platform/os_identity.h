// What the token library asks of the operating system before it touches a mass-storage
// key: the Windows version and whether the caller is an administrator. Together they say
// whether the process may open a disk device itself or must go through the device
// service.
//
// Linux has neither: QueryOsVersion reports no Windows version and InAdministratorsGroup
// answers false, so the native build always opens its (virtual) drives itself.
#pragma once

#include <cstdint>

namespace platform {

// The platform identifier of the Windows NT family (VER_PLATFORM_WIN32_NT).
constexpr std::uint32_t kOsPlatformWindowsNt = 2;

struct OsVersion {
    std::uint32_t platformId = 0;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
};

// GetVersionExW with the extended record, then with the plain one; false when both fail
// (and always on Linux).
bool QueryOsVersion(OsVersion& version) noexcept;

// True when the calling thread's token (opened as the process itself), or the process
// token when the thread has none, lists the BUILTIN\Administrators group, whatever that
// group's attributes (so also when it is present for deny only). False on any failure,
// and always on Linux.
bool InAdministratorsGroup() noexcept;

}  // namespace platform
