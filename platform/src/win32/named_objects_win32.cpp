// Named events, mutexes and file mappings as Windows kernel objects. Objects created
// for everyone get a security descriptor with a null DACL (full access for every user)
// and inheritable handles; the low-integrity label is applied separately, after
// creation, because a label given at creation needs a SACL in the same descriptor.
#include "platform/named_objects.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

namespace platform {

namespace {

HANDLE AsHandle(KernelObject object)
{
    return reinterpret_cast<HANDLE>(object);
}

KernelObject AsObject(HANDLE handle)
{
    return reinterpret_cast<KernelObject>(handle);
}

// Holds the security attributes for the creation calls of one object.
class CCreateSecurity {
public:
    explicit CCreateSecurity(ObjectAccess access)
    {
        if (access != ObjectAccess::Everyone)
            return;
        // TRUE with a null ACL says that a DACL is present and restricts nobody. FALSE there would
        // mean that none was given, and the default security would apply.
        if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&m_descriptor, TRUE, nullptr, FALSE))
            return;
        m_attributes.nLength = sizeof m_attributes;
        // The attributes point into this same object, so it has to outlive the create call, and a
        // copy of it would still point at the first one's descriptor.
        m_attributes.lpSecurityDescriptor = &m_descriptor;
        m_attributes.bInheritHandle = TRUE;
        m_ready = true;
    }
    // nullptr: the default security (also when the descriptor could not be built, which
    // then shows as an object that other users cannot open).
    SECURITY_ATTRIBUTES* Attributes() { return m_ready ? &m_attributes : nullptr; }

private:
    SECURITY_DESCRIPTOR m_descriptor = {};
    SECURITY_ATTRIBUTES m_attributes = {};
    bool m_ready = false;
};

// Has to run straight after the API call, before anything else can change the last error. On
// failure the object keeps the kNoObject its caller put there. A create call that finds the name
// taken returns a handle to the existing object, which counts as success here.
KernelStatus Finish(HANDLE handle, KernelObject& object)
{
    if (handle == nullptr)
        return GetLastError();
    object = AsObject(handle);
    return 0;
}

}  // namespace

KernelStatus CreateNamedEvent(const char* name, ObjectAccess access, KernelObject& event)
{
    event = kNoObject;
    CCreateSecurity security(access);
    // Auto-reset and unsignalled at first: each signal releases one wait, and signals sent before
    // anyone waits merge into one.
    return Finish(CreateEventA(security.Attributes(), FALSE, FALSE, name), event);
}

KernelStatus OpenNamedEvent(const char* name, KernelObject& event)
{
    event = kNoObject;
    return Finish(OpenEventA(EVENT_ALL_ACCESS, FALSE, name), event);
}

KernelStatus SignalEvent(KernelObject event)
{
    return SetEvent(AsHandle(event)) ? 0 : GetLastError();
}

KernelStatus CreateNamedMutex(const char* name, ObjectAccess access, KernelObject& mutex)
{
    mutex = kNoObject;
    CCreateSecurity security(access);
    // FALSE leaves the new mutex unowned; the creator has to wait for it like everybody else.
    return Finish(CreateMutexA(security.Attributes(), FALSE, name), mutex);
}

KernelStatus OpenNamedMutex(const char* name, KernelObject& mutex)
{
    mutex = kNoObject;
    return Finish(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name), mutex);
}

// Fails unless the calling thread owns the mutex. An owner that waited twice has to release twice.
KernelStatus ReleaseNamedMutex(KernelObject mutex)
{
    return ReleaseMutex(AsHandle(mutex)) ? 0 : GetLastError();
}

WaitResult WaitForObject(KernelObject object, std::uint32_t milliseconds)
{
    switch (WaitForSingleObject(AsHandle(object), milliseconds == kWaitForever ? INFINITE : milliseconds)) {
    case WAIT_OBJECT_0:
        return WaitResult::Signalled;
    // The wait did get the mutex, but its last owner ended without releasing it. The caller owns
    // it now and must release it, and what it protects may be half changed.
    case WAIT_ABANDONED:
        return WaitResult::Abandoned;
    case WAIT_TIMEOUT:
        return WaitResult::TimedOut;
    default:
        return WaitResult::Failed;
    }
}

KernelStatus CreateSharedBlock(const char* name, std::size_t size, ObjectAccess access, KernelObject& block)
{
    block = kNoObject;
    CCreateSecurity security(access);
    // Widened first because shifting a 32-bit size_t by 32 is undefined. A size of 0x1000 gives
    // high 0 and low 0x1000; 0x100000010 gives high 1 and low 0x10.
    const unsigned long long size64 = size;
    return Finish(CreateFileMappingA(INVALID_HANDLE_VALUE, security.Attributes(), PAGE_READWRITE,
                                     static_cast<DWORD>(size64 >> 32), static_cast<DWORD>(size64), name),
                  block);
}

KernelStatus OpenSharedBlock(const char* name, KernelObject& block)
{
    block = kNoObject;
    return Finish(OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name), block);
}

// A size of 0 maps the whole block. On failure view is null, which UnmapSharedBlock accepts.
KernelStatus MapSharedBlock(KernelObject block, std::size_t size, void*& view)
{
    view = MapViewOfFile(AsHandle(block), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
    return view != nullptr ? 0 : GetLastError();
}

void UnmapSharedBlock(void* view, std::size_t /*size*/)
{
    if (view != nullptr)
        UnmapViewOfFile(view);
}

// The handle needs WRITE_OWNER access: one from a create call has it, one from OpenNamedMutex does
// not.
bool SetLowIntegrityLabel(KernelObject object)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("S:(ML;;NW;;;LW)", SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return false;
    bool labelled = false;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL sacl = nullptr;
    // The sacl points into the descriptor, so the descriptor is freed only after the label has
    // been set.
    if (GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted))
        labelled = SetSecurityInfo(AsHandle(object), SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr,
                                   nullptr, nullptr, sacl) == ERROR_SUCCESS;
    LocalFree(descriptor);
    return labelled;
}

void CloseObject(KernelObject object)
{
    if (object != kNoObject)
        CloseHandle(AsHandle(object));
}

}  // namespace platform
