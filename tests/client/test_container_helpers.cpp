// The device model's container helpers against the virtual key: listing, making a
// container current by name, creating one from a record.
#include "client/device.h"
#include "client_vkey_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Sets up containers on a virtual key and checks CWenraDevice's listing, selection and creation by
// name against them. EnumDevices must run before Find, and the device found is then used without
// listing the keys again. Failures show in the return value, the count or GetLastTokenError.
class ContainerHelpers : public clienttest::CVkeyClientTest {};

TEST_F(ContainerHelpers, ListSelectAndCreate)
{
    const std::string serial = Insert();
    WNR_DEVICE_INFO key = Open(serial);
    NewContainer(key, "first");
    NewContainer(key, "second");
    wnrTokenDisconnect(&key);
    ASSERT_TRUE(m_list.EnumDevices());
    CWenraDevice* device = Find(serial);
    ASSERT_NE(nullptr, device);

    WNR_CONTAINER_INFO records[4]{};
    std::uint32_t count = 4;
    // count goes in as the array's capacity, 4, and comes back as the number of records filled, 2.
    ASSERT_EQ(0, device->ListContainerNames(records, count));
    ASSERT_EQ(2u, count);
    EXPECT_STREQ("first", records[0].name);
    EXPECT_STREQ("second", records[1].name);

    // The result is the zero-based place in the listing, so "second" gives 1; -1 means not found.
    EXPECT_EQ(1, device->SelectContainerByName("second"));
    EXPECT_STREQ("second", device->GetCurrentContainer().name);
    // "secon" is a prefix of "second", so only a whole-name match passes.
    EXPECT_EQ(-1, device->SelectContainerByName("secon"));
    EXPECT_EQ(-1, device->SelectContainerByName(nullptr));
    EXPECT_STREQ("second", device->GetCurrentContainer().name) << "a failed search keeps the current one";

    WNR_CONTAINER_INFO fresh{};
    std::strcpy(fresh.name, "third");
    ASSERT_TRUE(device->NewContainer(fresh));
    EXPECT_EQ(2, device->SelectContainerByName("third"));
    EXPECT_EQ(0, fresh.flags) << "the caller's record stays as it was";

    // A smaller array than the key needs lists nothing (234, the count needed).
    count = 1;
    // Three containers exist by now against a capacity of 1. The count drops to 0, so a caller
    // looping up to it reads no record.
    EXPECT_EQ(-1, device->ListContainerNames(records, count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(234u, GetLastTokenError());
}

TEST_F(ContainerHelpers, AKeyGoneFailsEveryHelper)
{
    const std::string serial = Insert();
    ASSERT_TRUE(m_list.EnumDevices());
    CWenraDevice* device = Find(serial);
    ASSERT_NE(nullptr, device);
    // The key goes after the listing, so device still points at the model loaded while it was
    // present.
    m_control.Remove(serial);
    WNR_CONTAINER_INFO records[4]{};
    std::uint32_t count = 4;
    EXPECT_EQ(-1, device->ListContainerNames(records, count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(-1, device->SelectContainerByName("any"));
    EXPECT_NE(0u, GetLastTokenError());
    WNR_CONTAINER_INFO fresh{};
    std::strcpy(fresh.name, "x");
    EXPECT_FALSE(device->NewContainer(fresh));
}

}  // namespace
