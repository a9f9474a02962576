// The interface language and its registry value. The provider reads the same value, so
// both keep to the identifiers written here.
#include "client/language.h"

#include "client/msg_table.h"

#include <windows.h>

#include <cwchar>
#include <initializer_list>

// Chooses, switches and stores the interface language. At start InitLanguage asks its sources in
// turn, and LangIdToLanguage makes the first recognised identifier current; zero is no answer.
// Saving goes the other way, through LanguageToLangId into a registry number, and creates the
// settings key only when it cannot be opened. The two queries for the system's interface languages
// are looked up at run time, with older ways to find the system's one.
const wchar_t* const kClientRegistryKey = L"SOFTWARE\\ZE MALVEK IT Co.,Ltd.\\UKey Client";

namespace {

constexpr REGSAM kKeyAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

// Once creating the key failed, later saves give up at once.
bool g_keyCreationFailed = false;

std::uint32_t UserDefaultLanguage() { return GetUserDefaultLangID(); }
std::uint32_t SystemDefaultLanguage() { return GetSystemDefaultLangID(); }

using LangQuery = LANGID(WINAPI*)();

// The named query of kernel32, looked up at run time (older systems lack it), or none.
LangQuery KernelLanguageQuery(const char* name)
{
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<LangQuery>(reinterpret_cast<void*>(GetProcAddress(kernel, name))) : nullptr;
}

// Windows 9x: the resource locale of the control panel, a hexadecimal text.
std::uint32_t ResourceLocaleLanguage()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop\\ResourceLocale", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    wchar_t text[32] = {};
    DWORD type = 0;
    // One character is held back, because registry text may come without a terminator and the
    // zeroed last element then ends it. The text is read as hexadecimal: "00000409" gives 0x0409,
    // which is 1033.
    DWORD size = sizeof(text) - sizeof(wchar_t);
    std::uint32_t language = 0;
    if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS &&
        type == REG_SZ)
        language = static_cast<std::uint32_t>(std::wcstoul(text, nullptr, 16));
    RegCloseKey(key);
    return language;
}

BOOL CALLBACK KeepLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR found)
{
    *reinterpret_cast<std::uint32_t*>(found) = language;
    // TRUE continues the enumeration, so with several languages the last one named stays.
    return TRUE;
}

// The NT family without the query: the language of the system library's version resource.
std::uint32_t NtdllVersionLanguage()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    std::uint32_t language = 0;
    if (ntdll)
        EnumResourceLanguagesW(ntdll, MAKEINTRESOURCEW(16) /* RT_VERSION */, MAKEINTRESOURCEW(1), KeepLanguage,
                               reinterpret_cast<LONG_PTR>(&language));
    return language;
}

bool WriteLanguageValue(std::uint32_t languageId)
{
    HKEY key = nullptr;
    // False means only that the key could not be opened, which is what makes SaveLanguage create
    // it and try once more.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kClientRegistryKey, 0, kKeyAccess, &key) != ERROR_SUCCESS)
        return false;
    const DWORD value = languageId;
    RegSetValueExW(key, L"Language", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
    return true;
}

}  // namespace

LanguageSources SystemLanguageSources()
{
    return {ReadSavedLanguage, GetUserUILanguage, GetSystemUILanguage, UserDefaultLanguage, SystemDefaultLanguage};
}

void InitLanguage(const LanguageSources& sources)
{
    // The test is also the act, since a recognised identifier is set at once. With nothing saved
    // (0), a German user interface (1031) and an English system (1033), the first two are refused
    // and the third sets English.
    for (auto source : {sources.saved, sources.userUi, sources.systemUi, sources.userDefault, sources.systemDefault})
        if (LangIdToLanguage(source()))
            return;
    SetLanguage(kEnglish);
}

void InitLanguage()
{
    InitLanguage(SystemLanguageSources());
}

bool LangIdToLanguage(std::uint32_t languageId)
{
    // Only the low word names the language: 0x00010409 is cut to 0x0409 and counts as 1033.
    switch (languageId & 0xFFFF) {
    case 1033:
    case 2057:
    case 3081: SetLanguage(kEnglish); return true;
    case 2052: SetLanguage(kSimplifiedChinese); return true;
    case 1028: SetLanguage(kTraditionalChinese); return true;
    default: return false;
    }
}

std::uint32_t LanguageToLangId(int language)
{
    switch (language) {
    case kSimplifiedChinese: return 2052;
    case kTraditionalChinese: return 1028;
    default: return 1033;
    }
}

std::uint32_t ReadSavedLanguage()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kClientRegistryKey, 0, kKeyAccess, &key) != ERROR_SUCCESS)
        return 0;
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof(value);
    // A value of another type or a shorter one may already have put bytes into the buffer, so any
    // mismatch resets it to 0.
    if (RegQueryValueExW(key, L"Language", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof(value))
        value = 0;
    RegCloseKey(key);
    return value;
}

void SaveLanguage(int language)
{
    if (language < kEnglish || language > kTraditionalChinese)
        return;
    const std::uint32_t languageId = LanguageToLangId(language);
    if (!WriteLanguageValue(languageId) && CreateSettingsKey(g_keyCreationFailed))
        WriteLanguageValue(languageId);
}

bool CreateSettingsKey(bool& failedBefore)
{
    if (failedBefore)
        return false;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kClientRegistryKey, 0, nullptr, REG_OPTION_NON_VOLATILE, kKeyAccess,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        failedBefore = true;
        return false;
    }
    RegCloseKey(key);
    return true;
}

std::uint32_t GetUserUILanguage()
{
    LangQuery query = KernelLanguageQuery("GetUserDefaultUILanguage");
    return query ? query() : 0;
}

std::uint32_t GetSystemUILanguage()
{
    if (LangQuery query = KernelLanguageQuery("GetSystemDefaultUILanguage"))
        return query();
    // The top bit of the version is set on the Windows 9x family and clear on NT.
    if (GetVersion() & 0x80000000u)
        return ResourceLocaleLanguage();
    return NtdllVersionLanguage();
}

const wchar_t* GetPinErrorText(std::uint8_t triesLeft, std::uint32_t status)
{
    static wchar_t wrongPin[1024];
    switch (status) {
    case 0x80100003u: return GetMsgText(88);  // SCARD_E_INVALID_HANDLE
    case 0x8010006Bu:                         // SCARD_W_WRONG_CHV
        // The count stands between two table texts, so each language words its own sentence around
        // it. The buffer is shared by all calls, so a later wrong PIN overwrites the text.
        FormatText(wrongPin, 1024, L"%s%d%s", GetMsgText(85), static_cast<int>(triesLeft), GetMsgText(86));
        return wrongPin;
    case 0x8010006Cu: return GetMsgText(83);  // SCARD_W_CHV_BLOCKED
    case 0x8010006Eu: return GetMsgText(89);  // SCARD_W_CANCELLED_BY_USER
    default: return GetMsgText(87);
    }
}
