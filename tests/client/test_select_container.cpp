// The container picker against the virtual key, driven through its window messages: its
// items, the pair rules, creating a container by name or GUID, and a full container.
#include "client/dialog_text.h"
#include "client/device.h"
#include "client/msg_table.h"
#include "client/resource.h"
#include "client/select_container_dlg.h"
#include "client_vkey_fixture.h"
#include "modal_driver.h"
#include "test_certificates.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using clienttest::AnswerBox;
using clienttest::ChooseComboItem;
using clienttest::Click;
using clienttest::CModalDriver;
using clienttest::StaysOpen;

// The tests prepare containers on a virtual key, load that key as a device object and run the
// picker on it. Inside the driver's lambda, snapshots of the pair and name controls are taken
// while the dialog is open. After DoModal the checks compare them with the dialog's key pair and
// the device's current container. Pair number 1 is the exchange pair and 2 the signature pair,
// both in the setup calls and in GetKeyPair. The key must be loaded before it is pulled, as the
// two failure tests do.
struct PairControls {
    bool exchangeEnabled;
    bool signatureEnabled;
    // One flag covers both radio buttons: false is read as the signature pair being chosen.
    bool exchangeChecked;
    bool nameEnabled;
};

// The values must follow the field order of PairControls; as all four are bool, a swapped pair
// would still compile.
PairControls ReadControls(HWND dialog)
{
    return {IsWindowEnabled(GetDlgItem(dialog, IDC_EXCHANGE_PAIR)) != FALSE,
            IsWindowEnabled(GetDlgItem(dialog, IDC_SIGNATURE_PAIR)) != FALSE,
            IsDlgButtonChecked(dialog, IDC_EXCHANGE_PAIR) == BST_CHECKED,
            IsWindowEnabled(GetDlgItem(dialog, IDC_CONTAINER_NAME)) != FALSE};
}

// CB_GETLBTEXT takes no buffer size, so an item's text has to fit 127 characters plus the
// terminator. For an index out of range the answer is an empty string.
std::wstring ComboItem(HWND dialog, int item)
{
    wchar_t text[128] = {};
    SendDlgItemMessageW(dialog, IDC_CONTAINER_COMBO, CB_GETLBTEXT, item, reinterpret_cast<LPARAM>(text));
    return text;
}

class SelectContainer : public clienttest::CVkeyClientTest {
protected:
    // EXPECT is used because gtest's ASSERT macros cannot return from a function with a result;
    // callers assert on the pointer instead.
    CWenraDevice* Load(const std::string& serial)
    {
        EXPECT_TRUE(m_list.EnumDevices());
        return Find(serial);
    }
};

