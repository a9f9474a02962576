// The arrival watch of the device selection dialog: it refills its list when a key of
// the known models arrives or goes. Windows tells of arrivals by device-interface
// broadcasts (WM_DEVICECHANGE) to windows registered for the interface classes.
#pragma once
#include <windows.h>
#include <dbt.h>

#include <cstdint>

struct KnownModel {
    char name[128];
    std::uint16_t vendorId;   // 0 ends the table
    std::uint16_t productId;
};

extern const KnownModel kKnownModels[5];

// Registers `window` for the HID and USB device interface broadcasts, in this order,
// keeping the handles in `notifications` (null where a registration failed; the first
// failure ends the registering, the dialog works on without a watch).
void RegisterDeviceNotify(HWND window, HDEVNOTIFY notifications[2]);
void UnregisterDeviceNotify(HDEVNOTIFY notifications[2]);

// WM_DEVICECHANGE of the dialog: an accepted arrival refills the list after a second (the
// key is not ready to answer before), an accepted removal at once.
void OnDeviceChange(HWND dialog, WPARAM event, LPARAM broadcast);

// True for a device-interface broadcast of a known model: the vendor and product in the
// device name's second part ("\\?\HID#VID_5A45&PID_5A21#..."). Nothing is read beyond
// the size the record states.
bool IsKnownDeviceEvent(const DEV_BROADCAST_HDR* broadcast);
