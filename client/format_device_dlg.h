// The format dialog: shows the key and the values a format writes, asks for confirmation,
// runs the format on its worker while the token library moves the progress bar, and
// reports the outcome. It cannot be closed while the worker runs, so the task is never
// released under it.
#pragma once

#include "client/tasks.h"
#include "client/ui/dialog_look.h"
#include "client/ui/window.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class CWenraDevice;

// wParam 1 steps the progress bar, any other value sets its position.
constexpr UINT WM_FORMAT_PROGRESS = WM_USER + 101;

// The PINs a format sets: the machine settings FormatUserPin and FormatSoPin (REG_BINARY,
// 6 to 8 printable ASCII bytes; ZEUK_FORMAT_USER_PIN and ZEUK_FORMAT_SO_PIN on Linux),
// "461729" when absent or malformed.
constexpr std::size_t kFormatPinLength = 8;
void ReadFormatPins(char (&userPin)[kFormatPinLength + 1], char (&soPin)[kFormatPinLength + 1]);

class CFormatDeviceDlg : public CDialog, public CCtrlColor<CFormatDeviceDlg>, public CButtonHelp<CFormatDeviceDlg> {
public:
    explicit CFormatDeviceDlg(CWenraDevice* device);
    ~CFormatDeviceDlg() override;
    bool ProcessMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    bool IsFormatted() const { return m_formatted != 0; }

private:
    LRESULT OnInitDialog();
    void OnStart();
    void OnExit();
    void OnTaskDone();
    void OnProgress(WPARAM position);
    void Refuse(int row, int field);

    std::unique_ptr<TaskThreadRecord> m_record;
    std::unique_ptr<CFormatDeviceTask> m_task;
    CWenraDevice* m_device;
    char m_userPin[kFormatPinLength + 1] = {};
    char m_soPin[kFormatPinLength + 1] = {};
    char m_userPinTries[3] = "6";
    char m_soPinTries[3] = "11";
    std::uint32_t m_formatted = 0;
    // Set from Start to the end of the worker: Exit, Escape and the close box wait.
    bool m_running = false;
};
