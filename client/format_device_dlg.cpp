// The format dialog and the PINs a format sets.
#include "client/format_device_dlg.h"

#include "client/device.h"
#include "client/dialog_text.h"
#include "client/main_dialog.h"
#include "client/msg_table.h"
#include "client/resource.h"
#include "client/text_convert.h"

#include "platform/secure_wipe.h"
#include "platform/settings.h"

#include <commctrl.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr char kDefaultFormatPin[] = "461729";
constexpr std::size_t kMinFormatPinLength = 6;
constexpr int kMinTries = 1;
constexpr int kMaxTries = 15;

constexpr int kRowFormat = 140;
constexpr int kRowDevice = 141;
constexpr int kRowConfiguration = 143;
constexpr int kRowUserPin = 144;
constexpr int kRowUserTries = 145;
constexpr int kRowSoPin = 146;
constexpr int kRowSoTries = 147;
constexpr int kRowBadUserPin = 149;
constexpr int kRowBadSoPin = 150;
constexpr int kRowBadUserTries = 151;
constexpr int kRowBadSoTries = 152;
constexpr int kRowWarning = 153;
constexpr int kRowSuccess = 154;
constexpr int kRowFailed = 155;
constexpr int kRowErrorCode = 156;
constexpr int kRowStart = 159;
constexpr int kRowExit = 160;

// The array reference keeps the size in the type: sizeof(pin) is 9 here, where a plain pointer
// would give the pointer's size.
void ReadFormatPin(const char* registryValue, const char* environmentName, char (&pin)[kFormatPinLength + 1])
{
    std::uint8_t value[kFormatPinLength] = {};
    std::size_t length = 0;
    // The length is judged only after a successful read, and the loop below stops at the first
    // byte that is not printable.
    bool usable = platform::ReadMachineSetting(registryValue, environmentName, value, sizeof(value), length) &&
                  length >= kMinFormatPinLength;
    for (std::size_t i = 0; usable && i < length; ++i)
        usable = value[i] >= 0x20 && value[i] <= 0x7E;
    // value carries no terminator, so the zeros supply it: a setting of 8 bytes fills pin[0] to
    // pin[7] and pin[8] stays 0.
    std::memset(pin, 0, sizeof(pin));
    if (usable)
        std::memcpy(pin, value, length);
    else
        std::memcpy(pin, kDefaultFormatPin, sizeof(kDefaultFormatPin));
    // The copy on the stack may hold a PIN, so it is wiped whether or not it was used.
    platform::SecureWipe(value, sizeof(value));
}

}  // namespace

void ReadFormatPins(char (&userPin)[kFormatPinLength + 1], char (&soPin)[kFormatPinLength + 1])
{
    ReadFormatPin("FormatUserPin", "ZEUK_FORMAT_USER_PIN", userPin);
    ReadFormatPin("FormatSoPin", "ZEUK_FORMAT_SO_PIN", soPin);
}

// The PINs are read once, here; OnInitDialog puts them in the controls and OnStart reads them back
// from there before the task gets them.
CFormatDeviceDlg::CFormatDeviceDlg(CWenraDevice* device) : CDialog(IDD_FORMAT), m_device(device)
{
    ReadFormatPins(m_userPin, m_soPin);
}

CFormatDeviceDlg::~CFormatDeviceDlg()
{
    platform::SecureWipe(m_userPin, sizeof(m_userPin));
    platform::SecureWipe(m_soPin, sizeof(m_soPin));
}

bool CFormatDeviceDlg::ProcessMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    // A case that breaks, and any message not named, goes on to the colour and owner-draw
    // handlers; one that returns true ends here.
    switch (message) {
    case WM_INITDIALOG: result = OnInitDialog(); return true;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            OnStart();
            return true;
        }
        // Escape in a dialog arrives as IDCANCEL too, so OnExit has to test m_running itself.
        if (LOWORD(wParam) == IDCANCEL) {
            OnExit();
            return true;
        }
        break;
    case WM_CLOSE:
        // Wine delivers the close box and Escape although Exit is disabled.
        if (m_running)
            return true;
        break;
    case WM_TASK_DONE:
        OnTaskDone();
        result = 1;
        return true;
    case WM_FORMAT_PROGRESS: OnProgress(wParam); return true;
    default: break;
    }
    if (ProcessCtlColor(message, wParam, result))
        return true;
    return ReflectOwnerDraw(window, message, wParam, lParam, result);
}

