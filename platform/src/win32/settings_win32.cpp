// Machine-wide settings on Windows: REG_BINARY and REG_DWORD values under the product's key in
// HKEY_LOCAL_MACHINE, read from the 64-bit view whatever the width of the process.
#include "platform/settings.h"

#include <windows.h>

namespace platform {

namespace {

const char kKey[] = "SOFTWARE\\ZE MALVEK IT Co.,Ltd.\\UKey Client";

// The value's bytes and type; false when the key or the value cannot be read or the value
// is longer than size.
bool QueryValue(const char* name, DWORD& type, std::uint8_t* out, DWORD& size)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return false;
    type = REG_NONE;
    const LONG status = RegQueryValueExA(key, name, nullptr, &type, out, &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

}  // namespace

bool ReadMachineSetting(const char* registryValue, const char* environmentName, std::uint8_t* out,
                        std::size_t capacity, std::size_t& length) noexcept
{
    length = 0;
    if (registryValue == nullptr || out == nullptr || capacity == 0 || capacity > 0xFFFFFFFFu)
        return false;
    DWORD type = REG_NONE;
    DWORD size = static_cast<DWORD>(capacity);
    // A value of another type, or longer than the caller's room (ERROR_MORE_DATA), is not
    // this setting.
    if (!QueryValue(registryValue, type, out, size) || type != REG_BINARY || size == 0 || size > capacity)
        return false;
    length = size;
    return true;
}

bool ReadMachineNumber(const char* registryValue, const char*, std::uint32_t& value) noexcept
{
    value = 0;
    if (registryValue == nullptr)
        return false;
    DWORD type = REG_NONE;
    DWORD number = 0;
    DWORD size = sizeof number;
    if (!QueryValue(registryValue, type, reinterpret_cast<std::uint8_t*>(&number), size) || type != REG_DWORD ||
        size != sizeof number)
        return false;
    value = number;
    return true;
}

}  // namespace platform
