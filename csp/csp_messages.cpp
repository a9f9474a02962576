// Message table, language and registry values of the provider (see csp_messages.h).
#include "csp_messages.h"

#include <cstdio>
#include <cstring>

namespace {

// Dialog texts come from a fixed table indexed by message number and language column, and a few
// per-user registry values are read and written beside it. CspInitLanguage takes a language
// identifier from the stored setting or from the system, reduces it to a column and keeps that in
// g_LanguageIndex, which GetMessageText consults on each call. Until it has run, texts come out in
// English. The two save functions share SaveText and do not touch the language state.
const char kSettingsKey[] = "SOFTWARE\\ZE MALVEK IT Co.,Ltd.\\UKey Client";

// Row m holds English, Simplified Chinese, Traditional Chinese.
const wchar_t* const kMessages[kMessageCount][3] = {
    {L"Verify PIN", L"验证密码", L"驗證密碼"},
    {L"Please input your UKey PIN:", L"请输入您的UKey密码:", L"請輸入您的UKey密碼:"},
    {L"Ok", L"确定", L"確定"},
    {L"Cancel", L"取消", L"取消"},
    {L"Caps Lock is on", L"大写锁定已打开", L"大寫鎖定已開啟"},
    {L"Select Device", L"选择设备", L"選擇設備"},
    {L"Please select device:", L"请选择设备:", L"請選擇設備:"},
    {L"Ok", L"确定", L"確定"},
    {L"Cancel", L"取消", L"取消"},
    {L"S/N:", L"序列号:", L"序號:"},
    {L"Tip", L"提示", L"提示"},
    {L"Generating RSA key pair. Please wait...", L"正在生成RSA密钥对，请稍候...", L"正在產生RSA金鑰對，請稍候..."},
    {L"Tip", L"提示", L"提示"},
    {L"Please insert your ZEUkey device!", L"请插入Ukey设备！", L"請插入Ukey設備！"},
    {L"Your device has been locked!", L"您的设备已被锁定！", L"您的設備已被鎖定！"},
    {L"Your device space has been full.", L"您的设备空间已满。", L"您的設備空間已滿。"},
    {L"PIN verification fail!", L"密码验证失败！", L"密碼驗證失敗！"},
    {L"PIN verification fail. You have ", L"密码验证失败。您还有", L"密碼驗證失敗。您還有"},
    {L" more chance(s)!", L"次机会！", L"次機會！"},
    {L"Retry", L"重试", L"重試"},
    {L"Abort", L"放弃", L"放棄"},
    {L"Ok", L"确定", L"確定"},
    {L"Please press bottom button to confirm for your operation!", L"请在UKey设备上确认您的签名操作!",
     L"請確認簽章作業並按下UKey確認鍵！"},
    {L"Confirmation", L"确认", L"確認"},
    {L"Input PIN", L"输入密码", L"輸入密碼"},
    {L"Please input your device PIN on device!", L"请在设备上输入您的设备密码！", L"請在設備上輸入您的設備密碼！"},
    {L"Please confirm transaction on device!", L"请在设备上确认交易！", L"請在設備上確認交易！"},
    {L"Do you really want to cancel the transaction?", L"您确定要取消交易吗？", L"您確定要取消交易嗎？"},
    {L"You must modify default PIN before using it!", L"设备使用之前必须修改默认密码！\n是否继续修改密码？",
     L"設備使用之前必須修改預設密碼！\n是否繼續修改密碼？"},
    {L"Set PIN", L"设置密码", L"設定密碼"},
    {L"Please set your new PIN on device!", L"请在设备上设置您的新密码！", L"請在設備上設定您的新密碼！"},
    {L"Continue", L"继续", L"繼續"},
    {L"Do you really cancel PIN verification!", L"您确定要取消密码验证吗！", L"您確定要取消密碼驗證嗎！"},
    {L"PIN verification timeout!", L"密码验证超时！", L"密碼驗證逾時！"},
    {L"Please check information On device", L"请检查USB KEY液晶屏显示的信息是否与下列信息一致",
     L"請檢查USB KEY液晶屏顯示的信息是否與下列信息一致"},
    {L"Display information on device is too long!", L"设备上显示的信息过长！", L"設備上顯示的信息過長！"},
    {L"Tip:Press 'OK' to confirm transaction,press 'C' to cancel,press up or down to previous page or next page",
     L"提示：按“OK”键确认交易，按“C”键取消，按上下键翻到上一页或下一页",
     L"提示：按「OK」鍵確認交易，按「C」鍵取消，按上下鍵翻到上一頁或下一頁"},
    {L"Timeout Remaining", L"剩余时间", L"剩餘時間"},
    {L"(s)", L"(秒)", L"(秒)"},
    {L"Device timeout", L"设备超时", L"設備逾時"},
    {L"Transaction cancel", L"交易已取消", L"交易已取消"},
};

// Holds a column of kMessages, not a language identifier. It is shared by all threads without a
// lock, being a single aligned LONG that is replaced whole.
volatile LONG g_LanguageIndex = 0;

using LanguageQuery = LANGID(WINAPI*)();

// An interface-language query of the system library, used only where it exists.
LANGID AskSystem(const char* function)
{
    // The module is already loaded in a Win32 process, so its handle is borrowed without a
    // reference and needs no release. A missing function gives 0, which CspInitLanguage takes as a
    // cue to ask the next source.
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel == nullptr)
        return 0;
    auto query = reinterpret_cast<LanguageQuery>(reinterpret_cast<void*>(GetProcAddress(kernel, function)));
    return query != nullptr ? query() : 0;
}

