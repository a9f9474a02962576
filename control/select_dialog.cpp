// Dialog 201: the person picks one of several keys by its label, seeing its serial
// number. The dialog lists the keys itself (each is connected for a moment to read its
// label and serial) and hands back the chosen row with its label and device path.
#include "control/ctrl_log.h"
#include "control/ctrl_resource.h"
#include "control/device_watch.h"
#include "control/dialog_common.h"
#include "control/error_table.h"
#include "control/module.h"

#include <cstring>

namespace {

constexpr std::uint32_t kTextBytes = 128;

void LogFailure(const char* label, WNR_STATUS status)
{
    LogText(label);
    LogCode(static_cast<std::int32_t>(status));
}

// ANSI text of the key, up to its stated length or first NUL, as UTF-16 of at most
// `chars` - 1 characters, terminated.
void AnsiToWide(const char* text, std::uint32_t length, wchar_t* out, int chars)
{
    out[0] = L'\0';
    std::uint32_t used = 0;
    while (used < length && text[used] != '\0')
        ++used;
    if (used == 0)
        return;
    const int made = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(used), out, chars - 1);
    out[made > 0 ? made : 0] = L'\0';
}

// Label and serial of one listed key; 0 or the outcome code of the first failing call.
std::int32_t ReadKeyTexts(WNR_DEVICE_INFO& key, wchar_t* label, wchar_t* serial)
{
    WNR_STATUS status = wnrTokenConnect(&key, 1);
    if (status != WNR_OK) {
        LogFailure("--->wnrTokenConnect.ret is ", status);
        return kCtrlConnectFailed;
    }
    std::int32_t code = kCtrlOk;
    char text[kTextBytes] = {};
    std::uint32_t length = sizeof text;
    if ((status = wnrTokenSelectPkiWorkDF(&key, 1)) != WNR_OK) {
        LogFailure("--->wnrTokenSelectPkiWorkDF.ret is ", status);
        code = kCtrlSelectPkiFailed;
    } else if ((status = wnrTokenGetDeviceLabel(&key, text, &length)) != WNR_OK) {
        LogFailure("--->wnrTokenGetDeviceLabel.ret is ", status);
        code = kCtrlLabelFailed;
    } else {
        AnsiToWide(text, length < sizeof text ? length : sizeof text, label, static_cast<int>(kTextBytes) + 1);
        std::memset(text, 0, sizeof text);
        length = sizeof text;
        if ((status = wnrTokenGetSn(&key, text, &length)) != WNR_OK) {
            LogFailure("--->wnrTokenGetSn.ret is ", status);
            code = kCtrlSerialFailed;
        } else {
            AnsiToWide(text, length < sizeof text ? length : sizeof text, serial, kSerialChars);
        }
    }
    // A failed step still lets the key go, so no handle is left open behind the list.
    status = wnrTokenDisconnect(&key);
    if (status != WNR_OK && code == kCtrlOk) {
        LogFailure("--->wnrTokenDisconnect.ret is ", status);
        code = kCtrlDisconnectFailed;
    }
    return code;
}

void ShowSerialOfRow(HWND dialog, LRESULT row)
{
    const SelectDialogState& state = SelectState();
    const wchar_t* serial = row >= 0 && static_cast<std::uint32_t>(row) < kListRows ? state.serials[row] : L"";
    SetDlgItemTextW(dialog, IDC_SERIAL_TEXT, serial);
}

void TakeChoice(HWND dialog)
{
    SelectDialogState& state = SelectState();
    HWND combo = GetDlgItem(dialog, IDC_DEVICE_COMBO);
    LRESULT row = SendMessageW(combo, CB_GETCURSEL, 0, 0);
    if (row == CB_ERR)
        row = 0;
    SelectedDevice& chosen = state.chosen;
    chosen = SelectedDevice();
    chosen.row = static_cast<std::uint32_t>(row);
    const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(row), 0);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof chosen.label / sizeof chosen.label[0]) {
        SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(chosen.label));
    } else if (length > 0) {
        // A longer text than the label holds is cut, never copied past the buffer.
        std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
        SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&text[0]));
        wcsncpy(chosen.label, text.c_str(), sizeof chosen.label / sizeof chosen.label[0] - 1);
    }
    if (chosen.row < state.deviceCount)
        std::memcpy(chosen.path, state.devices[chosen.row].path, sizeof chosen.path - 1);
}

}  // namespace

std::int32_t FillDeviceList(HWND dialog)
{
    SelectDialogState& state = SelectState();
    std::memset(state.devices, 0, sizeof state.devices);
    std::memset(state.serials, 0, sizeof state.serials);
    state.deviceCount = 0;
    HWND combo = GetDlgItem(dialog, IDC_DEVICE_COMBO);
    std::uint32_t count = kListRows;
    const WNR_STATUS status = wnrTokenListDevices(WNR_MODEL_FILTER, state.devices, &count);
    if (status != WNR_OK) {
        LogFailure("--->wnrTokenListDevices.ret is ", status);
        return kCtrlListFailed;
    }
    state.deviceCount = count < kListRows ? count : kListRows;
    for (std::uint32_t row = 0; row < state.deviceCount; ++row) {
        wchar_t label[kTextBytes + 1] = {};
        const std::int32_t code = ReadKeyTexts(state.devices[row], label, state.serials[row]);
        if (code != kCtrlOk)
            return code;
        SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(label));
    }
    if (state.deviceCount == 0)
        SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"Please Insert Device"));
    SendMessageW(combo, CB_SETCURSEL, 0, 0);
    ShowSerialOfRow(dialog, 0);
    return kCtrlOk;
}

INT_PTR CALLBACK SelectDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: {
        CentreDialog(dialog);
        SetFocus(GetDlgItem(dialog, IDC_DEVICE_COMBO));
        const std::int32_t code = FillDeviceList(dialog);
        if (code != kCtrlOk) {
            EndDialog(dialog, code);
            return FALSE;
        }
        RegisterDeviceNotify(dialog, SelectState().notifications);
        return FALSE;  // the focus is set
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            TakeChoice(dialog);
            EndDialog(dialog, kCtrlOk);
        } else if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, kCtrlCancelled);
        } else if (LOWORD(wParam) == IDC_DEVICE_COMBO && HIWORD(wParam) == CBN_SELENDOK) {
            ShowSerialOfRow(dialog, SendDlgItemMessageW(dialog, IDC_DEVICE_COMBO, CB_GETCURSEL, 0, 0));
        }
        return TRUE;
    case WM_CLOSE:
        EndDialog(dialog, kCtrlCancelled);
        return TRUE;
    case WM_DESTROY:
        UnregisterDeviceNotify(SelectState().notifications);
        return TRUE;
    case WM_DEVICECHANGE:
        OnDeviceChange(dialog, wParam, lParam);
        return TRUE;
    default:
        return FALSE;
    }
}

std::int32_t ShowSelectDialog(SelectedDevice& chosen, HWND owner)
{
    SelectDialogState& state = SelectState();
    state.chosen = SelectedDevice();
    const INT_PTR result = DialogBoxParamW(CtrlModule().Instance(), MAKEINTRESOURCEW(IDD_SELECT_DEVICE), owner,
                                           SelectDlgProc, 0);
    // A dialog that could not be made (-1) must not read as a blocked PIN or a success.
    const std::int32_t code = result == -1 ? kCtrlCancelled : static_cast<std::int32_t>(result);
    if (code == kCtrlOk)
        chosen = state.chosen;
    state.chosen = SelectedDevice();
    std::memset(state.devices, 0, sizeof state.devices);
    return code;
}
