// Listing and loading the keys present.
#include "client/device_list.h"

#include "client/device_lock.h"

#include <memory>

namespace {

// A listing into a fresh array of the most keys a listing gives. It reads from the keys,
// so it runs under the device lock like every other sequence.
WNR_STATUS ListKeys(WNR_DEVICE_INFO (&records)[WNR_MAX_DEVICES], std::uint32_t& count)
{
    for (auto& record : records)
        record = WNR_DEVICE_INFO{};
    // Cleared before the lock is tried, so a timeout leaves the caller with blank records and a
    // count of zero.
    count = 0;
    DeviceLock lock;
    if (!lock.Acquired())
        return ERROR_TIMEOUT;
    // Goes in as the room in the array and comes back as the number listed.
    count = WNR_MAX_DEVICES;
    return wnrTokenListDevices(WNR_MODEL_FILTER, records, &count);
}

}  // namespace

bool CDeviceList::EnumDevices()
{
    // Runs before the listing, so a failed listing leaves the list empty.
    ReleaseDevices();
    WNR_DEVICE_INFO records[WNR_MAX_DEVICES];
    std::uint32_t count = 0;
    if (ListKeys(records, count) != WNR_OK)
        return false;
    for (std::uint32_t i = 0; i < count && i < WNR_MAX_DEVICES; ++i) {
        auto device = std::make_unique<CWenraDevice>(records[i]);
        if (!device->LoadDeviceInfo()) {
            // Skipping a key here lets the unique_ptr delete it, as no reference has been counted
            // yet.
            if (GetLastTokenError() != WNR_SW_FACTORY_PIN)
                continue;
            device->SetFactoryPin(true);
        }
        device->AddRef();
        m_devices.push_back(device.release());
    }
    return true;
}

void CDeviceList::ReleaseDevices()
{
    std::vector<CWenraDevice*> old;
    // Empties the member first, so the list no longer holds a pointer whose reference is being
    // dropped.
    old.swap(m_devices);
    for (CWenraDevice* device : old)
        device->Release();
}

void CDeviceList::RegisterAllDevices()
{
    for (CWenraDevice* device : m_devices)
        device->RegisterAll();
}

void CDeviceList::UnregisterAllDevices()
{
    for (CWenraDevice* device : m_devices)
        device->UnregisterAll();
}

void CDeviceList::SetDeviceLanguages()
{
    for (CWenraDevice* device : m_devices)
        device->SetDeviceLanguage();
}

int CDeviceList::GetDeviceCountChange(bool& listed) const
{
    WNR_DEVICE_INFO records[WNR_MAX_DEVICES];
    std::uint32_t count = 0;
    listed = ListKeys(records, count) == WNR_OK;
    if (!listed)
        return 0;
    // Both sides become signed before subtracting, so two held and three listed give -1 instead of
    // wrapping round.
    return static_cast<int>(m_devices.size()) - static_cast<int>(count);
}
