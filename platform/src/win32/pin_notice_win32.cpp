// PIN-change notices on Windows: one REG_BINARY value a key, named by its serial in hex,
// holding the 8-byte stamp, under a volatile key of the user's registry. AppDataLow, so that
// a low-integrity program (a protected-mode browser with the control) may leave a notice
// too; volatile, so that the notices go with the system's start, as every cached PIN does.
// One value is written whole by the registry, so a reader sees the old stamp or the new.
#include "../pin_notice_side.h"

#include <windows.h>

namespace platform::detail {

namespace {

const char kNoticeKey[] = "Software\\AppDataLow\\ZE MALVEK IT Co.,Ltd.\\UKey PIN Notices";

}  // namespace

bool ReadPinNoticeNamed(const std::string& name, std::uint64_t& stamp)
{
    HKEY key = nullptr;
    LONG status = RegOpenKeyExA(HKEY_CURRENT_USER, kNoticeKey, 0, KEY_QUERY_VALUE, &key);
    if (status == ERROR_FILE_NOT_FOUND)
        return true;  // no notice yet for any key
    if (status != ERROR_SUCCESS)
        return false;
    std::uint8_t bytes[sizeof stamp];
    DWORD type = REG_NONE;
    DWORD size = sizeof bytes;
    status = RegQueryValueExA(key, name.c_str(), nullptr, &type, bytes, &size);
    RegCloseKey(key);
    if (status == ERROR_FILE_NOT_FOUND)
        return true;
    if (status != ERROR_SUCCESS || type != REG_BINARY || size != sizeof bytes)
        return false;
    stamp = 0;
    for (std::uint8_t byte : bytes)
        stamp = (stamp << 8) | byte;
    return true;
}

bool WritePinNoticeNamed(const std::string& name, std::uint64_t stamp)
{
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kNoticeKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    std::uint8_t bytes[sizeof stamp];
    for (std::size_t i = 0; i < sizeof stamp; ++i)
        bytes[i] = static_cast<std::uint8_t>(stamp >> (8 * (sizeof stamp - 1 - i)));
    const LONG status = RegSetValueExA(key, name.c_str(), 0, REG_BINARY, bytes, sizeof bytes);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

}  // namespace platform::detail
