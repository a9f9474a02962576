// The device mutex on Windows: a kernel mutex, created by whichever program comes first
// and opened by the others with the rights a holder needs and no more. Everyone, low-
// integrity processes such as a protected-mode browser included, may wait on it and
// release it; nobody else's program can change its security.
#include "platform/device_mutex.h"
#include "platform/named_objects.h"

#include "../device_mutex_side.h"

#include <windows.h>
#include <sddl.h>

#include <mutex>
#include <string>

namespace platform {

namespace {

const char kDescriptor[] = "D:(A;;0x00100001;;;WD)S:(ML;;NW;;;LW)";
constexpr DWORD kRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;

std::mutex g_openGuard;
HANDLE g_mutex = nullptr;

// The descriptor from its text, freed with LocalFree; without the label where the
// system does not take one.
PSECURITY_DESCRIPTOR Descriptor()
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA(kDescriptor, SDDL_REVISION_1, &descriptor, nullptr))
        return descriptor;
    std::string dacl(kDescriptor);
    dacl.resize(dacl.find("S:"));
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA(dacl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return descriptor;
    return nullptr;
}

HANDLE Mutex()
{
    std::lock_guard<std::mutex> lock(g_openGuard);
    if (g_mutex == nullptr) {
        KernelObject opened = kNoObject;
        if (OpenDeviceMutex(opened) == 0)
            g_mutex = reinterpret_cast<HANDLE>(opened);
    }
    return g_mutex;
}

}  // namespace

namespace detail {

// A kernel object is found by its name alone: nothing at the name is refused, it only
// cannot be opened.
const char* DeviceMutexRefusal()
{
    return nullptr;
}

}  // namespace detail

KernelStatus OpenDeviceMutex(KernelObject& mutex)
{
    mutex = kNoObject;
    PSECURITY_DESCRIPTOR descriptor = Descriptor();
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    HANDLE opened = CreateMutexExA(&attributes, kDeviceMutexName, 0, kRights);
    const KernelStatus status = opened != nullptr ? 0 : GetLastError();
    if (descriptor != nullptr)
        LocalFree(descriptor);
    mutex = reinterpret_cast<KernelObject>(opened);
    return status;
}

WaitResult AcquireDeviceMutex(std::uint32_t milliseconds)
{
    HANDLE mutex = Mutex();
    if (mutex == nullptr)
        return WaitResult::Failed;
    return WaitForObject(reinterpret_cast<KernelObject>(mutex), milliseconds);
}

void ReleaseDeviceMutex()
{
    std::lock_guard<std::mutex> lock(g_openGuard);
    if (g_mutex != nullptr)
        ReleaseMutex(g_mutex);
}

void CloseDeviceMutex()
{
    std::lock_guard<std::mutex> lock(g_openGuard);
    if (g_mutex != nullptr)
        CloseHandle(g_mutex);
    g_mutex = nullptr;
}

}  // namespace platform
