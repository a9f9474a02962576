// The machine facts of the status page: the Windows version in words over version records
// of the systems a support call may meet, and what this prefix answers for the browser,
// the cipher strength, the root certificate and the program's file version.
#include "client/certificate.h"
#include "client/system_info.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// GetOSVersionText gets its facts through a set of replaceable functions, so one machine can play
// many systems. A parameterised test points g_case at a row, builds sources that read from it and
// compares the whole text. The remaining tests use the real machine: one replaces the version
// query alone, one reads browser, cipher and file version, and the last adds and removes a
// certificate in the current user's root store.
struct VersionCase {
    const char* name;
    DWORD platform;
    DWORD major;
    DWORD minor;
    DWORD build;
    const wchar_t* servicePack;
    // False marks a plain record, whose product type and suite are not to be relied on; an NT
    // system is then told apart by productOption.
    bool extended;
    BYTE productType;
    WORD suite;
    WORD architecture;
    bool serverR2;
    const wchar_t* productOption;  // none: the product options cannot be read
    // Turns "Service Pack 6" into "Service Pack 6a" on NT 4.0, as the first row of the table
    // shows.
    bool q246009;
    const wchar_t* expected;       // none: GetOSVersionText answers false
};

// The source lambdas capture nothing and reach the current row through this pointer, so it must be
// set before any of them is called.
const VersionCase* g_case = nullptr;

OsVersionSources CaseSources()
{
    return {
        [](OSVERSIONINFOEXW& info, bool& extended) {
            // Clears the whole record first, so that members the table has no column for read as
            // zero.
            info = OSVERSIONINFOEXW{};
            info.dwPlatformId = g_case->platform;
            info.dwMajorVersion = g_case->major;
            info.dwMinorVersion = g_case->minor;
            info.dwBuildNumber = g_case->build;
            // 128 is the length of szCSDVersion; lstrcpynW cuts a longer text and still terminates
            // it.
            lstrcpynW(info.szCSDVersion, g_case->servicePack, 128);
            info.wProductType = g_case->productType;
            info.wSuiteMask = g_case->suite;
            extended = g_case->extended;
            return true;
        },
        [] { return g_case->architecture; },
        [] { return g_case->serverR2; },
        [](wchar_t* text, std::size_t capacity) {
            // Stands for product options that cannot be read. That makes the query fail just for
            // an NT row with a plain record; extended rows and the 9x rows carry no option and
            // still get a text.
            if (!g_case->productOption)
                return false;
            lstrcpynW(text, g_case->productOption, static_cast<int>(capacity));
            return true;
        },
        [] { return g_case->q246009; },
    };
}

constexpr WORD kX86 = PROCESSOR_ARCHITECTURE_INTEL;
constexpr WORD kX64 = PROCESSOR_ARCHITECTURE_AMD64;
constexpr WORD kIa64 = PROCESSOR_ARCHITECTURE_IA64;
constexpr DWORD kNt = VER_PLATFORM_WIN32_NT;
constexpr DWORD k9x = VER_PLATFORM_WIN32_WINDOWS;
constexpr BYTE kWorkstation = VER_NT_WORKSTATION;
constexpr BYTE kServer = VER_NT_SERVER;