// The items follow the order of creation: 0 has both pairs free, 1 has the exchange pair taken, 2
// the signature pair, 3 both. Item 3 gets certificates without a GeneratePair call, which is
// enough to make both pairs count as taken.
TEST_F(SelectContainer, FourContainersAndThePairRules)
{
    const std::string serial = Insert();
    WNR_DEVICE_INFO key = Open(serial);
    NewContainer(key, "empty");
    WNR_CONTAINER_INFO keyOnly = NewContainer(key, "key only");
    GeneratePair(key, keyOnly, 1);
    WNR_CONTAINER_INFO signature = NewContainer(key, "signature cert");
    GeneratePair(key, signature, 2);
    WriteCert(key, signature, clienttest::kAliceDer, sizeof(clienttest::kAliceDer), 2);
    WNR_CONTAINER_INFO full = NewContainer(key, "full");
    WriteCert(key, full, clienttest::kAliceDer, sizeof(clienttest::kAliceDer), 1);
    WriteCert(key, full, clienttest::kBobDer, sizeof(clienttest::kBobDer), 2);
    // The setup is done with its own handle; from here on the dialog reaches the key through the
    // device object.
    wnrTokenDisconnect(&key);
    CWenraDevice* device = Load(serial);
    ASSERT_NE(nullptr, device);

    int count = 0;
    std::wstring first, last;
    PairControls seen[4]{};
    std::wstring fullBox;
    bool stayedOpen = false;
    CSelectContainer dialog(device);
    {
        CModalDriver driver(GetMsgText(90), [&](HWND d) {
            count = static_cast<int>(SendDlgItemMessageW(d, IDC_CONTAINER_COMBO, CB_GETCOUNT, 0, 0));
            first = ComboItem(d, 0);
            last = ComboItem(d, 3);
            for (int i = 0; i < 4; ++i) {
                // The controls are read straight after the choice, so the dialog has to apply its
                // pair rules as part of handling the selection.
                ChooseComboItem(d, IDC_CONTAINER_COMBO, i);
                seen[i] = ReadControls(d);
            }
            Click(d, IDOK);  // the full container
            fullBox = AnswerBox(GetAppTitle(), IDOK);
            stayedOpen = StaysOpen(d);
            // The loop left item 3 selected for the first OK. Item 1 has just its signature pair
            // free, which is why the dialog later answers pair 2.
            ChooseComboItem(d, IDC_CONTAINER_COMBO, 1);
            Click(d, IDOK);
        });
        EXPECT_EQ(IDOK, dialog.DoModal(nullptr));
    }
    EXPECT_EQ(4, count) << "no item to create a container";
    // Items are numbered by position from 1 and do not show the container's name: "empty" appears
    // as "Container 1".
    EXPECT_EQ(L"Container 1", first);
    EXPECT_EQ(L"Container 4", last);
    // enabled exchange, enabled signature, exchange checked, name box enabled
    EXPECT_TRUE(seen[0].exchangeEnabled && seen[0].signatureEnabled && seen[0].exchangeChecked);
    EXPECT_FALSE(seen[0].nameEnabled);
    EXPECT_FALSE(seen[1].exchangeEnabled) << "a key pair waiting for its certificate is taken";
    EXPECT_TRUE(seen[1].signatureEnabled);
    EXPECT_FALSE(seen[1].exchangeChecked);
    EXPECT_TRUE(seen[2].exchangeEnabled);
    EXPECT_FALSE(seen[2].signatureEnabled);
    EXPECT_TRUE(seen[2].exchangeChecked);
    EXPECT_FALSE(seen[3].exchangeEnabled || seen[3].signatureEnabled);
    EXPECT_EQ(GetMsgText(93), fullBox);
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(2u, dialog.GetKeyPair());
    EXPECT_STREQ("key only", device->GetCurrentContainer().name);
    // "key only" already holds a pair, so it does not count as empty; a container the dialog has
    // just created does.
    EXPECT_FALSE(dialog.WasEmpty());
}

