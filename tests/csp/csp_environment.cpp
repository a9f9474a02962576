// The test prefix as an installation leaves it: the provider registered under its name
// (never as the default type-1 provider), both DLLs beside the program, the device
// service installed and running with the virtual key's address (service_prefix.sh put
// it into the prefix's system environment), and the client's language set to English.
#include "csp_registration.h"
#include "csp_test_support.h"

#include "common/service_state.h"

#include <gtest/gtest.h>


namespace {

const char kServiceName[] = "ZE UKey Service 1.5(X64)";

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
        ASSERT_TRUE(csptest::RegisterProvider(csptest::kProviderName, csptest::ProgramFolder() + "Kerno_ZEUK_csp64.dll"));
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

// A copy of the program started by a test as another program of the user leaves the
// prefix, its service and the keys as they are.
const auto* const g_Prefix =
    csptest::SecondProcessRole() != nullptr ? nullptr : ::testing::AddGlobalTestEnvironment(new CProviderPrefix);

}  // namespace
