// The label, certificate and delete commands.
#include "client/commands/cert_commands.h"

#include "client/certificate.h"
#include "client/commands/pin_commands.h"
#include "client/device.h"
#include "client/device_lock.h"
#include "client/dialog_text.h"
#include "client/main_dialog.h"
#include "client/msg_table.h"
#include "client/pin_dialogs.h"
#include "client/rename_label_dlg.h"
#include "client/tasks.h"

#include <commdlg.h>

#include <vector>

namespace {

// Carries out what the user asks of a key's label or of one certificate: rename, view, export,
// register, unregister and delete. An Execute tests its node or the certificate taken from it
// before the first dialog opens; later work goes through the device or the certificate pointer.
// File and store failures come back as system error codes and are worded by ShowSystemError, while
// token failures are told by their status. Delete passes its removal as a callback to the code
// that verifies the user PIN, and reads the PIN's outcome before the removal's.
constexpr int kRowExportFilter = 1;
constexpr int kRowExported = 2;
constexpr int kRowUserPin = 25;
constexpr int kRowRegistered = 48;
constexpr int kRowUnknownError = 49;
constexpr int kRowRegisterFailed = 50;
constexpr int kRowUnregistered = 51;
constexpr int kRowNotInStore = 52;
constexpr int kRowUnregisterFailed = 53;
constexpr int kRowTip = 129;
constexpr int kRowConfirmDelete = 186;
constexpr int kRowDeleted = 187;
constexpr int kRowDeleteFailed = 188;
constexpr int kRowLabelModified = 200;
constexpr int kRowLabelFailed = 201;
constexpr std::size_t kConfirmationLength = 512;  // 511 characters and the NUL
constexpr DWORD kSaveOptions = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST;  // 0x806

HWND MainWindow()
{
    return MainDialog().Handle();
}

// The system's text for the code, or row 49 when it has none, after the row.
void ShowSystemError(int row, std::uint32_t code)
{
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // this pointer, so it has to be released with LocalFree once it has been copied.
    wchar_t* system = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&system), 0, nullptr);
    // Row 0 stands for no leading text; export uses it to show the system's words alone.
    std::wstring text = row ? GetMsgText(row) : L"";
    text += length && system ? system : GetMsgText(kRowUnknownError);
    if (system)
        LocalFree(system);
    MessageBoxW(MainWindow(), text.c_str(), GetAppTitle(), MB_ICONERROR);
}

}  // namespace

CCertificate* CertificateOf(CTreeNode* node)
{
    // This type test is what makes the static_cast below valid; a null node or a device node
    // yields null.
    if (!node || node->GetType() != CTreeNode::kCertificate)
        return nullptr;
    return static_cast<CTreeCertNode*>(node)->GetCertificate();
}

std::uint32_t WriteCertificateFile(const wchar_t* path, const std::uint8_t* der, std::uint32_t length)
{
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    DWORD written = 0;
    std::uint32_t error = 0;
    // WriteFile can succeed with fewer bytes than asked, which counts as a failure here too.
    if (!WriteFile(file, der, length, &written, nullptr))
        error = GetLastError();
    else if (written != length)
        error = ERROR_WRITE_FAULT;
    // A close error counts only if the write went well, so the first failure is the one returned.
    // The close has to come before DeleteFileW: the handle was opened without FILE_SHARE_DELETE,
    // and the deletion would fail while it is open.
    if (!CloseHandle(file) && error == 0)
        error = GetLastError();
    // A short certificate file would only mislead whoever imports it.
    if (error != 0)
        DeleteFileW(path);
    return error;
}

std::wstring DeleteConfirmationText(const std::wstring& name, std::size_t capacity)
{
    const std::wstring format = GetMsgText(kRowConfirmDelete);
    const std::size_t fixed = format.size() - 2;  // without "%s"
    // The comparison keeps the unsigned subtraction from wrapping when the fixed text alone fills
    // the buffer. With capacity 512 and a 42-character format, fixed is 40 and room is 471, so a
    // 600-character name is cut to 471 and the result is 511 characters plus the NUL. The capacity
    // must be at least 1.
    const std::size_t room = capacity - 1 > fixed ? capacity - 1 - fixed : 0;
    const std::wstring cut = name.substr(0, room);
    std::vector<wchar_t> text(capacity, L'\0');
    FormatMsg(text.data(), capacity, kRowConfirmDelete, cut.c_str());
    return text.data();
}

CExportCommand::CExportCommand(std::uint32_t flag, CTreeNode* node)
    : CCommand(flag, node), m_certificate(CertificateOf(node))
{
}

// The name is copied as a string, so the question can still be built if the tree frees the node.
// For a node that is no certificate m_target is null and Execute does nothing.
CDeleteCommand::CDeleteCommand(std::uint32_t flag, CTreeNode* node)
    : CCommand(flag, node), m_target(CertificateOf(node)), m_targetName(node ? node->GetText() : std::wstring())
{
}

