// The PIN dialogs, their shared rules and the PIN field.
#include "client/pin_dialogs.h"

#include "client/device.h"
#include "client/device_lock.h"
#include "client/dialog_text.h"
#include "client/language.h"
#include "client/main_dialog.h"
#include "client/msg_table.h"
#include "client/resource.h"

#include "platform/secure_wipe.h"

#include <algorithm>

namespace {

// These numbers index the message table, so they must change together with its rows. GetMsgText
// picks the column when it is called: row 119 in Simplified Chinese is element 119 * 3 + 1 = 358.
// A number outside 0 to 212 yields an empty text instead of an error.
constexpr int kRowUserPin = 119;
constexpr int kRowPinNote = 120;
constexpr int kRowOldPin = 121;
constexpr int kRowNewPin = 122;
constexpr int kRowConfirmPin = 123;
constexpr int kRowModifyPin = 124;
constexpr int kRowModifyAdminPin = 125;
constexpr int kRowOk = 107;
constexpr int kRowCancel = 108;
constexpr int kRowTooShort = 42;
constexpr int kRowTooLong = 43;
constexpr int kRowInvalid = 44;
constexpr int kRowMismatch = 45;
constexpr int kRowSameAsOld = 46;
constexpr int kRowWrongPin = 27;
constexpr int kRowVerifyTimeOut = 28;
constexpr int kRowUnlockUserPin = 202;
constexpr int kRowSetUserPin = 203;
constexpr int kRowAdminPin = 204;
constexpr int kRowUserNewPin = 206;
constexpr int kRowUnlockConfirmPin = 207;
constexpr int kRowUnlockNote = 208;

// In characters, ending NUL included. NewPinRefused takes a reference to an array of exactly this
// size, so its callers must declare their buffers with this constant.
constexpr std::size_t kMessageLength = 512;

void SetButtonTexts(HWND dialog)
{
    SetDlgItemTextW(dialog, IDOK, GetMsgText(kRowOk));
    SetDlgItemTextW(dialog, IDCANCEL, GetMsgText(kRowCancel));
}

// The controls borrow the main dialog's font handle, so that font has to exist before a PIN dialog
// opens and must outlast it.
void SpreadDialogFont(HWND dialog)
{
    EnumChildWindows(dialog, SpreadFont, reinterpret_cast<LPARAM>(MainDialog().GetDialogFont()));
}

// An error box owned by the dialog, then the focus to the field to correct.
void Refuse(HWND dialog, const wchar_t* text, int field)
{
    MessageBoxW(dialog, text, GetAppTitle(), MB_ICONERROR);
    // Set after the box has closed, since closing it reactivates the dialog and moves the focus.
    // The dialog stays open because nothing here ends it.
    SetFocus(GetDlgItem(dialog, field));
}

// The rules a new PIN and its confirmation must meet; the refusal's text when they do not.
bool NewPinRefused(const CPinText& newPin, const CPinText& confirmation, wchar_t (&text)[kMessageLength])
{
    // The first failing rule decides the text, so an empty PIN is reported as too short even when
    // the confirmation differs as well. The limits are cast to int because the format's variable
    // arguments are read as int, while a size_t is wider on 64-bit builds.
    if (newPin.length() < kMinPinLength)
        FormatMsg(text, kMessageLength, kRowTooShort, static_cast<int>(kMinPinLength));
    else if (newPin.length() > kMaxPinLength)
        FormatMsg(text, kMessageLength, kRowTooLong, static_cast<int>(kMaxPinLength));
    else if (!IsPrintablePin(newPin.c_str()))
        lstrcpynW(text, GetMsgText(kRowInvalid), kMessageLength);
    else if (!newPin.SameAs(confirmation))
        lstrcpynW(text, GetMsgText(kRowMismatch), kMessageLength);
    else
        return false;
    return true;
}

// The PIN fields become CPasswordEdit fields of at most 8 characters, each showing '*'.
void SetUpPinFields(HWND dialog, CPasswordEdit* edits, const int* ids, std::size_t count)
{
    // ids and edits run in parallel: edits needs at least count elements, and these must live as
    // long as the subclassed windows.
    for (std::size_t i = 0; i < count; ++i) {
        HWND field = GetDlgItem(dialog, ids[i]);
        edits[i].SubclassWindow(field);
        SendMessageW(field, EM_LIMITTEXT, kMaxPinLength, 0);
    }
}

void ShowPinAs(HWND dialog, std::initializer_list<int> ids)
{
    for (int id : ids)
        SendDlgItemMessageW(dialog, id, EM_SETPASSWORDCHAR, L'*', 0);
}

}  // namespace

