// Dialog procedures of the provider (see csp_dialogs.h). Plain dialog procedures over
// the templates in csp.rc; texts are set in UTF-16 from the message table.
#include "csp_dialogs.h"

#include "csp_device.h"
#include "csp_messages.h"
#include "csp_resource.h"
#include "csp_token_layer.h"

#include "platform/secure_wipe.h"

#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>

// The display check's globals, shared with the signing flow.
char g_DisplayText[8182];
HWND g_ConfirmWnd = nullptr;
// Written with InterlockedExchange by the prompt's thread, since the code that looks at it runs on
// another one.
volatile LONG g_CancelFlag = 0;

namespace {

// Counts the closing NUL, as GetDlgItemTextA does, so at most 199 characters are read; the edit's
// own limit of 8 is reached first.
constexpr std::size_t kPinEntryMax = 200;
constexpr int kPinEditLimit = 8;
constexpr int kPinMinimum = 6;
// Arrives as the low word of a WM_COMMAND. A window can be destroyed only by the thread that
// created it, so a worker asks for the closing with this command and the prompt's own thread
// carries it out.
constexpr UINT kDestroyConfirm = 0x1111;

// Kept per thread, so a silent call on one thread does not suppress messages raised on another.
thread_local bool t_Silent = false;

// Common controls (the combo box, list views of later dialogs) before the first dialog.
void InitControlsOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_BAR_CLASSES | ICC_LISTVIEW_CLASSES};
        InitCommonControlsEx(&controls);
    });
}

// Opens a template modally after the language was chosen again.
INT_PTR Modal(int templateId, DLGPROC procedure, LPARAM parameter)
{
    InitControlsOnce();
    CspInitLanguage();
    // DialogBoxParamW gives -1 when the dialog cannot be opened. The yes-or-no callers compare
    // with IDOK, so a failed opening counts as a refusal; CspSelectDevice tests the low byte,
    // which is then 0xFF and not IDOK either.
    return DialogBoxParamW(g_Module, MAKEINTRESOURCEW(templateId), nullptr, procedure, parameter);
}

// The message number travels in lParam and is needed only while the dialog is being set up, so
// nothing is stored in the window.
INT_PTR CALLBACK TipDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        SetWindowTextW(dialog, GetMessageText(kMsgTip));
        CspSetText(dialog, IDC_TEXT, static_cast<int>(lParam));
        CspSetText(dialog, IDOK, kMsgOk);
        CspCenterWindow(dialog);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDOK);
            return TRUE;
        }
        break;
    }
    return FALSE;
}

// Lives on the stack of CspAskRetry, which stays there until the modal dialog ends; RetryDlgProc
// reads it during WM_INITDIALOG alone.
struct RetryQuestion {
    int message;
    std::uint8_t triesLeft;
};

INT_PTR CALLBACK RetryDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: {
        const auto* question = reinterpret_cast<const RetryQuestion*>(lParam);
        SetWindowTextW(dialog, GetMessageText(kMsgTip));
        int first = kMsgRetry;
        int second = kMsgAbort;
        if (question->message == kMsgPinWrongBefore) {
            wchar_t text[256];
            // The low four bits of triesLeft are the count shown: 0xC3 gives 3, padded by %2d to
            // two columns. The 256 is in wide characters and includes the NUL.
            std::swprintf(text, 256, L"%ls%2d%ls", GetMessageText(kMsgPinWrongBefore), question->triesLeft & 0x0F,
                          GetMessageText(kMsgPinWrongAfter));
            SetDlgItemTextW(dialog, IDC_TEXT, text);
        } else {
            CspSetText(dialog, IDC_TEXT, question->message);
            // The button pairs are Continue and Cancel here, Continue and Abort for the
            // default-PIN message, Retry and Abort for the rest. The ids stay IDOK and IDCANCEL
            // throughout, so CspAskRetry need not know the wording.
            if (question->message == kMsgCancelPinOnKey) {
                first = kMsgContinue;
                second = kMsgCancel;
            } else if (question->message == kMsgChangeDefaultPin) {
                first = kMsgContinue;
            }
        }
        CspSetText(dialog, IDOK, first);
        CspSetText(dialog, IDCANCEL, second);
        CspCenterWindow(dialog);
        SetFocus(GetDlgItem(dialog, IDOK));
        // FALSE tells the dialog manager that the focus was already set; TRUE would let it choose
        // the control itself.
        return FALSE;
    }
    case WM_COMMAND:
        return CspEndQuestion(dialog, wParam);
    }
    return FALSE;
}