std::uint32_t CRenameLabelCommand::Execute()
{
    if (!MaskHolds(CMD_RENAME_LABEL) || !NodeIs(CTreeNode::kDevice))
        return 0;
    CWenraDevice* device = GetDevice();
    CRenameLabelDlg dialog(device);
    if (dialog.DoModal(GetActiveWindow()) != IDOK)
        return 0;
    device->SetLabel(dialog.GetLabel());
    if (device->WriteLabel(dialog.GetLabel())) {
        MainDialog().RefreshSelectedDeviceText();
        MainDialog().ShowNotice(GetMsgText(kRowLabelModified));
        return 0;
    }
    wchar_t text[256] = {};
    MessageBoxW(MainWindow(), FormatMsg(text, 256, kRowLabelFailed, GetLastTokenError()), GetAppTitle(),
                MB_ICONWARNING);
    return 0;
}

std::uint32_t CShowCertificationInfoCommand::Execute()
{
    if (!MaskHolds(CMD_SHOW_CERTIFICATION_INFO) || !NodeIs(CTreeNode::kCertificate))
        return 0;
    CertificateOf(GetNode())->View(GetActiveWindow());
    return 0;
}

std::uint32_t CExportCommand::Execute()
{
    if (!NodeIs(CTreeNode::kCertificate) || !m_certificate)
        return 0;
    // The empty first character tells the save dialog that there is no suggested file name.
    wchar_t path[MAX_PATH] = {};
    OPENFILENAMEW save{};
    save.lStructSize = sizeof(save);
    save.hwndOwner = GetActiveWindow();
    // The dialog expects pairs of NUL-terminated strings closed by one more NUL, so the text of
    // this row has to keep its embedded NULs.
    save.lpstrFilter = GetMsgText(kRowExportFilter);
    save.lpstrFile = path;
    save.nMaxFile = MAX_PATH;
    save.lpstrDefExt = L"cer";
    save.Flags = kSaveOptions;
    if (!GetSaveFileNameW(&save))
        return 0;
    const std::uint32_t error = WriteCertificateFile(path, m_certificate->GetDer(), m_certificate->GetDerLength());
    if (error != 0)
        ShowSystemError(0, error);
    else
        MainDialog().ShowNotice(GetMsgText(kRowExported));
    return 0;
}

std::uint32_t CRegisterCommand::Execute()
{
    if (!MaskHolds(CMD_REGISTER) || !NodeIs(CTreeNode::kCertificate))
        return 0;
    const std::uint32_t result = CertificateOf(GetNode())->Register();
    if (result == 0)
        MainDialog().ShowNotice(GetMsgText(kRowRegistered));
    else
        ShowSystemError(kRowRegisterFailed, result);
    return 0;
}

std::uint32_t CUnregisterCommand::Execute()
{
    if (!MaskHolds(CMD_UNREGISTER) || !NodeIs(CTreeNode::kCertificate))
        return 0;
    const std::uint32_t result = CertificateOf(GetNode())->Unregister();
    // CRYPT_E_NOT_FOUND is a signed HRESULT, hence the cast before the comparison. It gets a plain
    // box, because the certificate was simply not in the store.
    if (result == 0)
        MainDialog().ShowNotice(GetMsgText(kRowUnregistered));
    else if (result == static_cast<std::uint32_t>(CRYPT_E_NOT_FOUND))
        MessageBoxW(MainWindow(), GetMsgText(kRowNotInStore), GetAppTitle(), MB_OK);
    else
        ShowSystemError(kRowUnregisterFailed, result);
    return 0;
}

std::uint32_t CDeleteCommand::Execute()
{
    if (!m_target)
        return 0;
    const std::wstring question = DeleteConfirmationText(m_targetName, kConfirmationLength);
    if (MessageBoxW(MainWindow(), question.c_str(), GetAppTitle(), MB_YESNO) != IDYES)
        return 0;
    // The delete goes in the sequence that verifies the PIN: the keypad's entry, or the
    // typed PIN given to the key again, since another program may have ended the dialog's
    // verification since, or left one of its own.
    CWenraDevice* device = GetDevice();
    // A local copy lets the callback capture the certificate pointer by value instead of reaching
    // it through this command.
    CCertificate* target = m_target;
    const auto remove = [target] { return target->RemoveFromKey(); };
    PinnedWriteResult result;
    if (TakesPinOnKey(device)) {
        CInputPinTask task(device, remove);
        RunBehindWaitDialog(task, kRowTip);
        result = task.GetResult();
    } else {
        CPinText pin;
        if (!AskTypedUserPin(GetActiveWindow(), device, GetMsgText(kRowUserPin), pin))
            return 0;
        result = device->WriteUnderUserPin(pin.c_str(), static_cast<std::uint32_t>(pin.length()), remove);
    }
    // The PIN's status comes first: if it is not 0 the removal was not run, and writeStatus says
    // nothing about the certificate.
    if (result.pinStatus != 0) {
        MainDialog().ReportTokenError(result.triesLeft, result.pinStatus);
        return 0;
    }
    if (result.writeStatus == 0) {
        // The refresh may rebuild what m_target points to, so the certificate is not touched from
        // here on.
        MainDialog().RefreshDevices();
        MainDialog().ShowNotice(GetMsgText(kRowDeleted));
    } else {
        MessageBoxW(MainWindow(), GetMsgText(kRowDeleteFailed), GetAppTitle(), MB_OK);
    }
    return 0;
}
