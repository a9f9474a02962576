// The machine facts of the status page and the About box.
#define SECURITY_WIN32
#include "client/system_info.h"

#include "client/certificate.h"
#include "client/msg_table.h"
#include "client/resource.h"

#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <cwchar>
#include <vector>

namespace {

// Gathers facts about the machine and the program: the Windows name and build, the browser
// version, the cipher strength, the state of a root certificate and the program's file version.
// GetOSVersionText builds its text in steps (name, edition, build) from a version record and a set
// of function pointers; SystemOsVersionSources supplies those that ask the real system, and a
// caller can pass others. The functions that take a std::wstring append to it, so what it held
// before stays in front. The remaining queries stand alone and share no state.
constexpr DWORD kSuiteEnterprise = 0x2;
constexpr DWORD kSuiteDatacenter = 0x80;
constexpr DWORD kSuitePersonal = 0x200;
constexpr DWORD kSuiteBlade = 0x400;
constexpr std::size_t kProductTypeLength = 80;  // 160 bytes

bool SystemVersion(OSVERSIONINFOEXW& info, bool& extended)
{
    info = OSVERSIONINFOEXW{};
    info.dwOSVersionInfoSize = sizeof(info);
    // GetVersionExW tells the two structures apart by the size field. A system that knows only the
    // short one refuses this call, and extended then tells AppendNtEdition that the product type
    // and suite were not filled in.
    extended = GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)) != FALSE;
    if (extended)
        return true;
    // Cleared again so that the fields beyond the short structure are zero after the second call.
    info = OSVERSIONINFOEXW{};
    info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)) != FALSE;
}

WORD SystemArchitecture()
{
    SYSTEM_INFO system{};
    // Older systems lack the native query; a 32-bit process then sees its own view.
    using NativeCall = void(WINAPI*)(SYSTEM_INFO*);
    // Looked up at run time because a static import would keep the program from starting on a
    // system whose kernel32 lacks the function.
    auto native = reinterpret_cast<NativeCall>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetNativeSystemInfo")));
    if (native)
        native(&system);
    else
        GetSystemInfo(&system);
    return system.wProcessorArchitecture;
}

bool SystemServerR2()
{
    return GetSystemMetrics(SM_SERVERR2) != 0;
}

bool SystemProductType(wchar_t* text, std::size_t capacity)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
        return false;
    // One character less than the buffer holds is offered, and the vector starts zeroed, so a
    // value stored without a terminator still ends inside it. A longer value makes the query fail,
    // and the function returns false.
    DWORD bytes = static_cast<DWORD>((capacity - 1) * sizeof(wchar_t));
    DWORD type = 0;
    std::vector<wchar_t> value(capacity, L'\0');
    const LONG read = RegQueryValueExW(key, L"ProductType", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    lstrcpynW(text, value.data(), static_cast<int>(capacity));
    return true;
}

