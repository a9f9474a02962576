// The dialogs in which the user types PINs for keys that take them from the computer: the
// change of the user PIN or the SO PIN, the unblock of the user PIN with the SO PIN, and
// the user-PIN entry that verifies the PIN on the key before a delete or an import. Every
// rule that can be checked here is checked before the key is asked, since each wrong PIN
// the key sees costs a try.
#pragma once

#include "client/ui/ok_cancel_dialog.h"
#include "client/ui/window.h"

#include <cstddef>
#include <string>

class CWenraDevice;

// A PIN as typed into a field, held in a fixed buffer and wiped when it goes (a growing
// string would leave copies behind).
class CPinText {
public:
    static constexpr std::size_t kCapacity = 260;

    CPinText() = default;
    ~CPinText() { Clear(); }
    CPinText(const CPinText&) = delete;
    CPinText& operator=(const CPinText&) = delete;

    // The field's text, cut to kCapacity - 1 characters.
    void Read(HWND field);
    // A copy of length characters of text, cut as Read cuts.
    void Assign(const wchar_t* text, std::size_t length);
    void Clear();
    const wchar_t* c_str() const { return m_text; }
    std::size_t length() const { return m_length; }
    bool SameAs(const CPinText& other) const;

private:
    wchar_t m_text[kCapacity] = {};
    std::size_t m_length = 0;
};

// Every character lies in 0x20..0x7E (true for an empty text).
bool IsPrintablePin(const wchar_t* text);

constexpr std::size_t kMinPinLength = 6;
constexpr std::size_t kMaxPinLength = 8;

// A PIN field of a dialog: keys and pastes never reach it, so a PIN is typed character by
// character (Backspace still works) and nothing can be pasted in.
class CPasswordEdit : public CWindow {
public:
    bool ProcessMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
};

// The change of the user PIN (mode 1) or the SO PIN (mode 0). On OK the old PIN has been
// verified on the key.
class CModifyPinDlg : public COkCancelDialog<CModifyPinDlg> {
public:
    static constexpr int kSoPin = 0;
    static constexpr int kUserPin = 1;

    CModifyPinDlg(CWenraDevice* device, int mode);
    const CPinText& GetOldPin() const { return m_oldPin; }
    const CPinText& GetNewPin() const { return m_newPin; }

private:
    LRESULT OnInitDialog() override;
    void OnOk() override;

    CPasswordEdit m_edits[3];
    CPinText m_oldPin;
    CPinText m_newPin;
    CWenraDevice* m_device;
    int m_mode;
};

// The unblock of the user PIN (mode 1; any other mode sets it). On OK the SO PIN has been
// verified on the key.
class CUnlockPinDlg : public COkCancelDialog<CUnlockPinDlg> {
public:
    explicit CUnlockPinDlg(CWenraDevice* device);
    const CPinText& GetSoPin() const { return m_soPin; }
    const CPinText& GetNewPin() const { return m_newPin; }

private:
    LRESULT OnInitDialog() override;
    void OnOk() override;

    CPasswordEdit m_edits[3];
    CPinText m_soPin;
    CPinText m_newPin;
    int m_mode = 1;
    CWenraDevice* m_device;
};

// The user PIN verified on the key. An empty or over-long PIN is refused before the key
// is asked.
class CInputPinDlg : public COkCancelDialog<CInputPinDlg> {
public:
    static constexpr std::size_t kMaxLength = 20;

    explicit CInputPinDlg(CWenraDevice* device);
    void SetCaption(const std::wstring& caption) { m_caption = caption; }
    const CPinText& GetPin() const { return m_pin; }

private:
    LRESULT OnInitDialog() override;
    void OnOk() override;

    std::wstring m_caption;
    CPinText m_pin;
    CWenraDevice* m_device;
};

// The user PIN typed on the computer and verified on the key, for a write that gives it
// to the key again in its own held sequence; true, with the PIN, when the user ended the
// entry with OK. CInputPinDlg with the caption, unless a test has put its own entry in its
// place (SetTypedPinEntry; none restores the dialog).
using TypedPinEntry = bool (*)(HWND owner, CWenraDevice* device, const wchar_t* caption, CPinText& pin);
void SetTypedPinEntry(TypedPinEntry entry);
bool AskTypedUserPin(HWND owner, CWenraDevice* device, const wchar_t* caption, CPinText& pin);
