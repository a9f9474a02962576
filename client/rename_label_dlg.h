// The dialog that renames a key: the new label is the field's text without white space at
// either end, and must be 1 to 64 bytes in the system's ANSI code page, as the key keeps it.
#pragma once

#include "client/ui/ok_cancel_dialog.h"

#include <cstddef>
#include <string>

class CWenraDevice;

constexpr std::size_t kMaxLabelCharacters = 24;
constexpr std::size_t kMaxLabelBytes = 64;

// The text's length in bytes in the code page.
std::size_t AnsiByteLength(const std::wstring& text, unsigned codePage);

class CRenameLabelDlg : public COkCancelDialog<CRenameLabelDlg> {
public:
    explicit CRenameLabelDlg(CWenraDevice* device);
    const std::wstring& GetLabel() const { return m_label; }

private:
    LRESULT OnInitDialog() override;
    void OnOk() override;

    std::wstring m_label;
    CWenraDevice* m_device;
};
