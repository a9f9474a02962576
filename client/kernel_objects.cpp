// Named kernel objects of the client.
#include "client/kernel_objects.h"

#include "platform/device_mutex.h"
#include "platform/named_objects.h"

#include <cstdint>

// Gives the client the two objects on which it meets other processes by name. The platform layer
// opens the mutex and only the handle type changes here; the event is created with the attributes
// built below and then labelled. Null means failure in both cases.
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
        // The attributes point into this same object, so it must stay in place until the create
        // call has returned, and a copy would still point at the first one.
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
    platform::KernelObject mutex = platform::kNoObject;
    if (platform::OpenDeviceMutex(mutex) != 0)
        return nullptr;
    return reinterpret_cast<HANDLE>(mutex);
}

HANDLE CreateCertChangeEvent()
{
    OpenAttributes open;
    HANDLE event = CreateEventW(&open.attributes, TRUE, FALSE, kCertChangeEventName);
    if (event)
        LabelLowIntegrity(event);
    return event;
}
