// The test prefix as an installation leaves it: the provider registered under its name
// (never as the default type-1 provider), both DLLs beside the program, the device
// service installed and running with the virtual key's address (service_prefix.sh put
// it into the prefix's system environment), and the client's language set to English.
#include "csp_test_support.h"

#include "common/service_state.h"

#include <gtest/gtest.h>

namespace {

const char kServiceName[] = "ZE UKey Service 1.5(X64)";
const char kProviderKey[] = "Software\\Microsoft\\Cryptography\\Defaults\\Provider\\";

std::string WinePath(const char* path)
{
    std::string p = std::string("Z:") + path;
    for (char& c : p)
        if (c == '/')
            c = '\\';
    return p;
}

DWORD ServiceState()
{
    return InstalledServiceState(kServiceName);
}

class CProviderPrefix : public ::testing::Environment {
public:
    void SetUp() override
    {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                                                 (std::string(kProviderKey) + csptest::kProviderName).c_str(), 0,
                                                 nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
        const std::string image = csptest::ProgramFolder() + "Kerno_ZEUK_csp64.dll";
        const DWORD type = 1;
        const DWORD sigInFile = 0;
        RegSetValueExA(key, "Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                       static_cast<DWORD>(image.size() + 1));
        RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
        RegSetValueExA(key, "SigInFile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&sigInFile), sizeof sigInFile);
        RegCloseKey(key);
        csptest::SetLanguage(1033);

        const std::string service = "\"" + WinePath(ZEUK_SERVICE_EXE) + "\"";
        if (ServiceState() == 0)
            csptest::Run(service + " -i");
        if (ServiceState() != SERVICE_RUNNING)
            csptest::Run(std::string("net start \"") + kServiceName + "\"");
        for (int i = 0; i < 200 && ServiceState() != SERVICE_RUNNING; ++i)
            Sleep(50);
        ASSERT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState());
    }

    void TearDown() override
    {
        csptest::RemoveAll();
        csptest::Run(std::string("net stop \"") + kServiceName + "\"");
    }
};

const auto* const g_Prefix = ::testing::AddGlobalTestEnvironment(new CProviderPrefix);

}  // namespace
