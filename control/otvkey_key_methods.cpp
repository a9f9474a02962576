// The methods of IOTVKeyCtrl that find, open and close a key, log in, manage the user PIN
// and read the serial number and the certificate's fields.
//
// A key counts as open only once it is connected and its PKI directory selected; every
// failure on the way leaves none open. The user PIN, once verified, may be cached in the
// open key's record (pin_cache.h), masked, with the stamp of the key's PIN-change notice:
// every change or unblock of the user PIN made here leaves a notice, and a cached PIN
// older than the key's notice is never sent. PINs and texts from the page are converted
// to the ANSI code page exactly or refused (ansi_text.h) before anything reaches the key.
#include "control/otvkey_ctrl.h"

#include "control/ansi_text.h"
#include "control/cert_info.h"
#include "control/ctrl_log.h"
#include "control/dialogs.h"
#include "control/error_table.h"
#include "control/pin_cache.h"
#include "control/sign_context.h"
#include "control/site_lock.h"
#include "platform/secure_wipe.h"

#include <cstring>
#include <string>

namespace {

constexpr std::uint32_t kPinBuffer = 64;     // the user PIN's ANSI form
constexpr std::uint32_t kSoPinBuffer = 128;  // the SO PIN's
constexpr std::uint32_t kContainerRows = 8;
constexpr std::uint8_t kCert1Present = 0x10;
constexpr std::uint8_t kCert2Present = 0x20;
constexpr std::uint32_t kSerialBuffer = 64;
const std::uint8_t kUnblockUserPin[] = {0x00, 0x2A, 0x00, 0x01, 0x00};

void LogFailure(const char* label, WNR_STATUS status)
{
    LogText(label);
    LogCode(static_cast<std::int32_t>(status));
}

// A PIN of the page: 0 with its ANSI form, 0x400 for a null or inexact text, 0x500 for a
// form outside 6 to 16 bytes.
template <std::size_t N>
std::int32_t TakePin(BSTR text, CAnsiSecret<N>& pin)
{
    if (text == nullptr)
        return kCtrlBadInput;
    switch (pin.Assign(text, SysStringLen(text))) {
    case AnsiStatus::kInvalid:
        return kCtrlBadInput;
    case AnsiStatus::kTooLong:
        return kCtrlBadPinLength;
    case AnsiStatus::kOk:
        break;
    }
    return pin.length() >= kMinPinBytes && pin.length() <= kMaxPinBytes ? kCtrlOk : kCtrlBadPinLength;
}

// The outcome of a user-PIN call of the library.
std::int32_t UserPinOutcome(WNR_STATUS status, std::uint8_t tries)
{
    switch (status) {
    case WNR_OK:
        return kCtrlOk;
    case WNR_SCARD_W_WRONG_CHV:
        return kCtrlWrongUserPin + tries;
    case WNR_SCARD_W_CHV_BLOCKED:
        return kCtrlUserPinBlocked;
    default:
        return kCtrlUserPinFailed;
    }
}

// A method's retval: the wrong-PIN codes without their tries, everything else as it is.
LONG Reported(std::int32_t code)
{
    return IsTriesCode(code) ? (code & ~0xFF) : code;
}

}  // namespace

HRESULT COTVKeyCtrl::ReturnText(const wchar_t* text, std::size_t length, BSTR* result)
{
    if (m_lastError != kCtrlOk)
        return S_OK;
    *result = SysAllocStringLen(text, static_cast<UINT>(length));
    if (*result == nullptr)
        m_lastError = kCtrlNoMemory;
    return S_OK;
}

void COTVKeyCtrl::WipeDeviceTable()
{
    platform::SecureWipe(m_devices, sizeof m_devices);
    m_serial = KeySerial{};
}

std::int32_t COTVKeyCtrl::ListKeys()
{
    WipeDeviceTable();
    m_deviceCount = 0;
    std::uint32_t count = kTableRows;
    const WNR_STATUS status = wnrTokenListDevices(WNR_MODEL_FILTER, m_devices, &count);
    if (status != WNR_OK) {
        LogFailure("--->wnrTokenListDevices.ret is ", status);
        return kCtrlListFailed;
    }
    m_deviceCount = count <= kTableRows ? count : 0;
    return kCtrlOk;
}

std::int32_t COTVKeyCtrl::RowOfPath(const char* path) const
{
    if (path == nullptr || path[0] == '\0')
        return -1;
    for (std::uint32_t row = 0; row < m_deviceCount; ++row)
        if (std::strncmp(m_devices[row].path, path, sizeof m_devices[row].path) == 0)
            return static_cast<std::int32_t>(row);
    return -1;
}

