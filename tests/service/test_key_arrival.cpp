// The service's test on the names of arriving interfaces, as a table.
#include "key_arrival.h"
#include "key_name_rows.h"

#include <gtest/gtest.h>

namespace {

TEST(KeyArrival, InterfaceNamesOfKeys)
{
    for (const KeyNameRow& row : kKeyNameRows)
        EXPECT_EQ(row.key, IsKeyInterfaceText(row.hid, row.name)) << row.name << (row.hid ? " (HID)" : "");
    EXPECT_FALSE(IsKeyInterfaceText(false, nullptr));
}

}  // namespace