// The Caps Lock notice follows the key's toggle state.
void ShowCapsNotice(HWND dialog)
{
    // The low bit of GetKeyState is the toggle state; the high bit would say whether the key is
    // being held down.
    const int show = (GetKeyState(VK_CAPITAL) & 1) != 0 ? SW_SHOW : SW_HIDE;
    ShowWindow(GetDlgItem(dialog, IDC_CAPS_ICON), show);
    ShowWindow(GetDlgItem(dialog, IDC_CAPS_TEXT), show);
}

// Stands in front of the edit's own procedure, which VerifyPinDlgProc stored in the edit's
// GWLP_USERDATA. It refreshes the notice and then passes every message on, so typing and editing
// work as before. The refresh on focus catches a Caps Lock change made while another window had
// the keyboard.
LRESULT CALLBACK PinEditSubclassProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam)
{
    const auto previous = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(edit, GWLP_USERDATA));
    if (message == WM_SETFOCUS || (message == WM_KEYUP && wParam == VK_CAPITAL))
        ShowCapsNotice(GetParent(edit));
    return CallWindowProcW(previous, edit, message, wParam, lParam);
}

// Borrows the buffer given to CspAskPin; the dialog writes the typed text straight into it and
// keeps no copy of its own.
struct PinEntry {
    char* pin;
    std::size_t capacity;
};

// Reads the edit's text into the caller's buffer; the number of characters.
int ReadPin(HWND dialog, const PinEntry* entry)
{
    // The smaller bound wins and includes the NUL: a capacity of 9 holds a full 8-character PIN,
    // while one below 7 could never reach the minimum of 6 that enables OK.
    const int capacity = static_cast<int>(entry->capacity < kPinEntryMax ? entry->capacity : kPinEntryMax);
    return static_cast<int>(GetDlgItemTextA(dialog, IDC_PIN_EDIT, entry->pin, capacity));
}

// Each change of the edit rewrites the caller's buffer through ReadPin, because the length that
// enables OK comes from that read. The buffer therefore holds a partial PIN before OK is pressed,
// and CspAskPin has to wipe it when the dialog ends any other way.
INT_PTR CALLBACK VerifyPinDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        SetWindowTextW(dialog, GetMessageText(kMsgVerifyPinCaption));
        CspSetText(dialog, IDC_TEXT, 1);
        CspSetText(dialog, IDOK, 2);
        CspSetText(dialog, IDCANCEL, 3);
        CspSetText(dialog, IDC_CAPS_TEXT, 4);
        CspCenterWindow(dialog);
        EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
        HWND edit = GetDlgItem(dialog, IDC_PIN_EDIT);
        // The old procedure must be stored before the new one is installed, since
        // PinEditSubclassProc looks it up for the first message it receives.
        SetWindowLongPtrW(edit, GWLP_USERDATA, GetWindowLongPtrW(edit, GWLP_WNDPROC));
        SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(PinEditSubclassProc));
        SendMessageW(edit, EM_LIMITTEXT, kPinEditLimit, 0);
        const int size = GetSystemMetrics(SM_CXSMICON);
        HANDLE icon = LoadImageW(g_Module, MAKEINTRESOURCEW(IDI_PROVIDER), IMAGE_ICON, size, size, 0);
        SendDlgItemMessageW(dialog, IDC_CAPS_ICON, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
        ShowCapsNotice(dialog);
        SetFocus(edit);
        return FALSE;
    }
    case WM_COMMAND: {
        auto* entry = reinterpret_cast<PinEntry*>(GetWindowLongPtrW(dialog, DWLP_USER));
        if (LOWORD(wParam) == IDC_PIN_EDIT && HIWORD(wParam) == EN_CHANGE) {
            const int length = ReadPin(dialog, entry);
            EnableWindow(GetDlgItem(dialog, IDOK), length >= kPinMinimum);
            return TRUE;
        }
        if (LOWORD(wParam) == IDOK) {
            ReadPin(dialog, entry);
            EndDialog(dialog, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, 0);
            return TRUE;
        }
        break;
    }
    }
    return FALSE;
}

// Handed to wnrCspGetDeviceInfo as one plain char buffer, so the order and the sizes of the fields
// matter: the serial is read from offset 0 and the label from offset 260.
struct DeviceNames {
    char serial[260];
    char label[260];
};

void ShowSerial(HWND dialog)
{
    const LRESULT selected = SendDlgItemMessageW(dialog, IDC_DEVICE_COMBO, CB_GETCURSEL, 0, 0);
    const auto* names = reinterpret_cast<const DeviceNames*>(GetWindowLongPtrW(dialog, DWLP_USER));
    // CB_GETCURSEL gives a negative value when nothing is selected, and the old serial text is
    // then left alone.
    if (selected >= 0 && static_cast<std::uint32_t>(selected) < CspListedCount())
        SetDlgItemTextA(dialog, IDC_SERIAL, names[selected].serial);
}