// ---- CPinText --------------------------------------------------------------------------

void CPinText::Read(HWND field)
{
    // Wiping first keeps the tail of a longer earlier PIN from staying behind a shorter new one.
    Clear();
    // At most kCapacity - 1 characters are taken and the rest is cut. Zero means an empty field or
    // a failed call, and both give length 0.
    const int read = GetWindowTextW(field, m_text, static_cast<int>(kCapacity));
    m_length = read > 0 ? static_cast<std::size_t>(read) : 0;
}

void CPinText::Assign(const wchar_t* text, std::size_t length)
{
    // Nothing below writes an ending NUL, so the copy relies on the wiped buffer being zeros. The
    // source must not point into this object's own text, which is gone after this call.
    Clear();
    m_length = std::min(length, kCapacity - 1);
    std::copy(text, text + m_length, m_text);
}

void CPinText::Clear()
{
    // A plain memset of a buffer that is not read again may be optimised away. sizeof covers the
    // whole buffer only while m_text is an array, not a pointer.
    platform::SecureWipe(m_text, sizeof(m_text));
    m_length = 0;
}

bool CPinText::SameAs(const CPinText& other) const
{
    // Comparing the lengths first keeps std::equal within the other's text. The match is exact,
    // case included, and two empty PINs are equal.
    return m_length == other.m_length && std::equal(m_text, m_text + m_length, other.m_text);
}

// Accepts 0x20 to 0x7E: a space and '~' pass, while a tab (0x09) or 'é' (0xE9) fails. An empty
// text passes too, so the length has to be tested separately.
bool IsPrintablePin(const wchar_t* text)
{
    for (; *text; ++text)
        if (*text < 0x20 || *text > 0x7E)
            return false;
    return true;
}

bool CPasswordEdit::ProcessMessage(HWND, UINT message, WPARAM, LPARAM, LRESULT& result)
{
    // Typed characters still arrive, because they come as WM_CHAR, and so does Backspace.
    // Swallowing these two messages stops pasting and the keys handled on key-down, such as the
    // arrows and Delete.
    if (message != WM_KEYDOWN && message != WM_PASTE)
        return false;
    result = 0;
    return true;
}

// ---- CModifyPinDlg ---------------------------------------------------------------------

CModifyPinDlg::CModifyPinDlg(CWenraDevice* device, int mode) : COkCancelDialog(IDD_MODIFY_PIN), m_device(device), m_mode(mode)
{
}

LRESULT CModifyPinDlg::OnInitDialog()
{
    SetWindowTextW(m_hWnd, GetMsgText(m_mode == kUserPin ? kRowModifyPin : kRowModifyAdminPin));
    SetDlgItemTextW(m_hWnd, IDC_OLD_PIN_LABEL, GetMsgText(kRowOldPin));
    SetDlgItemTextW(m_hWnd, IDC_NEW_PIN_LABEL, GetMsgText(kRowNewPin));
    SetDlgItemTextW(m_hWnd, IDC_CONFIRM_PIN_LABEL, GetMsgText(kRowConfirmPin));
    wchar_t note[kMessageLength] = {};
    // FormatMsg answers its buffer, so the call can be nested. The minimum comes before the
    // maximum, in the order of the row's placeholders.
    SetDlgItemTextW(m_hWnd, IDC_PIN_NOTE,
                    FormatMsg(note, kMessageLength, kRowPinNote, static_cast<int>(kMinPinLength),
                              static_cast<int>(kMaxPinLength)));
    SetButtonTexts(m_hWnd);
    const int fields[] = {IDC_OLD_PIN, IDC_NEW_PIN, IDC_CONFIRM_PIN};
    SetUpPinFields(m_hWnd, m_edits, fields, 3);
    SubclassButtons();
    ShowPinAs(m_hWnd, {IDC_NEW_PIN, IDC_CONFIRM_PIN, IDC_OLD_PIN});
    CenterWindow(m_hWnd);
    SpreadDialogFont(m_hWnd);
    return TRUE;
}