bool SystemHasQ246009()
{
    HKEY key = nullptr;
    // The key's presence is the whole answer; no value in it is read.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The order of the tests matters: within 5.2, R2 comes first, then the x64 workstation, and plain
// Server 2003 takes what is left. A version without a branch, such as 6.1, adds no name. Most
// names end in a space so that the edition can follow directly.
void AppendNtName(std::wstring& text, const OSVERSIONINFOEXW& info, WORD architecture, bool serverR2)
{
    const DWORD major = info.dwMajorVersion;
    const DWORD minor = info.dwMinorVersion;
    const bool workstation = info.wProductType == VER_NT_WORKSTATION;
    if (major == 6 && minor == 0)
        text += workstation ? L"Windows Vista " : L"Windows Server \"Longhorn\" ";
    else if (major == 5 && minor == 2 && serverR2)
        text += L"Microsoft Windows Server 2003 \"R2\" ";
    else if (major == 5 && minor == 2 && workstation && architecture == PROCESSOR_ARCHITECTURE_AMD64)
        text += L"Microsoft Windows XP Professional x64 Edition ";
    else if (major == 5 && minor == 2)
        text += L"Microsoft Windows Server 2003, ";
    else if (major == 5 && minor == 1)
        text += L"Microsoft Windows XP ";
    else if (major == 5 && minor == 0)
        text += L"Microsoft Windows 2000 ";
    else if (major <= 4)
        text += L"Microsoft Windows NT ";
}

// Version 5.2 is split by processor first and by suite second. Datacenter is tested before
// enterprise, so a mask of 0x82, with both bits set, gives Datacenter. On Itanium a mask with
// neither bit adds nothing.
void AppendServerEdition(std::wstring& text, const OSVERSIONINFOEXW& info, WORD architecture)
{
    const DWORD suite = info.wSuiteMask;
    const bool datacenter = (suite & kSuiteDatacenter) != 0;
    const bool enterprise = (suite & kSuiteEnterprise) != 0;
    if (info.dwMajorVersion == 5 && info.dwMinorVersion == 2) {
        if (architecture == PROCESSOR_ARCHITECTURE_IA64) {
            if (datacenter)
                text += L"Datacenter Edition for Itanium-based Systems";
            else if (enterprise)
                text += L"Enterprise Edition for Itanium-based Systems";
        } else if (architecture == PROCESSOR_ARCHITECTURE_AMD64) {
            text += datacenter ? L"Datacenter x64 Edition "
                    : enterprise ? L"Enterprise x64 Edition "
                                 : L"Standard x64 Edition ";
        } else {
            text += datacenter ? L"Datacenter Edition "
                    : enterprise ? L"Enterprise Edition "
                    : (suite & kSuiteBlade) ? L"Web Edition "
                                            : L"Standard Edition ";
        }
    } else if (info.dwMajorVersion == 5 && info.dwMinorVersion == 0) {
        text += datacenter ? L"Datacenter Server " : enterprise ? L"Advanced Server " : L"Server ";
    } else {
        text += enterprise ? L"Server 4.0, Enterprise Edition " : L"Server 4.0 ";
    }
}

bool AppendNtEdition(std::wstring& text, const OSVERSIONINFOEXW& info, bool extended, WORD architecture,
                     const OsVersionSources& sources)
{
    // The extended record answers from its own fields and cannot fail. Without it the edition
    // comes from the registry, and a failed read there is the one way to return false.
    if (extended) {
        if (info.wProductType == VER_NT_WORKSTATION) {
            // An x64 workstation gets no edition here; for 5.2 the name already says Professional
            // x64 Edition.
            if (architecture != PROCESSOR_ARCHITECTURE_AMD64)
                text += info.dwMajorVersion == 4                ? L"Workstation 4.0 "
                        : (info.wSuiteMask & kSuitePersonal) ? L"Home Edition "
                                                             : L"Professional ";
        } else if (info.wProductType == VER_NT_SERVER || info.wProductType == VER_NT_DOMAIN_CONTROLLER) {
            AppendServerEdition(text, info, architecture);
        }
        return true;
    }
    wchar_t productType[kProductTypeLength] = {};
    if (!sources.productType(productType, kProductTypeLength))
        return false;
    // Compared without regard to case. An unknown type adds no edition, but the version number
    // below is still appended.
    if (lstrcmpiW(productType, L"WINNT") == 0)
        text += L"Workstation ";
    else if (lstrcmpiW(productType, L"LANMANNT") == 0)
        text += L"Server ";
    else if (lstrcmpiW(productType, L"SERVERNT") == 0)
        text += L"Advanced Server ";
    wchar_t version[32] = {};
    // Only this path writes the version as a number: major 4 and minor 0 give "4.0 ".
    FormatText(version, 32, L"%d.%d ", static_cast<int>(info.dwMajorVersion), static_cast<int>(info.dwMinorVersion));
    text += version;
    return true;
}

void AppendNtBuild(std::wstring& text, const OSVERSIONINFOEXW& info, const OsVersionSources& sources)
{
    const int build = static_cast<int>(info.dwBuildNumber & 0xFFFF);
    wchar_t line[200] = {};
    // Service Pack 6a reports itself as Service Pack 6 and is told apart by the hotfix key. The
    // registry is asked last, so only NT 4 with that service pack causes the lookup.
    if (info.dwMajorVersion == 4 && lstrcmpiW(info.szCSDVersion, L"Service Pack 6") == 0 && sources.hasQ246009())
        FormatText(line, 200, L"Service Pack 6a (Build %d)", build);
    else
        FormatText(line, 200, L"%s (Build %d)\n", info.szCSDVersion, build);
    text += line;
}

}  // namespace

OsVersionSources SystemOsVersionSources()
{
    // The functions are matched to the members of OsVersionSources by position, so this order must
    // follow the declaration.
    return {SystemVersion, SystemArchitecture, SystemServerR2, SystemProductType, SystemHasQ246009};
}

// Returns false when the version cannot be read or when AppendNtEdition fails. In the second case
// the name may already have been appended, so the text should not be used after false. An unknown
// platform adds nothing and still returns true.
bool GetOSVersionText(std::wstring& text, const OsVersionSources& sources)
{
    OSVERSIONINFOEXW info{};
    bool extended = false;
    if (!sources.version(info, extended))
        return false;
    const WORD architecture = sources.architecture();
    switch (info.dwPlatformId) {
    case VER_PLATFORM_WIN32s: text += L"Microsoft Win32s\n"; break;
    case VER_PLATFORM_WIN32_WINDOWS: {
        // The letter that marks a later release is the second character, after a space: " B" on
        // version 4.0 adds OSR2, and " A" on 4.10 adds SE. An empty string gives no letter.
        const wchar_t letter = info.szCSDVersion[0] ? info.szCSDVersion[1] : L'\0';
        if (info.dwMajorVersion == 4 && info.dwMinorVersion == 0) {
            text += L"Microsoft Windows 95 ";
            if (letter == L'C' || letter == L'B')
                text += L"OSR2 ";
        } else if (info.dwMajorVersion == 4 && info.dwMinorVersion == 10) {
            text += L"Microsoft Windows 98 ";
            if (letter == L'A' || letter == L'B')
                text += L"SE ";
        } else if (info.dwMajorVersion == 4 && info.dwMinorVersion == 90) {
            text += L"Microsoft Windows Millennium Edition\n";
        }
        break;
    }
    case VER_PLATFORM_WIN32_NT:
        AppendNtName(text, info, architecture, sources.serverR2());
        if (!AppendNtEdition(text, info, extended, architecture, sources))
            return false;
        AppendNtBuild(text, info, sources);
        break;
    default: break;
    }
    return true;
}