std::int32_t COTVKeyCtrl::OpenTokenBody()
{
    if (SignatureInProgress())
        return kCtrlListFailed;
    if (IsKeyOpen()) {
        const WNR_STATUS status = wnrTokenDisconnect(&m_devices[m_currentIndex]);
        if (status != WNR_OK)
            LogFailure("--->wnrTokenDisconnect.ret is ", status);
    }
    m_currentIndex = kNoKey;
    std::int32_t code = ListKeys();
    if (code != kCtrlOk)
        return code;

    std::uint32_t index = 0;
    if (m_deviceCount >= 2) {
        SelectedDevice chosen;
        code = ShowSelectDialog(chosen, ControlWindow());
        if (code != kCtrlOk)
            return code;
        // The dialog listed the keys afresh; its row need not be ours. The key is found by
        // its path, in a new listing when this one lacks it.
        std::int32_t row = RowOfPath(chosen.path);
        if (row < 0 && chosen.path[0] != '\0') {
            if ((code = ListKeys()) != kCtrlOk)
                return code;
            row = RowOfPath(chosen.path);
        }
        if (row < 0)
            return kCtrlNoDevice;
        index = static_cast<std::uint32_t>(row);
    }
    if (index >= m_deviceCount)
        return kCtrlNoDevice;
    LogCode(static_cast<std::int32_t>(index));
    WNR_STATUS status = wnrTokenConnect(&m_devices[index], 1);
    if (status != WNR_OK) {
        LogFailure("--->wnrTokenConnect.ret is ", status);
        return kCtrlConnectFailed;
    }
    status = wnrTokenSelectPkiWorkDF(&m_devices[index], 1);
    if (status != WNR_OK) {
        LogFailure("--->wnrTokenSelectPkiWorkDF.ret is ", status);
        return kCtrlSelectPkiFailed;
    }
    m_currentIndex = index;
    return kCtrlOk;
}

std::int32_t COTVKeyCtrl::SelectWorkDirectory()
{
    if (m_workDirectorySelected)
        return kCtrlOk;
    const WNR_STATUS status = wnrTokenSelectPkiWorkDF(&m_devices[m_currentIndex], 1);
    if (status != WNR_OK) {
        LogFailure("--->wnrTokenSelectPkiWorkDF.ret is ", status);
        return kCtrlSelectPkiFailed;
    }
    m_workDirectorySelected = true;
    return kCtrlOk;
}