INT_PTR CALLBACK SelectDeviceDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        auto* names = reinterpret_cast<DeviceNames*>(lParam);
        SetWindowTextW(dialog, GetMessageText(kMsgSelectDeviceCaption));
        CspSetText(dialog, IDC_TEXT, 6);
        CspSetText(dialog, IDOK, 7);
        CspSetText(dialog, IDCANCEL, 8);
        CspSetText(dialog, IDC_SERIAL_LABEL, 9);
        CspCenterWindow(dialog);
        SendDlgItemMessageW(dialog, IDC_DEVICE_COMBO, CB_RESETCONTENT, 0, 0);
        for (std::uint32_t i = 0; i < CspListedCount(); ++i) {
            WNR_DEVICE_INFO* device = CspListedDevice(i);
            const char* shown = device->name;
            // A key that does not give its details is still offered, under the name from its
            // listing record.
            if (wnrCspGetDeviceInfo(device, reinterpret_cast<char*>(&names[i])) == 0)
                shown = names[i].label;
            // The combo's index is used as the listing position, both for names and for the
            // result, so the entries must stay in the order they were added; a sorting combo style
            // would break that.
            SendDlgItemMessageA(dialog, IDC_DEVICE_COMBO, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(shown));
        }
        SendDlgItemMessageW(dialog, IDC_DEVICE_COMBO, CB_SETCURSEL, 0, 0);
        ShowSerial(dialog);
        SetFocus(GetDlgItem(dialog, IDC_DEVICE_COMBO));
        return FALSE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_DEVICE_COMBO && HIWORD(wParam) == CBN_SELCHANGE) {
            ShowSerial(dialog);
            return TRUE;
        }
        if (LOWORD(wParam) == IDOK) {
            const LRESULT selected = SendDlgItemMessageW(dialog, IDC_DEVICE_COMBO, CB_GETCURSEL, 0, 0);
            // Packs the button and the position into one result: position 0 gives 0x101 and
            // position 2 gives 0x301. Adding 1 to the position keeps the first key distinct from a
            // bare IDOK.
            EndDialog(dialog, selected >= 0 ? IDOK + 0x100 * (selected + 1) : 0);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, 0);
            return TRUE;
        }
        break;
    }
    return FALSE;
}

// lParam 0: the set-PIN form; 1: the PIN-entry form a display-family signature shows
// while the key waits for its keypad.
INT_PTR CALLBACK DevicePinDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Handles nothing but its setup, so no button closes the window; whoever opened it does so
    // with CspCloseWindow.
    if (message == WM_INITDIALOG) {
        const bool pinEntry = lParam != 0;
        CspInitNotice(dialog, pinEntry ? kMsgInputPinCaption : kMsgSetPinCaption,
                      pinEntry ? kMsgInputPinText : kMsgSetPinText);
        return TRUE;
    }
    return FALSE;
}

// Dialog 102, shown while the key generates a pair.
INT_PTR CALLBACK GenKeyWaitDlgProc(HWND dialog, UINT message, WPARAM, LPARAM)
{
    if (message == WM_INITDIALOG) {
        CspInitNotice(dialog, kMsgGenKeyCaption, kMsgGenKeyText);
        return TRUE;
    }
    return FALSE;
}

// Dialog 109 picks its language from the user's default language alone.
int DisplayCheckLanguage()
{
    // Whole language identifiers are compared, so another variant of a listed language falls to
    // the default 0.
    switch (GetUserDefaultLangID()) {
    case 2052:
    case 4100:
        return 1;
    case 1028:
    case 3076:
        return 2;
    default:
        return 0;
    }
}

}  // namespace

// Scopes nest: each restores the value it found, so they must end in reverse order on the thread
// that opened them. An inner scope made with false allows messages again until it ends.
CSilentScope::CSilentScope(bool silent) : m_previous(t_Silent) { t_Silent = silent; }
CSilentScope::~CSilentScope() { t_Silent = m_previous; }
bool CspSilent() { return t_Silent; }

