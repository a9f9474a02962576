// The provider's name and its registration as an installation writes it, for the test
// programs and the benchmark that register the DLL lying beside them in their Wine prefix.
#pragma once

#include <windows.h>

#include <string>

namespace csptest {

constexpr char kProviderName[] = "ZEUK for 372 Cryptographic Service Provider";

inline bool RegisterProvider(const char* name, const std::string& image)
{
    const std::string path = std::string("Software\\Microsoft\\Cryptography\\Defaults\\Provider\\") + name;
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const DWORD type = 1;
    const DWORD sigInFile = 0;
    RegSetValueExA(key, "Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                   static_cast<DWORD>(image.size() + 1));
    RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
    RegSetValueExA(key, "SigInFile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&sigInFile), sizeof sigInFile);
    RegCloseKey(key);
    return true;
}

}  // namespace csptest