TEST_F(SelectContainer, NewContainersByGuidAndByName)
{
    const std::string serial = Insert();
    CWenraDevice* device = Load(serial);
    ASSERT_NE(nullptr, device);

    int count = 0;
    PairControls controls{};
    LRESULT limit = 0;
    {
        CSelectContainer dialog(device);
        CModalDriver driver(GetMsgText(90), [&](HWND d) {
            count = static_cast<int>(SendDlgItemMessageW(d, IDC_CONTAINER_COMBO, CB_GETCOUNT, 0, 0));
            controls = ReadControls(d);
            limit = SendDlgItemMessageW(d, IDC_CONTAINER_NAME, EM_GETLIMITTEXT, 0, 0);
            Click(d, IDOK);
        });
        EXPECT_EQ(IDOK, dialog.DoModal(nullptr));
        EXPECT_EQ(1u, dialog.GetKeyPair());
        EXPECT_TRUE(dialog.WasEmpty());
    }
    EXPECT_EQ(1, count) << "only the item that creates a container";
    EXPECT_TRUE(controls.exchangeEnabled && controls.signatureEnabled && controls.exchangeChecked && controls.nameEnabled);
    EXPECT_EQ(62, limit);
    // The whole name must match. Letters are upper case except in the third group, which takes
    // lower case: 0A1B2C3D-4E5F-6a7b-8C9D-0A1B2C3D4E5F passes, but 6A7B in the middle would not.
    const std::regex guid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9a-f]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(std::string(device->GetCurrentContainer().name), guid))
        << device->GetCurrentContainer().name;

    // A name typed into the box, with the signature pair chosen.
    {
        CSelectContainer dialog(device);
        CModalDriver driver(GetMsgText(90), [&](HWND d) {
            // The container made by the first dialog is now item 0, which moves the creating item
            // to index 1.
            ChooseComboItem(d, IDC_CONTAINER_COMBO, 1);
            SetDlgItemTextW(d, IDC_CONTAINER_NAME, L"bank container");
            // CheckRadioButton sets the marks without a click notification, so the pair has to be
            // read from the buttons when OK is handled.
            CheckRadioButton(d, IDC_EXCHANGE_PAIR, IDC_SIGNATURE_PAIR, IDC_SIGNATURE_PAIR);
            Click(d, IDOK);
        });
        EXPECT_EQ(IDOK, dialog.DoModal(nullptr));
        EXPECT_EQ(2u, dialog.GetKeyPair());
    }
    EXPECT_STREQ("bank container", device->GetCurrentContainer().name);
    WNR_CONTAINER_INFO records[4]{};
    // Goes in as the capacity of records and comes back as the number found: 4 in, 2 out, for the
    // GUID container and the named one.
    std::uint32_t listed = 4;
    ASSERT_EQ(0, device->ListContainerNames(records, listed));
    EXPECT_EQ(2u, listed);
}

TEST_F(SelectContainer, AFailedListingOrCreationNeverEndsWithOk)
{
    const std::string serial = Insert();
    CWenraDevice* device = Load(serial);
    ASSERT_NE(nullptr, device);
    // The device object outlives the pulled key, so the dialog can still be opened on it. Its
    // listing then fails, and not even the creating item is offered, unlike on an empty key, where
    // the count is 1.
    m_control.Remove(serial);

    // Nothing listed: OK does nothing, Cancel ends.
    int count = -1;
    bool stayedOpen = false;
    {
        CSelectContainer dialog(device);
        CModalDriver driver(GetMsgText(90), [&](HWND d) {
            count = static_cast<int>(SendDlgItemMessageW(d, IDC_CONTAINER_COMBO, CB_GETCOUNT, 0, 0));
            // Sent directly, so the handler has finished by the time StaysOpen looks at the
            // dialog.
            SendMessageW(d, WM_COMMAND, IDOK, 0);
            stayedOpen = StaysOpen(d);
            Click(d, IDCANCEL);
        });
        EXPECT_EQ(IDCANCEL, dialog.DoModal(nullptr));
    }
    EXPECT_EQ(0, count);
    EXPECT_TRUE(stayedOpen);
}

TEST_F(SelectContainer, ACreationRefusedByTheKeyShowsItsRowAndCancels)
{
    const std::string serial = Insert();
    CWenraDevice* device = Load(serial);
    ASSERT_NE(nullptr, device);
    std::wstring box;
    CSelectContainer dialog(device);
    {
        CModalDriver driver(GetMsgText(90), [&](HWND d) {
            // The key goes between the listing and the creation.
            m_control.Remove(serial);
            Click(d, IDOK);
            box = AnswerBox(GetAppTitle(), IDOK);
        });
        // No Cancel is pressed here: after the message box is answered, the dialog ends itself
        // with IDCANCEL. A full container, by contrast, leaves it open for another choice.
        EXPECT_EQ(IDCANCEL, dialog.DoModal(nullptr));
    }
    EXPECT_EQ(GetMsgText(23), box);
}

}  // namespace