void CModifyPinDlg::OnOk()
{
    CPinText oldPin;
    CPinText newPin;
    CPinText confirmation;
    oldPin.Read(GetDlgItem(m_hWnd, IDC_OLD_PIN));
    newPin.Read(GetDlgItem(m_hWnd, IDC_NEW_PIN));
    confirmation.Read(GetDlgItem(m_hWnd, IDC_CONFIRM_PIN));
    wchar_t text[kMessageLength] = {};
    // The local rules run before the device is asked, so a new PIN that would be refused anyway
    // causes no verification.
    if (NewPinRefused(newPin, confirmation, text)) {
        Refuse(m_hWnd, text, IDC_NEW_PIN);
        return;
    }
    if (newPin.SameAs(oldPin)) {
        Refuse(m_hWnd, GetMsgText(kRowSameAsOld), IDC_NEW_PIN);
        return;
    }
    // Any mode other than kUserPin counts as the administrator's, matching the title chosen in
    // OnInitDialog.
    const bool verified = m_mode == kUserPin
                              ? m_device->VerifyUserPin(oldPin.c_str(), static_cast<std::uint32_t>(oldPin.length()))
                              : m_device->VerifySoPin(oldPin.c_str(), static_cast<std::uint32_t>(oldPin.length()));
    if (!verified) {
        Refuse(m_hWnd, GetPinErrorText(m_device->GetTriesLeft(), GetLastTokenError()), IDC_NEW_PIN);
        return;
    }
    // The members are filled only once the old PIN has been verified. The dialog itself changes
    // nothing on the device; it ends with IDOK and leaves both PINs in its members.
    m_oldPin.Read(GetDlgItem(m_hWnd, IDC_OLD_PIN));
    m_newPin.Read(GetDlgItem(m_hWnd, IDC_NEW_PIN));
    EndDialog(IDOK);
}

// ---- CUnlockPinDlg ---------------------------------------------------------------------

CUnlockPinDlg::CUnlockPinDlg(CWenraDevice* device) : COkCancelDialog(IDD_UNLOCK_PIN), m_device(device)
{
}

LRESULT CUnlockPinDlg::OnInitDialog()
{
    SetWindowTextW(m_hWnd, GetMsgText(m_mode == 1 ? kRowUnlockUserPin : kRowSetUserPin));
    SetDlgItemTextW(m_hWnd, IDC_SO_PIN_LABEL, GetMsgText(kRowAdminPin));
    SetDlgItemTextW(m_hWnd, IDC_UNLOCK_NEW_PIN_LABEL, GetMsgText(kRowUserNewPin));
    SetDlgItemTextW(m_hWnd, IDC_UNLOCK_CONFIRM_PIN_LABEL, GetMsgText(kRowUnlockConfirmPin));
    wchar_t note[kMessageLength] = {};
    SetDlgItemTextW(m_hWnd, IDC_PIN_NOTE,
                    FormatMsg(note, kMessageLength, kRowUnlockNote, static_cast<int>(kMinPinLength)));
    SetButtonTexts(m_hWnd);
    // The SO PIN field keeps the plain edit's behaviour and takes any length.
    const int fields[] = {IDC_UNLOCK_NEW_PIN, IDC_UNLOCK_CONFIRM_PIN};
    // Starts at the second element: the first stays unattached because the SO PIN field is not
    // subclassed.
    SetUpPinFields(m_hWnd, m_edits + 1, fields, 2);
    SubclassButtons();
    ShowPinAs(m_hWnd, {IDC_UNLOCK_NEW_PIN, IDC_UNLOCK_CONFIRM_PIN, IDC_SO_PIN});
    CenterWindow(m_hWnd);
    SpreadDialogFont(m_hWnd);
    return TRUE;
}

