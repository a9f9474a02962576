// The command factory over every flag for no node, a device node and a certificate node,
// and the counted device that keeps a key's objects alive while its command runs.
#include "client/commands/cert_commands.h"
#include "client/commands/command.h"
#include "client/commands/format_command.h"
#include "client/commands/main_commands.h"
#include "client/commands/pin_commands.h"
#include "client/device.h"
#include "client_vkey_fixture.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace {

// The class each flag makes, by name; "" for none.
struct FactoryRow {
    // Matched as a whole value, not bit by bit: 3, which is 1 and 2 together, makes no command.
    std::uint32_t flag;
    const char* noNode;
    const char* deviceNode;
    const char* certificateNode;
};

// The node decides only for 512, which makes a command for a device node and nothing for no node
// or a certificate node. The last four rows make nothing for any node: zero, two flags combined,
// the next bit after 4096, and the top bit.
const FactoryRow kFactory[] = {
    {1, "CModifyPinCommand", "CModifyPinCommand", "CModifyPinCommand"},
    {2, "CExportCommand", "CExportCommand", "CExportCommand"},
    {4, "CImportCommand", "CImportCommand", "CImportCommand"},
    {8, "CShowCertificationInfoCommand", "CShowCertificationInfoCommand", "CShowCertificationInfoCommand"},
    {16, "CRegisterCommand", "CRegisterCommand", "CRegisterCommand"},
    {32, "CUnregisterCommand", "CUnregisterCommand", "CUnregisterCommand"},
    {64, "CRefreshCommand", "CRefreshCommand", "CRefreshCommand"},
    {128, "CShowStatusCommand", "CShowStatusCommand", "CShowStatusCommand"},
    {256, "CRenameLabelCommand", "CRenameLabelCommand", "CRenameLabelCommand"},
    {512, "", "CFormatDeviceCommand", ""},
    {1024, "CDeleteCommand", "CDeleteCommand", "CDeleteCommand"},
    {2048, "CUnlockDeviceCommand", "CUnlockDeviceCommand", "CUnlockDeviceCommand"},
    {4096, "CModifyAdminPinCommand", "CModifyAdminPinCommand", "CModifyAdminPinCommand"},
    {0, "", "", ""},
    {3, "", "", ""},
    {8192, "", "", ""},
    {0x80000000u, "", "", ""},
};

std::string ClassOf(const ICommand* command)
{
    // This must come before the typeid, which throws std::bad_typeid when it is applied to a
    // dereferenced null pointer.
    if (!command)
        return "";
    // Dereferencing gives the class of the object itself rather than ICommand, as the interface is
    // polymorphic.
    const std::string name = typeid(*command).name();
    // The mangled name of a class at namespace scope: its length, then its name.
    std::size_t at = 0;
    // "17CModifyPinCommand" loses its "17" here; a name with no leading digits passes through
    // unchanged.
    while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])))
        ++at;
    return name.substr(at);
}

class CommandFactory : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixture's own reference, paired with the Release in TearDown, keeps the device valid
        // while the tests' temporary commands come and go.
        m_device->AddRef();
        m_container = std::make_unique<CContainer>(m_device, WNR_CONTAINER_INFO{});
    }
    void TearDown() override
    {
        // The container was built on the raw device pointer, so it goes before the reference that
        // keeps the device is given back.
        m_container.reset();
        m_device->Release();
    }
    // A raw pointer because the reference count governs the lifetime; a smart pointer would delete
    // the device a second time.
    CWenraDevice* m_device = new CWenraDevice(WNR_DEVICE_INFO{});
    std::unique_ptr<CContainer> m_container;
};

TEST_F(CommandFactory, EveryFlagMakesItsCommand)
{
    CTreeDeviceNode deviceNode(m_device);
    CTreeCertNode certificateNode(m_container->GetCertificate(0));
    for (const FactoryRow& row : kFactory) {
        SCOPED_TRACE(row.flag);
        // The temporary command lives until the end of the full expression, so ClassOf reads a
        // live object and returns its own copy of the name.
        EXPECT_EQ(row.noNode, ClassOf(CreateCommand(row.flag, nullptr).get()));
        EXPECT_EQ(row.deviceNode, ClassOf(CreateCommand(row.flag, &deviceNode).get()));
        EXPECT_EQ(row.certificateNode, ClassOf(CreateCommand(row.flag, &certificateNode).get()));
    }
}

TEST_F(CommandFactory, CommandsHoldTheirNodesDeviceAndTakeTheirTargets)
{
    CTreeDeviceNode deviceNode(m_device);
    CTreeCertNode certificateNode(m_container->GetCertificate(1));
    auto modify = CreateCommand(CMD_MODIFY_PIN, &deviceNode);
    auto view = CreateCommand(CMD_REGISTER, &certificateNode);
    // The static casts here are unchecked: they hold only while each flag makes the class listed
    // in kFactory.
    EXPECT_EQ(m_device, static_cast<CCommand*>(modify.get())->GetDevice());
    EXPECT_EQ(m_device, static_cast<CCommand*>(view.get())->GetDevice());
    EXPECT_EQ(nullptr, static_cast<CCommand*>(CreateCommand(CMD_SHOW_STATUS, nullptr).get())->GetDevice());

    auto exporter = CreateCommand(CMD_EXPORT, &certificateNode);
    EXPECT_EQ(m_container->GetCertificate(1), static_cast<CExportCommand*>(exporter.get())->GetCertificate());
    // A device node still yields an export command, but one with no certificate, so the class
    // alone does not show that there is a target.
    EXPECT_EQ(nullptr, static_cast<CExportCommand*>(CreateCommand(CMD_EXPORT, &deviceNode).get())->GetCertificate());
    auto remover = CreateCommand(CMD_DELETE, &certificateNode);
    EXPECT_EQ(m_container->GetCertificate(1), static_cast<CDeleteCommand*>(remover.get())->GetTarget());
    EXPECT_EQ(certificateNode.GetText(), static_cast<CDeleteCommand*>(remover.get())->GetTargetName());
    EXPECT_EQ(L"", static_cast<CDeleteCommand*>(CreateCommand(CMD_DELETE, nullptr).get())->GetTargetName());
}

// A command for a key keeps the key's objects alive across a refresh that releases them.
class CommandDevice : public clienttest::CVkeyClientTest {};

TEST_F(CommandDevice, KeepsItsDeviceAcrossARefresh)
{
    const std::string serial = Insert();
    ASSERT_TRUE(m_list.EnumDevices());
    CWenraDevice* device = Find(serial);
    ASSERT_NE(nullptr, device);
    std::unique_ptr<ICommand> command;
    {
        CTreeDeviceNode node(device);
        // The node dies at the end of this block, so from here on the command has to hold the
        // device without it.
        command = CreateCommand(CMD_RENAME_LABEL, &node);
    }
    ASSERT_TRUE(m_list.EnumDevices());
    // The command still holds the old device, so its address cannot have been reused and differing
    // pointers do mean different objects.
    EXPECT_NE(device, Find(serial)) << "the refresh made new objects";
    EXPECT_EQ(std::wstring(serial.begin(), serial.end()), device->GetSerialNumber());
    EXPECT_FALSE(device->GetLabel().empty());
    // The old device may end with this reference, so the pointer must not be used afterwards.
    command.reset();
}

}  // namespace
