// Machine-wide settings on Windows: REG_BINARY values under the product's key in
// HKEY_LOCAL_MACHINE, read from the 64-bit view whatever the width of the process.
#include "platform/settings.h"

#include <windows.h>

namespace platform {

bool ReadMachineSetting(const char* registryValue, const char* environmentName, std::uint8_t* out,
                        std::size_t capacity, std::size_t& length) noexcept
{
    static const char kKey[] = "SOFTWARE\\ZE MALVEK IT Co.,Ltd.\\UKey Client";
    length = 0;
    if (registryValue == nullptr || out == nullptr || capacity == 0 || capacity > 0xFFFFFFFFu)
        return false;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = REG_NONE;
    DWORD size = static_cast<DWORD>(capacity);
    const LONG status = RegQueryValueExA(key, registryValue, nullptr, &type, out, &size);
    RegCloseKey(key);
    // A value of another type, or longer than the caller's room (ERROR_MORE_DATA), is not
    // this setting.
    if (status != ERROR_SUCCESS || type != REG_BINARY || size == 0 || size > capacity)
        return false;
    length = size;
    return true;
}

}  // namespace platform
