// The texts of the provider's dialogs in English, Simplified and Traditional Chinese,
// the choice of language, and the values the provider writes under the registry key it
// shares with the management client.
#pragma once

#include <windows.h>

constexpr int kMessageCount = 41;

// The text of a message (0 to 40) in the current language; "" for another number.
const wchar_t* GetMessageText(int message);
// The same in a given language index.
const wchar_t* GetMessageTextIn(int message, int language);
// Chooses the language: the "Language" setting, else the interface language.
void CspInitLanguage();
// 0 English, 1 Simplified Chinese, 2 Traditional Chinese.
int CspLanguageIndex();
// The language index of a Windows language identifier (1028 and 2052 choose Chinese).
int CspLanguageOf(LANGID language);
// TRUE with the value when "Language" holds a REG_DWORD.
BOOL ReadLanguageSetting(DWORD* language);
// 0 on success, 1 when the key or value cannot be written; a null text writes nothing.
DWORD SaveLastConnectDevice(const char* path);
DWORD SaveLastContainerName(const char* name);

// Message numbers the provider's code names.
enum CspMessage : int {
    kMsgVerifyPinCaption = 0,
    kMsgCancelButton = 3,
    kMsgSelectDeviceCaption = 5,
    kMsgCancel = 8,
    kMsgGenKeyCaption = 10,
    kMsgGenKeyText = 11,
    kMsgTip = 12,
    kMsgInsertDevice = 13,
    kMsgLocked = 14,
    kMsgDeviceFull = 15,
    kMsgPinFail = 16,
    kMsgPinWrongBefore = 17,
    kMsgPinWrongAfter = 18,
    kMsgRetry = 19,
    kMsgAbort = 20,
    kMsgOk = 21,
    kMsgPressButton = 22,
    kMsgConfirmCaption = 23,
    kMsgInputPinCaption = 24,
    kMsgInputPinText = 25,
    kMsgConfirmOnDevice = 26,
    kMsgReallyCancel = 27,
    kMsgChangeDefaultPin = 28,
    kMsgSetPinCaption = 29,
    kMsgSetPinText = 30,
    kMsgContinue = 31,
    kMsgCancelPinOnKey = 32,
    kMsgPinTimeout = 33,
    kMsgCheckOnDevice = 34,
    kMsgDisplayTooLong = 35,
    kMsgDisplayTip = 36,
    kMsgTimeoutRemaining = 37,
    kMsgSeconds = 38,
    kMsgDeviceTimeout = 39,
    kMsgTransactionCancel = 40,
};
