// The arrival watch of the device selection dialog (see device_watch.h).
#include "control/device_watch.h"

#include "control/ctrl_resource.h"
#include "control/dialogs.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <string>

namespace {

// GUID_DEVINTERFACE_HID and GUID_DEVINTERFACE_USB_DEVICE.
const GUID kHidInterface = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// Compared on Windows 9x as well, where this class alone decides whether an event counts.
const GUID kUsbDeviceInterface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

constexpr DWORD kArrivalSettleMs = 1000;

}  // namespace

// Only the identifiers are compared; the two 520 rows are its two product ids.
const KnownModel kKnownModels[5] = {
    {"opTiva 518(with button)", 0x5A45, 0x5A21},
    {"opTiva 518", 0x5A45, 0x5A20},
    {"opTiva 520", 0x5A45, 0x5A37},
    {"opTiva 520", 0x5A45, 0x5A38},
    {"", 0, 0},
};

void RegisterDeviceNotify(HWND window, HDEVNOTIFY notifications[2])
{
    const GUID* classes[2] = {&kHidInterface, &kUsbDeviceInterface};
    // Both slots are cleared before the first attempt because the loop can stop early, and
    // UnregisterDeviceNotify relies on null in a slot that was not filled. One plugged key can
    // raise a broadcast for each class, so the list may be refilled twice for it.
    notifications[0] = notifications[1] = nullptr;
    for (int i = 0; i < 2; ++i) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = *classes[i];
        notifications[i] = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (notifications[i] == nullptr)
            return;
    }
}

void UnregisterDeviceNotify(HDEVNOTIFY notifications[2])
{
    for (int i = 0; i < 2; ++i) {
        if (notifications[i] != nullptr)
            UnregisterDeviceNotification(notifications[i]);
        // With the slot null again, a second call finds nothing to unregister.
        notifications[i] = nullptr;
    }
}

bool IsKnownDeviceEvent(const DEV_BROADCAST_HDR* broadcast)
{
    // The smallest size accepted is that of the fixed fields alone, so dbcc_classguid can be read
    // before anything is known of the name.
    const std::size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    if (broadcast == nullptr || broadcast->dbch_size < nameOffset ||
        broadcast->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
        return false;
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(broadcast);
    if ((GetVersion() & 0x80000000u) != 0)  // the Windows 9x family names no devices
        return IsEqualGUID(record->dbcc_classguid, kUsbDeviceInterface) != FALSE;

    // The size counts bytes, the loop characters: a record 8 bytes longer than the fixed part
    // allows 4 characters, and the scan stops there even if no terminator came.
    const std::size_t maxChars = (broadcast->dbch_size - nameOffset) / sizeof(wchar_t);
    std::size_t chars = 0;
    while (chars < maxChars && record->dbcc_name[chars] != L'\0')
        ++chars;
    if (chars == 0 || chars > 4096)
        return false;
    // Two bytes for each wide character leave room for a double-byte code page; a conversion that
    // does not fit returns 0 and counts as no match. The length is passed without a terminator, so
    // the string is cut to the returned count.
    std::string name(chars * 2 + 1, '\0');
    const int bytes = WideCharToMultiByte(CP_ACP, 0, record->dbcc_name, static_cast<int>(chars), &name[0],
                                          static_cast<int>(name.size()) - 1, nullptr, nullptr);
    if (bytes <= 0)
        return false;
    name.resize(static_cast<std::size_t>(bytes));
    const std::size_t first = name.find('#');
    if (first == std::string::npos)
        return false;
    const std::size_t second = name.find('#', first + 1);
    // In "\\?\HID#VID_5A45&PID_5A21#7" this is "VID_5A45&PID_5A21"; without a second mark the
    // whole rest is taken. In lower case it fits the scan format and gives 0x5A45 and 0x5A21, the
    // table's first row.
    std::string ids = name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    for (char& c : ids)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    unsigned vendor = 0;
    unsigned product = 0;
    if (std::sscanf(ids.c_str(), "vid_%04x&pid_%04x", &vendor, &product) != 2)
        return false;
    for (const KnownModel* model = kKnownModels; model->vendorId != 0; ++model) {
        if (model->vendorId == vendor && model->productId == product)
            return true;
    }
    return false;
}

void OnDeviceChange(HWND dialog, WPARAM event, LPARAM broadcast)
{
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE)
        return;
    // Checked before the wait, so that other devices do not hold up the dialog, whose thread
    // sleeps through it.
    if (!IsKnownDeviceEvent(reinterpret_cast<const DEV_BROADCAST_HDR*>(broadcast)))
        return;
    if (event == DBT_DEVICEARRIVAL)
        Sleep(kArrivalSettleMs);
    SendDlgItemMessageW(dialog, IDC_DEVICE_COMBO, CB_RESETCONTENT, 0, 0);
    FillDeviceList(dialog);  // a failed refill leaves what it filled
}