void CspCenterWindow(HWND window)
{
    RECT rect;
    if (!GetWindowRect(window, &rect))
        return;
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    // The metrics are those of the primary screen: a 400-pixel window on a 1920-pixel width starts
    // at 960 - 200 = 760. SWP_NOSIZE makes the two zero sizes ignored.
    SetWindowPos(window, nullptr, GetSystemMetrics(SM_CXSCREEN) / 2 - width / 2,
                 GetSystemMetrics(SM_CYSCREEN) / 2 - height / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

void CspSetText(HWND dialog, int control, int message)
{
    SetDlgItemTextW(dialog, control, GetMessageText(message));
}

void CspInitNotice(HWND dialog, int caption, int text)
{
    SetWindowTextW(dialog, GetMessageText(caption));
    CspSetText(dialog, IDC_TEXT, text);
    CspCenterWindow(dialog);
}

INT_PTR CspEndQuestion(HWND dialog, WPARAM wParam)
{
    if (LOWORD(wParam) != IDOK && LOWORD(wParam) != IDCANCEL)
        return FALSE;
    EndDialog(dialog, LOWORD(wParam));
    return TRUE;
}

void CspShowMessage(int message)
{
    if (!t_Silent)
        Modal(IDD_MESSAGE, TipDlgProc, message);
}

bool CspAskRetry(int message, std::uint8_t triesLeft)
{
    RetryQuestion question = {message, triesLeft};
    return Modal(IDD_RETRY, RetryDlgProc, reinterpret_cast<LPARAM>(&question)) == IDOK;
}

bool CspAskPin(char* pin, std::size_t capacity)
{
    PinEntry entry = {pin, capacity};
    if (Modal(IDD_VERIFY_PIN, VerifyPinDlgProc, reinterpret_cast<LPARAM>(&entry)) == IDOK)
        return true;
    // Reached on Cancel and also when the dialog could not be opened; the whole capacity is wiped,
    // not just the characters typed.
    platform::SecureWipe(pin, capacity);
    return false;
}

// Does not consult the silent flag; wnrCspGetDevice tests CspSilent before it calls.
bool CspSelectDevice(std::uint32_t& position)
{
    // Shared by the whole process, so two selections must not overlap; wnrCspGetDevice comes here
    // with the device mutex expected held. Clearing it keeps serials of an earlier selection from
    // showing.
    static DeviceNames names[WNR_MAX_DEVICES];
    std::memset(names, 0, sizeof names);
    const INT_PTR result = Modal(IDD_SELECT_DEVICE, SelectDeviceDlgProc, reinterpret_cast<LPARAM>(names));
    if ((result & 0xFF) != IDOK)
        return false;
    // Undoes the packing of SelectDeviceDlgProc: 0x301 >> 8 is 3, less 1 is position 2.
    position = static_cast<std::uint32_t>((result >> 8) - 1);
    return true;
}

HWND CspModelessDialog(int templateId, DLGPROC procedure, LPARAM parameter)
{
    InitControlsOnce();
    CspInitLanguage();
    // Returns at once, and the window is painted only while the creating thread handles messages.
    // Null on failure, which CspCloseWindow accepts.
    HWND window = CreateDialogParamW(g_Module, MAKEINTRESOURCEW(templateId), nullptr, procedure, parameter);
    if (window != nullptr)
        ShowWindow(window, SW_SHOW);
    return window;
}

INT_PTR CspModalDialog(int templateId, DLGPROC procedure, LPARAM parameter)
{
    return Modal(templateId, procedure, parameter);
}

HWND CspOpenSetPinWindow() { return CspModelessDialog(IDD_DEVICE_PIN, DevicePinDlgProc, 0); }

HWND CspOpenGenKeyWindow() { return CspModelessDialog(IDD_GENKEY_WAIT, GenKeyWaitDlgProc, 0); }

HWND CspOpenKeypadPinWindow() { return CspModelessDialog(IDD_DEVICE_PIN, DevicePinDlgProc, 1); }

void CspCloseWindow(HWND window)
{
    if (window != nullptr)
        DestroyWindow(window);
}

INT_PTR CALLBACK DisplayCheckDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        const int language = DisplayCheckLanguage();
        SetDlgItemTextW(dialog, IDC_CHECK_LABEL, GetMessageTextIn(kMsgCheckOnDevice, language));
        SetDlgItemTextA(dialog, IDC_CHECK_TEXT, g_DisplayText);
        CspCenterWindow(dialog);
        // Published after the texts are in place, and cleared again on WM_DESTROY.
        g_ConfirmWnd = dialog;
        return TRUE;
    }
    return CspConfirmPromptMessage(dialog, message, wParam);
}

INT_PTR CspConfirmPromptMessage(HWND dialog, UINT message, WPARAM wParam)
{
    switch (message) {
    case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL) {
            // The flag goes up before the window comes down: DestroyWindow runs WM_DESTROY, which
            // clears g_ConfirmWnd, before it returns, so code that finds the window gone after a
            // Cancel finds the flag already set.
            InterlockedExchange(&g_CancelFlag, 1);
            DestroyWindow(dialog);
            return TRUE;
        }
        if (LOWORD(wParam) == kDestroyConfirm) {
            DestroyWindow(dialog);
            return TRUE;
        }
        break;
    case WM_DESTROY:
        g_ConfirmWnd = nullptr;
        // Ends the message loop of the whole thread, which is why the prompt needs a thread with
        // no other windows to serve.
        PostQuitMessage(0);
        return TRUE;
    }
    return FALSE;
}