LRESULT CFormatDeviceDlg::OnInitDialog()
{
    // The limits match the arrays that OnStart reads into: 8 characters and a terminator fill 9
    // bytes, 2 digits and a terminator fill 3.
    SendDlgItemMessageW(m_hWnd, IDC_FORMAT_USER_PIN, EM_LIMITTEXT, kFormatPinLength, 0);
    SendDlgItemMessageW(m_hWnd, IDC_FORMAT_SO_PIN, EM_LIMITTEXT, kFormatPinLength, 0);
    SendDlgItemMessageW(m_hWnd, IDC_FORMAT_USER_TRIES, EM_LIMITTEXT, 2, 0);
    SendDlgItemMessageW(m_hWnd, IDC_FORMAT_SO_TRIES, EM_LIMITTEXT, 2, 0);
    SetWindowTextW(m_hWnd, GetMsgText(kRowFormat));
    const std::pair<int, int> texts[] = {
        {IDC_FORMAT_DEVICE_LABEL, kRowDevice},    {IDC_FORMAT_GROUP, kRowConfiguration},
        {IDC_FORMAT_USER_PIN_LABEL, kRowUserPin}, {IDC_FORMAT_USER_TRIES_LABEL, kRowUserTries},
        {IDC_FORMAT_SO_PIN_LABEL, kRowSoPin},     {IDC_FORMAT_SO_TRIES_LABEL, kRowSoTries},
        {IDC_FORMAT_NOTE, kRowWarning},           {IDOK, kRowStart},
        {IDCANCEL, kRowExit},
    };
    for (const auto& text : texts)
        SetDlgItemTextW(m_hWnd, text.first, GetMsgText(text.second));
    SetDlgItemTextA(m_hWnd, IDC_FORMAT_USER_PIN, m_userPin);
    SetDlgItemTextA(m_hWnd, IDC_FORMAT_USER_TRIES, m_userPinTries);
    SetDlgItemTextA(m_hWnd, IDC_FORMAT_SO_PIN, m_soPin);
    SetDlgItemTextA(m_hWnd, IDC_FORMAT_SO_TRIES, m_soPinTries);
    // Hidden or disabled, the four fields still hold their text, and OnStart takes the values from
    // them.
    for (int hidden : {IDC_FORMAT_SO_PIN_LABEL, IDC_FORMAT_SO_PIN, IDC_FORMAT_SO_TRIES_LABEL, IDC_FORMAT_SO_TRIES})
        ShowWindow(GetDlgItem(m_hWnd, hidden), SW_HIDE);
    EnableWindow(GetDlgItem(m_hWnd, IDC_FORMAT_USER_PIN), FALSE);
    EnableWindow(GetDlgItem(m_hWnd, IDC_FORMAT_USER_TRIES), FALSE);
    const std::wstring key = m_device->GetLabel() + L" | " + m_device->GetSerialNumber();
    SendDlgItemMessageW(m_hWnd, IDC_FORMAT_DEVICE, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(key.c_str()));
    SendDlgItemMessageW(m_hWnd, IDC_FORMAT_DEVICE, CB_SETCURSEL, 0, 0);
    SubclassButtons();
    CenterWindow(m_hWnd);
    EnumChildWindows(m_hWnd, SpreadFont, reinterpret_cast<LPARAM>(MainDialog().GetDialogFont()));
    // FALSE for WM_INITDIALOG tells Windows not to set the default focus.
    return FALSE;
}

void CFormatDeviceDlg::Refuse(int row, int field)
{
    SetFocus(GetDlgItem(m_hWnd, field));
    MessageBoxW(m_hWnd, GetMsgText(row), GetAppTitle(), MB_ICONWARNING);
}