// The Windows 9x family keeps the language as hex text under the user's desktop settings.
LANGID ResourceLocale()
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Control Panel\\Desktop\\ResourceLocale", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    char text[33] = {};
    // One byte less than the buffer: registry text may lack its terminator, and the untouched last
    // zero then ends the string for sscanf.
    DWORD size = 32;
    DWORD type = 0;
    LANGID language = 0;
    if (RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        unsigned value = 0;
        // Text "00000804" is read as 0x804, which is 2052 and leads to column 1. Text that does
        // not start as hex leaves the language 0.
        if (std::sscanf(text, "%x", &value) == 1)
            language = static_cast<LANGID>(value);
    }
    RegCloseKey(key);
    return language;
}

DWORD SaveText(const char* value, const char* text)
{
    if (text == nullptr)
        return 0;
    HKEY key = nullptr;
    // Creates the key when it is absent and opens it otherwise, so a first save needs no
    // preparation.
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return 1;
    // The stored size counts the terminator: "abc" takes 4 bytes and an empty text 1, so an empty
    // text is still written, unlike a null one.
    const LONG result = RegSetValueExA(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                       static_cast<DWORD>(std::strlen(text) + 1));
    RegCloseKey(key);
    return result == ERROR_SUCCESS ? 0 : 1;
}

}  // namespace

const wchar_t* GetMessageText(int message) { return GetMessageTextIn(message, CspLanguageIndex()); }

const wchar_t* GetMessageTextIn(int message, int language)
{
    // Both indexes are checked before the table is touched. The result is never null and points to
    // static text, so callers must not free it.
    if (message < 0 || message >= kMessageCount || language < 0 || language > 2)
        return L"";
    return kMessages[message][language];
}

int CspLanguageIndex()
{
    // Read once into a local, so the value that passes the range test is the one returned even if
    // another thread stores a new index in between.
    const LONG index = g_LanguageIndex;
    return index >= 0 && index <= 2 ? static_cast<int>(index) : 0;
}

// Compares the whole identifier, not just its primary language: 1028 is 0x0404 and 2052 is 0x0804,
// while another Chinese one such as 3076 gets column 0.
int CspLanguageOf(LANGID language)
{
    if (language == 1028)
        return 2;
    if (language == 2052)
        return 1;
    return 0;
}

BOOL ReadLanguageSetting(DWORD* language)
{
    HKEY key = nullptr;
    // Even this read creates a missing key; the value query then fails and the result is FALSE.
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_QUERY_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return FALSE;
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    const LONG result = RegQueryValueExA(key, "Language", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // A value longer than four bytes already fails the query, and the size test refuses a shorter
    // one. The key is closed before this point, so neither return leaks it.
    if (result != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value)
        return FALSE;
    // With a null pointer the call only tells whether a valid setting exists.
    if (language != nullptr)
        *language = value;
    return TRUE;
}

void CspInitLanguage()
{
    DWORD setting = 0;
    LANGID language = 0;
    // A stored setting ends the search even if no column matches it: 1033 gives English without
    // asking the system. Only its low 16 bits count.
    if (ReadLanguageSetting(&setting))
        language = static_cast<LANGID>(setting);
    else {
        language = AskSystem("GetUserDefaultUILanguage");
        if (language == 0)
            language = AskSystem("GetSystemDefaultUILanguage");
        if (language == 0)
            language = AskSystem("GetUserDefaultLangID");
        // The top bit of GetVersion is set on the Windows 9x family, the only place where the
        // desktop settings are consulted.
        if (language == 0 && (GetVersion() & 0x80000000u) != 0)
            language = ResourceLocale();
    }
    InterlockedExchange(&g_LanguageIndex, CspLanguageOf(language));
}

DWORD SaveLastConnectDevice(const char* path) { return SaveText("LastConnectDevice", path); }
DWORD SaveLastContainerName(const char* name) { return SaveText("LastContainerName", name); }