bool GetOSVersionText(std::wstring& text)
{
    return GetOSVersionText(text, SystemOsVersionSources());
}

bool GetBrowserVersion(wchar_t (&buffer)[kBrowserVersionLength])
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Internet Explorer", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    // Room for the NUL is kept: a value stored without one still ends in the buffer.
    DWORD bytes = static_cast<DWORD>((kBrowserVersionLength - 1) * sizeof(wchar_t));
    DWORD type = 0;
    const LONG read = RegQueryValueExW(key, L"version", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    // bytes now holds the size read, at most one character less than the buffer. "9.0" stored with
    // its terminator is 8 bytes, so the NUL goes to index 4.
    buffer[bytes / sizeof(wchar_t)] = L'\0';
    return true;
}

std::uint32_t GetMaxCipherStrength()
{
    // The library is loaded for this one query and released at the end. A result of 0 means that
    // some step on the way failed or that no strength was reported.
    HMODULE library = LoadLibraryW(L"schannel");
    if (!library)
        return 0;
    std::uint32_t strength = 0;
    auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(
        reinterpret_cast<void*>(GetProcAddress(library, "InitSecurityInterfaceW")));
    PSecurityFunctionTableW table = init ? init() : nullptr;
    // Every entry used below is checked first, including the one that frees the handle, so no
    // credentials are acquired that could not be released.
    if (table && table->AcquireCredentialsHandleW && table->QueryCredentialsAttributesW &&
        table->FreeCredentialsHandle) {
        SCHANNEL_CRED record{};
        record.dwVersion = SCHANNEL_CRED_VERSION;
        CredHandle credentials{};
        TimeStamp expiry{};
        // A writable array, because AcquireCredentialsHandleW takes the package name through a
        // pointer that is not const.
        wchar_t package[] = UNISP_NAME_W;
        if (table->AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &record, nullptr,
                                             nullptr, &credentials, &expiry) == SEC_E_OK) {
            SecPkgCred_CipherStrengths strengths{};
            if (table->QueryCredentialsAttributesW(&credentials, SECPKG_ATTR_CIPHER_STRENGTHS, &strengths) == SEC_E_OK)
                strength = strengths.dwMaximumCipherStrength;
            // Freed whether or not the query succeeded, and before FreeLibrary, since the function
            // lives in the library.
            table->FreeCredentialsHandle(&credentials);
        }
    }
    FreeLibrary(library);
    // A strength of 168 or more is reported as 128: 256 becomes 128, while 56 and 128 pass
    // unchanged.
    return strength > 167 ? 128 : strength;
}

// Looks for the certificate embedded in the program among the system's roots. The result is 1 when
// it is found, 0 when it is not, -1 when the lookup fails in another way and -2 when the resource
// cannot be loaded.
int CheckRootCertificate()
{
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(IDR_CA_ROOT), L"CA_ROOT");
    HGLOBAL loaded = resource ? LoadResource(module, resource) : nullptr;
    // The pointer stays valid as long as the module is loaded and needs no release.
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes)
        return -2;
    const std::uint32_t status =
        IsCertificateInRootStore(static_cast<const std::uint8_t*>(bytes), SizeofResource(module, resource));
    if (status == 0)
        return 1;
    // CRYPT_E_NOT_FOUND is a signed HRESULT, so it is cast to compare with the unsigned status.
    return status == static_cast<std::uint32_t>(CRYPT_E_NOT_FOUND) ? 0 : -1;
}

void GetFileVersionText(std::wstring& text)
{
    wchar_t name[400] = {};
    GetModuleFileNameW(nullptr, name, 400);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(name, &handle);
    // A program without version information leaves the text as it was, as do the other early
    // returns.
    if (size == 0)
        return;
    std::vector<BYTE> info(size);
    if (!GetFileVersionInfoW(name, 0, size, info.data()))
        return;
    // The layout of one entry in the translation table: two 16-bit words, language first.
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* pairs = nullptr;
    UINT bytes = 0;
    // The pointers that VerQueryValueW gives point into info, so they need no free and last only
    // as long as the vector.
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&pairs), &bytes))
        return;
    // The table's size in bytes gives the number of pairs: 8 bytes are two. Language 0x0409 with
    // code page 0x04B0 leads to the block 040904b0. Versions found under several pairs are
    // appended one after another with no separator.
    for (UINT i = 0; i < bytes / sizeof(Translation); ++i) {
        wchar_t path[64] = {};
        FormatText(path, 64, L"\\StringFileInfo\\%04x%04x\\FileVersion", pairs[i].language, pairs[i].codePage);
        wchar_t* value = nullptr;
        UINT length = 0;
        if (VerQueryValueW(info.data(), path, reinterpret_cast<void**>(&value), &length) && value)
            text += value;
    }
}