// Works in a fixed order: read the fields, check them, ask, build the task, disable the buttons,
// start the worker. A refusal or a Cancel leaves before a task exists, with the dialog open for
// another try.
void CFormatDeviceDlg::OnStart()
{
    GetDlgItemTextA(m_hWnd, IDC_FORMAT_USER_PIN, m_userPin, sizeof(m_userPin));
    GetDlgItemTextA(m_hWnd, IDC_FORMAT_USER_TRIES, m_userPinTries, sizeof(m_userPinTries));
    GetDlgItemTextA(m_hWnd, IDC_FORMAT_SO_PIN, m_soPin, sizeof(m_soPin));
    GetDlgItemTextA(m_hWnd, IDC_FORMAT_SO_TRIES, m_soPinTries, sizeof(m_soPinTries));
    m_task.reset();
    if (std::strlen(m_userPin) < kMinFormatPinLength)
        return Refuse(kRowBadUserPin, IDC_FORMAT_USER_PIN);
    if (std::strlen(m_soPin) < kMinFormatPinLength)
        return Refuse(kRowBadSoPin, IDC_FORMAT_SO_PIN);
    // atoi gives 0 for text without a leading number, which kMinTries refuses; "15" passes and
    // "16" does not.
    const int userTries = std::atoi(m_userPinTries);
    if (userTries < kMinTries || userTries > kMaxTries)
        return Refuse(kRowBadUserTries, IDC_FORMAT_USER_TRIES);
    const int soTries = std::atoi(m_soPinTries);
    if (soTries < kMinTries || soTries > kMaxTries)
        return Refuse(kRowBadSoTries, IDC_FORMAT_SO_TRIES);
    if (MessageBoxW(m_hWnd, GetMsgText(kRowWarning), GetAppTitle(), MB_ICONWARNING | MB_OKCANCEL) != IDOK)
        return;
    m_task = std::make_unique<CFormatDeviceTask>(m_device, m_hWnd, m_userPin, m_soPin);
    m_task->m_userPinTries = static_cast<std::uint32_t>(userTries);
    m_task->m_soPinTries = static_cast<std::uint32_t>(soTries);
    // Off before the worker starts, since a second Start would replace the task it is using.
    EnableWindow(GetDlgItem(m_hWnd, IDCANCEL), FALSE);
    EnableWindow(GetDlgItem(m_hWnd, IDOK), FALSE);
    SendDlgItemMessageW(m_hWnd, IDC_FORMAT_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    // With a range of 100 and a step of 2, fifty steps fill the bar.
    SendDlgItemMessageW(m_hWnd, IDC_FORMAT_PROGRESS, PBM_SETSTEP, 2, 0);
    m_record = std::make_unique<TaskThreadRecord>(m_task.get(), m_hWnd);
    // Set before the thread starts, so that from its first moment the close box and Escape are
    // refused.
    m_running = true;
    // A nonzero return means that no worker will send WM_TASK_DONE, so the error is stored in the
    // task and the ending is run by hand.
    if (const std::uint32_t error = StartTaskThread(*m_record)) {
        m_task->SetStatus(error);
        OnTaskDone();
    }
}

void CFormatDeviceDlg::OnExit()
{
    if (m_running)
        return;
    m_task.reset();
    EndDialog(IDCANCEL);
}

void CFormatDeviceDlg::OnTaskDone()
{
    // Cleared first: the WM_CLOSE sent at the end is swallowed while this is set.
    m_running = false;
    EnableWindow(GetDlgItem(m_hWnd, IDCANCEL), TRUE);
    EnableWindow(GetDlgItem(m_hWnd, IDOK), TRUE);
    const std::uint32_t status = m_task ? m_task->GetStatus() : 0;
    if (status == 0) {
        m_formatted = 1;
        MainDialog().ShowNotice(GetMsgText(kRowSuccess));
    } else {
        wchar_t text[64] = {};
        FormatMsg(text, 64, kRowErrorCode, status);
        m_formatted = 0;
        MainDialog().ShowNotice(GetMsgText(kRowFailed));
        MessageBoxW(m_hWnd, text, GetMsgText(kRowFailed), MB_OK);
    }
    // Success and failure both close the dialog; the caller learns which it was from IsFormatted.
    SendMessageW(m_hWnd, WM_CLOSE, 0, 0);
}

void CFormatDeviceDlg::OnProgress(WPARAM position)
{
    HWND bar = GetDlgItem(m_hWnd, IDC_FORMAT_PROGRESS);
    // From position 40, a wParam of 1 moves the bar to 42 and a wParam of 60 moves it to 60.
    if (position == 1)
        SendMessageW(bar, PBM_STEPIT, 0, 0);
    else
        SendMessageW(bar, PBM_SETPOS, position, 0);
}