STDMETHODIMP COTVKeyCtrl::OpenToken(LONG* retval)
{
    if (retval == nullptr)
        return E_POINTER;
    *retval = RunMethod("    OpenToken\n", "    OpenToken  End.  return value is ", [this]() -> std::int32_t { return OpenTokenBody(); });
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::CloseToken(LONG* retval)
{
    if (retval == nullptr)
        return E_POINTER;
    *retval = RunMethod("    CloseToken \n", "    CloseToken  End. return value is ", [this]() -> std::int32_t {
        if (!IsKeyOpen())
            return kCtrlNotOpen;
        if (SignatureInProgress())
            return kCtrlDisconnectFailed;
        const WNR_STATUS status = wnrTokenDisconnect(&m_devices[m_currentIndex]);
        if (status != WNR_OK) {
            LogFailure("--->wnrTokenDisconnect.ret is ", status);
            return kCtrlDisconnectFailed;
        }
        WipeDeviceTable();
        m_currentIndex = kNoKey;
        m_deviceCount = 0;
        return kCtrlOk;
    });
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::GetTokenCount(LONG* retval)
{
    if (retval == nullptr)
        return E_POINTER;
    const std::int32_t code = RunMethod("    GetTokenCount  \n", "    GetTokenCount  End. Error code is ", [this]() -> std::int32_t {
        if (IsKeyOpen())
            return kCtrlOk;
        if (SignatureInProgress())
            return kCtrlListFailed;
        // Listed over the last listing, so that the records of keys still present keep
        // their caller areas.
        std::uint32_t count = kTableRows;
        const WNR_STATUS status = wnrTokenListDevices(WNR_MODEL_FILTER, m_devices, &count);
        if (status != WNR_OK || count > kTableRows) {
            LogFailure("--->wnrTokenListDevices.ret is ", status);
            m_deviceCount = 0;
            return kCtrlListFailed;
        }
        m_deviceCount = count;
        return kCtrlOk;
    });
    *retval = code == kCtrlOk ? static_cast<LONG>(m_deviceCount) : code;
    return S_OK;
}

std::int32_t COTVKeyCtrl::VerifyUserPin(const std::uint8_t* pin, std::uint32_t length)
{
    if (SignatureInProgress())
        return kCtrlUserPinFailed;
    const std::int32_t selected = SelectWorkDirectory();
    if (selected != kCtrlOk)
        return selected;
    std::uint8_t tries = 0;
    const WNR_STATUS status = wnrTokenVerifyUserPin(&m_devices[m_currentIndex], pin, length, &tries);
    if (status != WNR_OK)
        LogFailure("--->wnrTokenVerifyUserPin.ret is ", status);
    return UserPinOutcome(status, tries);
}

bool COTVKeyCtrl::ReadKeySerial()
{
    if (m_serial.length != 0)
        return true;
    if (SignatureInProgress())
        return false;
    KeySerial serial;
    serial.length = sizeof serial.bytes;
    const WNR_STATUS status = wnrTokenGetSn(&m_devices[m_currentIndex], serial.bytes, &serial.length);
    if (status != WNR_OK) {
        LogFailure("--->wnrTokenGetSn.ret is ", status);
        return false;
    }
    if (serial.length == 0 || serial.length > sizeof serial.bytes)
        return false;
    m_serial = serial;
    return true;
}

bool COTVKeyCtrl::LeaveNotice(std::uint64_t& stamp)
{
    if (ReadKeySerial() && platform::LeavePinNotice(m_serial.bytes, m_serial.length, stamp))
        return true;
    LogLine("PIN-change notice not left");
    return false;
}

std::int32_t COTVKeyCtrl::VerifyAndCachePin(const std::uint8_t* pin, std::uint32_t length)
{
    // The stamp is read before the key takes the PIN, in the same held sequence: any change
    // another program makes after this PIN was checked moves it on.
    std::uint64_t stamp = platform::kNoPinNotice;
    const bool stamped = length <= kMaxCachedPinBytes && ReadKeySerial() &&
                         platform::ReadPinNotice(m_serial.bytes, m_serial.length, stamp);
    const std::int32_t code = VerifyUserPin(pin, length);
    if (code == kCtrlOk) {
        WNR_DEVICE_INFO& key = m_devices[m_currentIndex];
        if (stamped)
            CachePin(key, pin, length, stamp);
        else
            DropCachedPin(key);
    }
    return code;
}

std::int32_t COTVKeyCtrl::VerifyCachedOrAskedPin(bool cacheAsked)
{
    WNR_DEVICE_INFO& key = m_devices[m_currentIndex];
    const bool hadPin = key.pinLen != 0;
    CAnsiSecret<kPinBuffer> pin;
    pin.set_length(CurrentCachedPin(key, m_serial, pin.data()));
    if (pin.length() == 0) {
        if (hadPin)
            LogLine("cached PIN dropped: the PIN changed, or its notice cannot be read");
        if (SignatureInProgress())
            return kCtrlUserPinFailed;
        std::uint32_t length = 0;
        if (ShowPinDialog(ControlWindow(), pin.data(), pin.capacity(), &length) != 0)
            return kCtrlCancelled;
        pin.set_length(length);
        return cacheAsked ? VerifyAndCachePin(pin.data(), pin.length()) : VerifyUserPin(pin.data(), pin.length());
    }
    const std::int32_t code = VerifyUserPin(pin.data(), pin.length());
    // A cached PIN the key refuses was changed outside the system: the notice keeps every
    // other program from sending it too, and the next call here asks for the PIN.
    if (IsTriesCode(code)) {
        std::uint64_t stamp = platform::kNoPinNotice;
        LeaveNotice(stamp);
    }
    if (IsTriesCode(code) || code == kCtrlUserPinBlocked)
        DropCachedPin(key);
    return code;
}

STDMETHODIMP COTVKeyCtrl::LoginToken(BSTR strUserPIN, LONG* retval)
{
    if (retval == nullptr)
        return E_POINTER;
    const std::int32_t code = RunMethod("    LoginToken \n", "    LoginToken  End.  return value is ", [&]() -> std::int32_t {
        if (!IsKeyOpen())
            return kCtrlNotOpen;
        CAnsiSecret<kPinBuffer> pin;
        std::int32_t result = TakePin(strUserPIN, pin);
        if (result != kCtrlOk)
            return result;
        return VerifyAndCachePin(pin.data(), pin.length());
    });
    *retval = Reported(code);
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::LoginTokenUI(LONG* retval)
{
    if (retval == nullptr)
        return E_POINTER;
    const std::int32_t code = RunMethod("    LoginTokenUI\n", "    LoginTokenUI  End. return value is ", [this]() -> std::int32_t {
        return IsKeyOpen() ? VerifyCachedOrAskedPin(true) : kCtrlNotOpen;
    });
    *retval = Reported(code);
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::ClearCachePIN(LONG* retval)
{
    if (retval == nullptr)
        return E_POINTER;
    *retval = RunMethod("    ClearCachePIN  \n", "    ClearCachePIN  End. Error code is ", [this]() -> std::int32_t {
        if (!IsKeyOpen())
            return kCtrlNotOpen;
        DropCachedPin(m_devices[m_currentIndex]);
        return kCtrlOk;
    });
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::ModifyUserPIN(BSTR oldPIN, BSTR newPIN, LONG* retval)
{
    if (retval == nullptr)
        return E_POINTER;
    const std::int32_t code =
        RunMethod("    ModifyUserPIN \n", "    wnrTokenModifyUserPin  End.  return value is ", [&]() -> std::int32_t {
            if (!IsKeyOpen())
                return kCtrlNotOpen;
            if (oldPIN == nullptr || newPIN == nullptr)
                return kCtrlBadInput;
            CAnsiSecret<kPinBuffer> oldPin, newPin;
            std::int32_t result = TakePin(oldPIN, oldPin);
            if (result == kCtrlOk)
                result = TakePin(newPIN, newPin);
            if (result != kCtrlOk)
                return result;
            if (SignatureInProgress())
                return kCtrlUserPinFailed;
            if ((result = SelectWorkDirectory()) != kCtrlOk)
                return result;
            WNR_DEVICE_INFO& key = m_devices[m_currentIndex];
            std::uint8_t tries = 0;
            const WNR_STATUS status =
                wnrTokenModifyUserPin(&key, oldPin.data(), oldPin.length(), newPin.data(), newPin.length(), &tries);
            if (status != WNR_OK)
                LogFailure("--->wnrTokenModifyUserPin.ret is ", status);
            result = UserPinOutcome(status, tries);
            if (result == kCtrlOk) {
                // The new PIN is cached with the stamp of this change's own notice; without
                // a notice it is not cached, as no stamp would tell when it goes stale.
                std::uint64_t stamp = platform::kNoPinNotice;
                if (LeaveNotice(stamp))
                    CachePin(key, newPin.data(), newPin.length(), stamp);
                else
                    DropCachedPin(key);
            }
            return result;
        });
    *retval = Reported(code);
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::UnlockUserPIN(BSTR SoPIN, LONG* retval)
{
    if (retval == nullptr)
        return E_POINTER;
    const std::int32_t code = RunMethod("    UnlockUserPIN \n", "    UnlockUserPIN  End.  return value is ", [&]() -> std::int32_t {
        if (!IsKeyOpen())
            return kCtrlNotOpen;
        CAnsiSecret<kSoPinBuffer> soPin;
        std::int32_t result = TakePin(SoPIN, soPin);
        if (result != kCtrlOk)
            return result;
        if (SignatureInProgress())
            return kCtrlSoPinFailed;
        if ((result = SelectWorkDirectory()) != kCtrlOk)
            return result;
        WNR_DEVICE_INFO& key = m_devices[m_currentIndex];
        std::uint8_t tries = 0;
        WNR_STATUS status = wnrTokenVerifySoPin(&key, soPin.data(), soPin.length(), &tries);
        if (status != WNR_OK) {
            LogFailure("--->wnrTokenVerifySoPin.ret is ", status);
            if (status == WNR_SCARD_W_WRONG_CHV)
                return kCtrlWrongSoPin + tries;
            return status == WNR_SCARD_W_CHV_BLOCKED ? kCtrlSoPinBlocked : kCtrlSoPinFailed;
        }
        // With the SO PIN verified the key gives the user PIN its tries back; the PIN
        // itself, and so the cached one, stays.
        std::uint8_t answer[128];
        std::uint32_t answerLength = sizeof answer;
        status = wnrTokenTransmit(&key, kUnblockUserPin, sizeof kUnblockUserPin, answer, &answerLength, 100000, 0, 0);
        if (status != WNR_OK) {
            LogFailure("--->Unlock PIN. ret is ", status);
            return kCtrlUnlockFailed;
        }
        // The unblock leaves a notice like a change. The cached PIN stays with the new
        // stamp, unless another program had changed the PIN since it was cached.
        const bool cachedPinCurrent = CachedPinIsCurrent(key, m_serial);
        std::uint64_t stamp = platform::kNoPinNotice;
        if (LeaveNotice(stamp)) {
            if (cachedPinCurrent)
                RestampCachedPin(key, stamp);
            else
                DropCachedPin(key);
        }
        wnrTokenSelectMF(&key);
        wnrTokenSelectPkiWorkDF(&key, 1);
        return kCtrlOk;
    });
    *retval = Reported(code);
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::GetSerialNum(BSTR* retStr)
{
    if (retStr == nullptr)
        return E_POINTER;
    *retStr = nullptr;
    std::wstring serial;
    RunMethod("    GetSerialNum \n", "    GetSerialNum  End. Error code is ", [&]() -> std::int32_t {
        if (!IsKeyOpen())
            return kCtrlNotOpen;
        if (SignatureInProgress())
            return kCtrlSerialFailed;
        char text[kSerialBuffer] = {};
        std::uint32_t length = sizeof text;
        const WNR_STATUS status = wnrTokenGetSn(&m_devices[m_currentIndex], text, &length);
        if (status != WNR_OK) {
            LogFailure("--->wnrTokenGetSn. ret is ", status);
            return kCtrlSerialFailed;
        }
        if (length > sizeof text)
            return kCtrlSerialFailed;
        if (length == 0)
            return kCtrlNoSerial;
        const int n = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0);
        if (n <= 0)
            return kCtrlNoSerial;
        serial.resize(static_cast<std::size_t>(n));
        MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), &serial[0], n);
        // The serial is a text within its field: what follows a NUL is no part of it.
        serial.resize(std::wcslen(serial.c_str()));
        return serial.empty() ? kCtrlNoSerial : kCtrlOk;
    });
    return ReturnText(serial.c_str(), serial.size(), retStr);
}

std::int32_t COTVKeyCtrl::FindCertContainer(WNR_CONTAINER_INFO& container)
{
    if (SignatureInProgress())
        return kCtrlContainersFailed;
    const std::int32_t selected = SelectWorkDirectory();
    if (selected != kCtrlOk)
        return selected;
    WNR_CONTAINER_INFO containers[kContainerRows] = {};
    std::uint32_t count = kContainerRows;
    const WNR_STATUS status = wnrTokenListContainers(&m_devices[m_currentIndex], containers, &count);
    if (status != WNR_OK) {
        LogFailure("--->wnrTokenListContainers.ret is ", status);
        return kCtrlContainersFailed;
    }
    for (std::uint32_t i = 0; i < count && i < kContainerRows; ++i) {
        if (containers[i].flags & (kCert1Present | kCert2Present)) {
            container = containers[i];
            return kCtrlOk;
        }
    }
    return kCtrlNoCertificate;
}

std::int32_t COTVKeyCtrl::ReadFirstCert()
{
    if (!IsKeyOpen())
        return kCtrlNotOpen;
    m_certLength = 0;
    WNR_CONTAINER_INFO container = {};
    const std::int32_t code = FindCertContainer(container);
    if (code != kCtrlOk)
        return code;
    std::uint32_t length = kCertBufferSize;
    const WNR_STATUS status = wnrTokenReadCert(&m_devices[m_currentIndex], &container, m_cert, &length,
                                               (container.flags & kCert1Present) ? 1 : 2);
    if (status != WNR_OK || length > kCertBufferSize) {
        LogFailure("--->wnrTokenReadCert.ret is ", status);
        return kCtrlReadCertFailed;
    }
    m_certLength = length;
    return kCtrlOk;
}

std::int32_t COTVKeyCtrl::FormatCertInfo(LONG type, std::wstring& text)
{
    if (!IsKeyOpen())
        return kCtrlNotOpen;
    const std::int32_t code = ReadFirstCert();
    if (code != kCtrlOk)
        return code;
    return FormatCertField(type, m_cert, m_certLength, text);
}

STDMETHODIMP COTVKeyCtrl::GetCertInfo(LONG InfoType, BSTR* retStr)
{
    if (retStr == nullptr)
        return E_POINTER;
    *retStr = nullptr;
    std::wstring text;
    RunMethod("    GetCertInfo  \n", "    GetCertInfo  End. Error code is ",
              [&]() -> std::int32_t { return FormatCertInfo(InfoType, text); });
    return ReturnText(text.c_str(), text.size(), retStr);
}