void CUnlockPinDlg::OnOk()
{
    CPinText soPin;
    CPinText newPin;
    CPinText confirmation;
    soPin.Read(GetDlgItem(m_hWnd, IDC_SO_PIN));
    newPin.Read(GetDlgItem(m_hWnd, IDC_UNLOCK_NEW_PIN));
    confirmation.Read(GetDlgItem(m_hWnd, IDC_UNLOCK_CONFIRM_PIN));
    wchar_t text[kMessageLength] = {};
    if (NewPinRefused(newPin, confirmation, text)) {
        Refuse(m_hWnd, text, IDC_UNLOCK_NEW_PIN);
        return;
    }
    // Reached only with an acceptable new PIN. A failure sends the focus back to the SO PIN and
    // leaves the dialog open for another attempt.
    if (!m_device->VerifySoPin(soPin.c_str(), static_cast<std::uint32_t>(soPin.length()))) {
        Refuse(m_hWnd, GetPinErrorText(m_device->GetTriesLeft(), GetLastTokenError()), IDC_SO_PIN);
        return;
    }
    m_soPin.Read(GetDlgItem(m_hWnd, IDC_SO_PIN));
    m_newPin.Read(GetDlgItem(m_hWnd, IDC_UNLOCK_NEW_PIN));
    EndDialog(IDOK);
}

// ---- CInputPinDlg ----------------------------------------------------------------------

CInputPinDlg::CInputPinDlg(CWenraDevice* device) : COkCancelDialog(IDD_INPUT_PIN), m_device(device)
{
}

LRESULT CInputPinDlg::OnInitDialog()
{
    ShowPinAs(m_hWnd, {IDC_INPUT_PIN});
    SetDlgItemTextW(m_hWnd, IDC_INPUT_PIN_LABEL, GetMsgText(kRowUserPin));
    SetButtonTexts(m_hWnd);
    SubclassButtons();
    if (!m_caption.empty())
        SetWindowTextW(m_hWnd, m_caption.c_str());
    CenterWindow(m_hWnd);
    return TRUE;
}

void CInputPinDlg::OnOk()
{
    CPinText pin;
    pin.Read(GetDlgItem(m_hWnd, IDC_INPUT_PIN));
    // Clears any earlier error, so that a nonzero code after the verification below belongs to
    // this attempt.
    SetLastTokenError(0);
    // An empty or overlong entry gets the wrong-PIN text without the device being asked.
    if (pin.length() == 0 || pin.length() > kMaxLength) {
        Refuse(m_hWnd, GetMsgText(kRowWrongPin), IDC_INPUT_PIN);
        return;
    }
    if (m_device->VerifyUserPin(pin.c_str(), static_cast<std::uint32_t>(pin.length()))) {
        m_pin.Read(GetDlgItem(m_hWnd, IDC_INPUT_PIN));
        EndDialog(IDOK);
        return;
    }
    // A failed verification that left the code at 0 is reported as a time-out; any other code goes
    // into the text together with the tries left.
    if (GetLastTokenError() != 0)
        Refuse(m_hWnd, GetPinErrorText(m_device->GetTriesLeft(), GetLastTokenError()), IDC_INPUT_PIN);
    else
        Refuse(m_hWnd, GetMsgText(kRowVerifyTimeOut), IDC_INPUT_PIN);
}

// ---- The typed user PIN ------------------------------------------------------------------

namespace {

bool AskInDialog(HWND owner, CWenraDevice* device, const wchar_t* caption, CPinText& pin)
{
    CInputPinDlg dialog(device);
    dialog.SetCaption(caption);
    if (dialog.DoModal(owner) != IDOK)
        return false;
    // Copied out because the dialog and its own PIN end with this function. After a cancel the
    // caller's pin is left as it was.
    pin.Assign(dialog.GetPin().c_str(), dialog.GetPin().length());
    return true;
}

// Never null: it starts as the dialog and SetTypedPinEntry turns a null into the dialog again, so
// AskTypedUserPin calls it unchecked. It is a plain variable without a lock.
TypedPinEntry g_typedPinEntry = AskInDialog;

}  // namespace

void SetTypedPinEntry(TypedPinEntry entry)
{
    g_typedPinEntry = entry ? entry : AskInDialog;
}

bool AskTypedUserPin(HWND owner, CWenraDevice* device, const wchar_t* caption, CPinText& pin)
{
    return g_typedPinEntry(owner, device, caption, pin);
}
