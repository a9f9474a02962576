// The provider's dialogs: key-pair generation (102), messages (104), the retry question (103), PIN entry (106),
// the device selection (107), the set-PIN notice (105) and the display check (109).
// Each takes its texts from the message table in the language chosen when it opens,
// and centres itself on the screen. A call made for a silent context shows nothing.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// The calling thread works for a silent context (CRYPT_SILENT) while a scope lives.
class CSilentScope {
public:
    explicit CSilentScope(bool silent);
    ~CSilentScope();
    CSilentScope(const CSilentScope&) = delete;
    CSilentScope& operator=(const CSilentScope&) = delete;

private:
    bool m_previous;
};
bool CspSilent();

// Dialog 104 with a message; skipped for a silent context.
void CspShowMessage(int message);
// Dialog 103 for a message (with the tries left for message 17): true for its first
// button (Retry or Continue).
bool CspAskRetry(int message, std::uint8_t triesLeft);
// Dialog 106: true with the PIN typed in pin (NUL-ended, at most capacity - 1 bytes);
// false on Cancel, with pin wiped.
bool CspAskPin(char* pin, std::size_t capacity);
// Dialog 107 over the listed keys: true with the position chosen.
bool CspSelectDevice(std::uint32_t& position);
// Dialog 105 in its set-PIN form, modeless; closed with CspCloseWindow.
HWND CspOpenSetPinWindow();
// Dialog 102 ("Generating RSA key pair"), modeless; closed with CspCloseWindow.
HWND CspOpenGenKeyWindow();
// Dialog 105 in its PIN-entry form ("Please input your device PIN on device!").
HWND CspOpenKeypadPinWindow();
// A template opened modally, or modeless and shown, after the language was chosen again.
INT_PTR CspModalDialog(int templateId, DLGPROC procedure, LPARAM parameter);
HWND CspModelessDialog(int templateId, DLGPROC procedure, LPARAM parameter);
void CspCloseWindow(HWND window);

// Moves a window, keeping its size, to the middle of the screen.
void CspCenterWindow(HWND window);
// A dialog control's text: a message from the table in the chosen language.
void CspSetText(HWND dialog, int control, int message);
// WM_INITDIALOG of a notice: its caption and its one text from the table, centred.
void CspInitNotice(HWND dialog, int caption, int text);
// WM_COMMAND of a two-button question: OK or Cancel ends the dialog with that button's
// id (TRUE); another command is not handled (FALSE).
INT_PTR CspEndQuestion(HWND dialog, WPARAM wParam);

// A modeless confirmation prompt on a thread of its own: Cancel sets the cancel flag and
// closes it, the worker's 0x1111 closes it, and its closing ends the thread's loop.
INT_PTR CspConfirmPromptMessage(HWND dialog, UINT message, WPARAM wParam);

// Dialog 109's procedure: no entry point opens it.
INT_PTR CALLBACK DisplayCheckDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
