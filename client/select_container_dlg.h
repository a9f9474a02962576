// The container picker of the certificate import: one of the key's containers, or a new
// one, and the key pair (exchange or signature) that the import writes. On IDOK the
// chosen container is the device model's current container.
#pragma once

#include "client/resource.h"
#include "client/ui/ok_cancel_dialog.h"
#include "wnr_token.h"

#include <cstdint>

class CWenraDevice;

class CSelectContainer : public COkCancelDialog<CSelectContainer> {
public:
    static constexpr int kMaxNameChars = 62;
    // Longer names could lose their end to the library's "|" mark at byte 64 of a stored
    // name, and the record's field must stay terminated.
    static constexpr std::size_t kMaxNameBytes = 124;

    explicit CSelectContainer(CWenraDevice* device);

    // 1 exchange, 2 signature; read after IDOK.
    std::uint32_t GetKeyPair() const { return m_keyPair; }
    // Whether the chosen container held nothing when it was chosen.
    bool WasEmpty() const { return m_wasEmpty; }

private:
    LRESULT OnInitDialog() override;
    void OnOk() override;
    // A new choice in the container list.
    bool OnOtherMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void OnSelectionChange();
    bool IsNewItem(int item) const { return item == static_cast<int>(m_count); }

    CWenraDevice* m_device;
    WNR_CONTAINER_INFO m_records[4];
    std::uint32_t m_count = 0;
    std::uint32_t m_keyPair = 1;
    bool m_wasEmpty = false;
};
