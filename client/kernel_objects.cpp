// Named kernel objects of the client.
#include "client/kernel_objects.h"

#include "platform/named_objects.h"

#include <cstdint>

const wchar_t* const kDeviceMutexName = L"MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV";
const wchar_t* const kCertChangeEventName = L"Global\\EVENT_CERT_CHANGE_ZEMV";

namespace {

// Full access for every user: a present, empty access list; inheritable handles.
struct OpenAttributes {
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
    OpenAttributes()
    {
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
        attributes.nLength = sizeof(attributes);
        attributes.lpSecurityDescriptor = &descriptor;
        attributes.bInheritHandle = TRUE;
    }
};

void LabelLowIntegrity(HANDLE object)
{
    platform::SetLowIntegrityLabel(reinterpret_cast<platform::KernelObject>(object));
}

}  // namespace

HANDLE CreateDeviceMutex()
{
    OpenAttributes open;
    HANDLE mutex = CreateMutexW(&open.attributes, FALSE, kDeviceMutexName);
    if (!mutex)
        return nullptr;
    const DWORD wait = WaitForSingleObject(mutex, INFINITE);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED)
        ReleaseMutex(mutex);
    LabelLowIntegrity(mutex);
    return mutex;
}

HANDLE CreateCertChangeEvent()
{
    OpenAttributes open;
    HANDLE event = CreateEventW(&open.attributes, TRUE, FALSE, kCertChangeEventName);
    if (event)
        LabelLowIntegrity(event);
    return event;
}