// Expected texts are compared exactly, so blanks and line ends count: an empty service pack can
// leave two spaces, as in "Web Edition  (Build 3790)", and some texts end without a newline. In
// extended rows the product type and suite pick the edition: suite 0x2 on a server gives
// "Enterprise" for 5.2 but "Advanced Server" for 5.0. The plain NT 4.0 row gets "Server" from the
// option "lanmannt". Version 6.1 has no name of its own, so its text starts at the service pack.
const VersionCase kVersionCases[] = {
    {"nt4_sp6_q246009", kNt, 4, 0, 1381, L"Service Pack 6", true, kWorkstation, 0, kX86, false, nullptr, true,
     L"Microsoft Windows NT Workstation 4.0 Service Pack 6a (Build 1381)"},
    {"nt4_sp6", kNt, 4, 0, 1381, L"service pack 6", true, kWorkstation, 0, kX86, false, nullptr, false,
     L"Microsoft Windows NT Workstation 4.0 service pack 6 (Build 1381)\n"},
    {"nt4_server_plain_record", kNt, 4, 0, 1381, L"Service Pack 5", false, 0, 0, kX86, false, L"lanmannt", false,
     L"Microsoft Windows NT Server 4.0 Service Pack 5 (Build 1381)\n"},
    {"nt4_enterprise", kNt, 4, 0, 1381, L"Service Pack 4", true, kServer, 0x2, kX86, false, nullptr, false,
     L"Microsoft Windows NT Server 4.0, Enterprise Edition Service Pack 4 (Build 1381)\n"},
    {"product_options_unreadable", kNt, 5, 0, 2195, L"", false, 0, 0, kX86, false, nullptr, false, nullptr},
    {"win2000_advanced", kNt, 5, 0, 2195, L"Service Pack 4", true, kServer, 0x2, kX86, false, nullptr, false,
     L"Microsoft Windows 2000 Advanced Server Service Pack 4 (Build 2195)\n"},
    {"xp_professional", kNt, 5, 1, 2600, L"Service Pack 3", true, kWorkstation, 0, kX86, false, nullptr, false,
     L"Microsoft Windows XP Professional Service Pack 3 (Build 2600)\n"},
    {"xp_home", kNt, 5, 1, 2600, L"Service Pack 2", true, kWorkstation, 0x200, kX86, false, nullptr, false,
     L"Microsoft Windows XP Home Edition Service Pack 2 (Build 2600)\n"},
    {"xp_x64", kNt, 5, 2, 3790, L"Service Pack 2", true, kWorkstation, 0, kX64, false, nullptr, false,
     L"Microsoft Windows XP Professional x64 Edition Service Pack 2 (Build 3790)\n"},
    {"server2003_r2_x64", kNt, 5, 2, 3790, L"Service Pack 2", true, kServer, 0x2, kX64, true, nullptr, false,
     L"Microsoft Windows Server 2003 \"R2\" Enterprise x64 Edition Service Pack 2 (Build 3790)\n"},
    {"server2003_standard_x64", kNt, 5, 2, 3790, L"", true, kServer, 0, kX64, false, nullptr, false,
     L"Microsoft Windows Server 2003, Standard x64 Edition  (Build 3790)\n"},
    {"server2003_standard", kNt, 5, 2, 3790, L"Service Pack 1", true, kServer, 0, kX86, false, nullptr, false,
     L"Microsoft Windows Server 2003, Standard Edition Service Pack 1 (Build 3790)\n"},
    {"server2003_web", kNt, 5, 2, 3790, L"", true, kServer, 0x400, kX86, false, nullptr, false,
     L"Microsoft Windows Server 2003, Web Edition  (Build 3790)\n"},
    {"server2003_itanium", kNt, 5, 2, 3790, L"", true, kServer, 0x80, kIa64, false, nullptr, false,
     L"Microsoft Windows Server 2003, Datacenter Edition for Itanium-based Systems (Build 3790)\n"},
    {"vista", kNt, 6, 0, 6001, L"Service Pack 1", true, kWorkstation, 0, kX86, false, nullptr, false,
     L"Windows Vista Professional Service Pack 1 (Build 6001)\n"},
    {"longhorn_x64", kNt, 6, 0, 6001, L"", true, kServer, 0, kX64, false, nullptr, false,
     L"Windows Server \"Longhorn\" Server 4.0  (Build 6001)\n"},
    {"windows7_x64", kNt, 6, 1, 7601, L"Service Pack 1", true, kWorkstation, 0, kX64, false, nullptr, false,
     L"Service Pack 1 (Build 7601)\n"},
    {"win95_osr2", k9x, 4, 0, 1111, L" C", false, 0, 0, kX86, false, nullptr, false, L"Microsoft Windows 95 OSR2 "},
    {"win98_se", k9x, 4, 10, 2222, L" A", false, 0, 0, kX86, false, nullptr, false, L"Microsoft Windows 98 SE "},
    {"win98", k9x, 4, 10, 1998, L"", false, 0, 0, kX86, false, nullptr, false, L"Microsoft Windows 98 "},
    {"millennium", k9x, 4, 90, 3000, L"", false, 0, 0, kX86, false, nullptr, false,
     L"Microsoft Windows Millennium Edition\n"},
    {"win32s", VER_PLATFORM_WIN32s, 3, 10, 0, L"", false, 0, 0, kX86, false, nullptr, false, L"Microsoft Win32s\n"},
};

