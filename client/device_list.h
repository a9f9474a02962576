// The keys present, one counted CWenraDevice per key that loaded, rebuilt by every refresh.
#pragma once

#include "client/device.h"

#include <cstddef>
#include <vector>

class CDeviceList {
public:
    CDeviceList() = default;
    ~CDeviceList() { ReleaseDevices(); }
    CDeviceList(const CDeviceList&) = delete;
    CDeviceList& operator=(const CDeviceList&) = delete;

    // Releases the old objects, lists the keys and loads each. A key whose loading fails
    // stays out, unless it failed on a user PIN that still has its factory value: that
    // key is kept with its factory-PIN flag set. False when the listing failed.
    bool EnumDevices();
    void ReleaseDevices();
    void RegisterAllDevices();
    void UnregisterAllDevices();
    void SetDeviceLanguages();

    // The number of objects held minus the number of keys listed now; listed is false
    // (and the answer 0) when the listing failed.
    int GetDeviceCountChange(bool& listed) const;

    std::size_t GetDeviceCount() const { return m_devices.size(); }
    CWenraDevice* GetDevice(std::size_t index) const { return index < m_devices.size() ? m_devices[index] : nullptr; }

private:
    std::vector<CWenraDevice*> m_devices;
};
