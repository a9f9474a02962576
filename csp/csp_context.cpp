// CPAcquireContext and CPReleaseContext: the container-name rules, the four flag cases
// (open, create, delete, verify-only) and the choice of the key a context works on. The
// device mutex is taken around each device step separately, never around the whole call.
#include "csp_checks.h"
#include "csp_device.h"
#include "csp_dialogs.h"
#include "csp_exports.h"
#include "csp_log.h"
#include "csp_messages.h"
#include "csp_objects.h"
#include "csp_token_layer.h"

#include <cstring>

namespace {

constexpr DWORD kRefusedFlags = 0x0FFFFFA7u;  // all but NEWKEYSET, DELETEKEYSET, SILENT and VERIFYCONTEXT
constexpr std::size_t kNameMax = 127;
constexpr int kUserNameAttempts = 3;

bool VerifyOnly(DWORD flags) { return (flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT; }

// The listed keys as the device step left them.
struct Keys {
    WNR_DEVICE_INFO* device[WNR_MAX_DEVICES];
    std::uint32_t count;
};

// Looks on every listed key in order for the first container that match takes: 0 with
// the key and the container, NTE_KEYSET_NOT_DEF, or kCspDeviceBusy as soon as a key's
// listing could not have the device (a search that went on would report a container that
// may well be there as missing, or find a namesake on a later key).
template <typename Match>
DWORD FindOnKeys(const Keys& keys, const char* failureLine, Match&& match, WNR_DEVICE_INFO*& device,
                 WNR_CONTAINER_INFO& found)
{
    for (std::uint32_t k = 0; k < keys.count; ++k) {
        WNR_CONTAINER_INFO containers[kContainersPerKey];
        std::uint32_t count = 0;
        const DWORD status = CspListContainers(keys.device[k], CspSilent(), containers, count);
        if (status == kCspDeviceBusy)
            return status;
        if (status != 0) {
            CspLogText(failureLine);
            continue;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            if (match(containers[i])) {
                device = keys.device[k];
                found = containers[i];
                return 0;
            }
        }
    }
    return static_cast<DWORD>(NTE_KEYSET_NOT_DEF);
}

// A container by exact name.
DWORD FindByName(const Keys& keys, const char* name, const char* failureLine, WNR_DEVICE_INFO*& device,
                 WNR_CONTAINER_INFO& found)
{
    return FindOnKeys(
        keys, failureLine,
        [&](const WNR_CONTAINER_INFO& c) { return std::strncmp(c.name, name, sizeof c.name) == 0; }, device, found);
}

// The first container of the first key that has one (a null name's fallback).
DWORD FindFirst(const Keys& keys, WNR_DEVICE_INFO*& device, WNR_CONTAINER_INFO& found)
{
    return FindOnKeys(
        keys, "wnrCspListContainers(!FoundContainer)......", [](const WNR_CONTAINER_INFO&) { return true; }, device,
        found);
}

// The container name: the caller's, cut to 127 characters, or the logon name.
bool ContainerName(LPCSTR given, char (&name)[kNameMax + 1])
{
    std::memset(name, 0, sizeof name);
    if (given != nullptr && given[0] != '\0') {
        std::strncpy(name, given, kNameMax);
        return true;
    }
    for (int attempt = 0; attempt < kUserNameAttempts && name[0] == '\0'; ++attempt) {
        DWORD size = sizeof name;
        if (!GetUserNameA(name, &size))
            name[0] = '\0';
    }
    name[kNameMax] = '\0';
    return name[0] != '\0';
}

BOOL Acquire(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags)
{
    CspLogText("CPAcquireContext Start......");
    CSilentScope silent((dwFlags & CRYPT_SILENT) != 0);

    WNR_DEVICE_INFO* device = nullptr;
    Keys keys = {};
    {
        const DWORD status = CspWithDevice([&] {
            // Setting the library's context up empties its table of open keys, which a
            // holder of the mutex in this process (the control in the same browser) may
            // be using.
            if (CspContextListEmpty() && wnrCspEstablishContext() != WNR_OK) {
                CspLogText("wnrCspEstablishContext......");
                return kCspNoTokenContext;
            }
            const DWORD chosen = wnrCspGetDevice(&device, dwFlags, TRUE);
            keys.count = CspListedCount();
            for (std::uint32_t i = 0; i < keys.count; ++i)
                keys.device[i] = CspListedDevice(i);
            return chosen;
        });
        if (status != 0) {
            CspLogText("wnrCspGetDevice......");
            const bool kept = status == static_cast<DWORD>(NTE_SILENT_CONTEXT) || status == kCspDeviceBusy ||
                              status == kCspNoTokenContext;
            return CspFail(kept ? status : kCspNoDevice);
        }
    }

    if (phProv == nullptr)
        return CspFail(ERROR_INVALID_PARAMETER);
    if ((dwFlags & kRefusedFlags) != 0) {
        CspLogText("NTE_BAD_FLAGS(dwFlags)......");
        return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }

    char name[kNameMax + 1];
    if (!ContainerName(szContainer, name)) {
        CspLogText("ContainerName[0]==0......");
        return CspFail(kCspNoContainerName);
    }
    SaveLastContainerName(szContainer);

    WNR_CONTAINER_INFO container = {};
    if ((dwFlags & CRYPT_DELETEKEYSET) != 0) {
        WNR_DEVICE_INFO* holder = nullptr;
        const DWORD search =
            FindByName(keys, name, "wnrCspListContainers(CRYPT_DELETEKEYSET)......", holder, container);
        if (search != 0) {
            CspLogText("NTE_KEYSET_NOT_DEF......");
            return CspFail(search);
        }
        const DWORD status = CspWithDevice([&] { return wnrCspDeleteContainer(holder, &container); });
        *phProv = 0;
        if (status != 0) {
            CspLogText("wnrCspDeleteContainer Error. Code is :");
            CspLogValue(status);
            return CspFail(status);
        }
        return TRUE;
    }
    if ((dwFlags & CRYPT_NEWKEYSET) != 0 && !VerifyOnly(dwFlags)) {
        std::memcpy(container.name, name, sizeof name);
        const DWORD status = CspWithDevice([&] { return wnrCspNewContainer(device, &container); });
        if (status != 0) {
            CspLogText("wnrCspListContainers(CRYPT_NEWKEYSET)......");
            return CspFail(status);
        }
    } else if ((dwFlags & ~static_cast<DWORD>(CRYPT_SILENT)) == 0) {
        WNR_DEVICE_INFO* holder = nullptr;
        DWORD search = FindByName(keys, name, "wnrCspListContainers(dwFlags == 0)......", holder, container);
        if (search == static_cast<DWORD>(NTE_KEYSET_NOT_DEF) && szContainer == nullptr)
            search = FindFirst(keys, holder, container);
        if (search != 0) {
            CspLogText("NTE_KEYSET_NOT_DEF......");
            return CspFail(search);
        }
        device = holder;
    }

    CSP_CONTEXT* context = nullptr;
    DWORD status = CSPCreateContextObject(&context);
    if (status != 0) {
        CspLogText("CSPCreateContextObject......");
        return CspFail(status);
    }
    if (VerifyOnly(dwFlags)) {
        context->verifyOnly = 1;
        std::memset(&container, 0, sizeof container);
    }
    context->device = device;
    context->container = container;
    context->silent = (dwFlags & CRYPT_SILENT) != 0;
    status = CSPAddContextToList(context);
    if (status != 0) {
        CSPDestroyContextObject(&context);
        return CspFail(status);
    }
    *phProv = CspHandleOf(context);
    CspLogText("CPAcquireContext End......");
    return TRUE;
}

BOOL Release(HCRYPTPROV hProv, DWORD dwFlags)
{
    CspLogText("CPReleaseContext Start......");
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr)
        return FALSE;
    if (dwFlags != 0)
        return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
    // Off the list first, so that of two threads releasing one handle only one does; the
    // context's keys and hashes go with it (once no call of another thread uses them).
    if (CSPRemoveContextFromList(&g_ContextList, context) != 0)
        return CspFail(static_cast<DWORD>(NTE_BAD_UID));
    if (CspContextListEmpty())
        CspLogText("here.........");
    CSPDestroyContextObject(&context);
    CspLogText("CPReleaseContext End......");
    return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc)
{
    return CspGuard([&] { return Acquire(phProv, szContainer, dwFlags); });
}

extern "C" BOOL WINAPI CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags)
{
    return CspGuard([&] { return Release(hProv, dwFlags); });
}