class OsVersionText : public ::testing::TestWithParam<VersionCase> {};

// The text starts as "<" to prove that the description is appended to what the caller already has.
// A row without an expected text checks just the false answer, not what was left in the string.
TEST_P(OsVersionText, DescribesTheSystem)
{
    // Has to come before the call below, whose sources read the row through g_case.
    g_case = &GetParam();
    std::wstring text = L"<";
    const bool answered = GetOSVersionText(text, CaseSources());
    if (!GetParam().expected) {
        EXPECT_FALSE(answered);
        return;
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(std::wstring(L"<") + GetParam().expected, text);
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Systems, OsVersionText, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SystemInfo, TheVersionCannotBeQueried)
{
    OsVersionSources sources = SystemOsVersionSources();
    // Replaces one source and keeps the system's others, so the failure can come from the version
    // query alone. The string must then stay as it was, here empty.
    sources.version = [](OSVERSIONINFOEXW&, bool&) { return false; };
    std::wstring text;
    EXPECT_FALSE(GetOSVersionText(text, sources));
    EXPECT_TRUE(text.empty());
}

TEST(SystemInfo, BrowserCipherAndFileVersionOfThisPrefix)
{
    wchar_t version[kBrowserVersionLength] = {};
    ASSERT_TRUE(GetBrowserVersion(version));
    EXPECT_NE(L'\0', version[0]);
    EXPECT_EQ(128u, GetMaxCipherStrength());
    // The prefix shows that the version is appended. The expected digits have to follow the
    // program's version resource when that changes.
    std::wstring text = L"Ver ";
    GetFileVersionText(text);
    EXPECT_EQ(L"Ver 1, 0, 7, 0", text);
}

TEST(SystemInfo, RootCertificateInTheUsersRootStore)
{
    // A null module means the running program, so the test executable itself must have the
    // certificate linked in as resource 233 of type CA_ROOT.
    HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(233), L"CA_ROOT");
    ASSERT_NE(nullptr, resource);
    const auto* der = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, resource)));
    const DWORD size = SizeofResource(nullptr, resource);
    // The context keeps its own copy of the encoded bytes and is freed at the end of the test; the
    // locked resource needs no release.
    PCCERT_CONTEXT root = CertCreateCertificateContext(X509_ASN_ENCODING, der, size);
    ASSERT_NE(nullptr, root);
    // The bank's root made for the project signs itself.
    EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &root->pCertInfo->Subject, &root->pCertInfo->Issuer));

    PCCERT_CONTEXT found = nullptr;
    // Each change in a store of its own, committed when it closes.
    auto change = [&](bool add) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        // A failure here leaves just the lambda; the test body goes on to its next check.
        ASSERT_NE(nullptr, store);
        if (add)
            EXPECT_TRUE(CertAddCertificateContextToStore(store, root, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        // The search starts from null on every pass because CertDeleteCertificateFromStore frees
        // the context it is given, so found cannot serve as the previous one. The loop ends when
        // no copy of the root is left.
        while (!add && (found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root,
                                                           nullptr)) != nullptr)
            CertDeleteCertificateFromStore(found);
        // Writes the change out before the close, so that CheckRootCertificate can see it when it
        // looks next.
        CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        CertCloseStore(store, 0);
    };
    // Removing first makes the expected 0 independent of what an earlier run left behind. The
    // removal at the end takes the root out again, so a copy the user had before the test is gone
    // afterwards too.
    change(false);
    EXPECT_EQ(0, CheckRootCertificate());
    change(true);
    EXPECT_EQ(1, CheckRootCertificate());
    change(false);
    EXPECT_EQ(0, CheckRootCertificate());
    CertFreeCertificateContext(root);
}

}  // namespace
