// Machine settings: a binary value read from where the system keeps it (the registry's
// 64-bit view on Windows, the environment on Linux), refused when absent, of another type,
// malformed or longer than the caller's room.
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char kValue[] = "ZeukTestSetting";
constexpr char kVariable[] = "ZEUK_TEST_SETTING";

#ifdef _WIN32
// Writes the value (as text when text is set, else of the type given) or, for an empty
// value, removes it.
void Set(const Bytes& value, bool text = false, DWORD type = REG_BINARY)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZE MALVEK IT Co.,Ltd.\\UKey Client", 0,
                                             nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr));
    if (value.empty())
        RegDeleteValueA(key, kValue);
    else
        RegSetValueExA(key, kValue, 0, text ? REG_SZ : type, value.data(), static_cast<DWORD>(value.size()));
    RegCloseKey(key);
}
#else
void SetText(const char* text)
{
    if (text == nullptr)
        unsetenv(kVariable);
    else
        setenv(kVariable, text, 1);
}

void Set(const Bytes& value, bool text = false)
{
    if (value.empty())
        return SetText(nullptr);
    if (text)
        return SetText(std::string(value.begin(), value.end()).c_str());
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : value) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    SetText(hex.c_str());
}
#endif

class MachineSetting : public ::testing::Test {
protected:
    void TearDown() override { Set({}); }

    bool Read(Bytes& out, std::size_t capacity = 16)
    {
        out.assign(capacity, 0);
        std::size_t length = 99;
        const bool found = platform::ReadMachineSetting(kValue, kVariable, out.data(), capacity, length);
        EXPECT_TRUE(found || length == 0);
        out.resize(found ? length : 0);
        return found;
    }
};

TEST_F(MachineSetting, AbsentIsNotFound)
{
    Set({});
    Bytes out;
    EXPECT_FALSE(Read(out));
}

TEST_F(MachineSetting, PresentValueIsRead)
{
    const Bytes value = {0x94, 0xF0, 0x27, 0x3B, 0x00, 0xFF, 0x10, 0x01};
    Set(value);
    Bytes out;
    ASSERT_TRUE(Read(out));
    EXPECT_EQ(value, out);
}

TEST_F(MachineSetting, LongerThanTheRoomIsRefused)
{
    Set(Bytes(17, 0x5A));
    Bytes out;
    EXPECT_FALSE(Read(out, 16));
    EXPECT_TRUE(Read(out, 17));
}

TEST_F(MachineSetting, ValueOfAnotherFormIsRefused)
{
    // Text where bytes are expected: a string value on Windows, non-hex text on Linux.
    const std::string text = "94F0273B6AD18C5Z";
    Set(Bytes(text.begin(), text.end()), true);
    Bytes out;
    EXPECT_FALSE(Read(out));
}

#ifndef _WIN32
TEST_F(MachineSetting, HexDigitsMayBeSpacedButNotOdd)
{
    SetText("94 F0 27\t3b");
    Bytes out;
    ASSERT_TRUE(Read(out));
    EXPECT_EQ((Bytes{0x94, 0xF0, 0x27, 0x3B}), out);
    SetText("94F");
    EXPECT_FALSE(Read(out));
    SetText("   ");
    EXPECT_FALSE(Read(out));
}
#endif

// A number: a REG_DWORD value on Windows, decimal digits on Linux; anything else is absent.
TEST_F(MachineSetting, NumberIsReadInItsOwnFormOnly)
{
    std::uint32_t number = 7;
    Set({});
    EXPECT_FALSE(platform::ReadMachineNumber(kValue, kVariable, number));
    EXPECT_EQ(0u, number);
#ifdef _WIN32
    Set({0x50, 0xC3, 0x00, 0x00}, false, REG_DWORD);
    ASSERT_TRUE(platform::ReadMachineNumber(kValue, kVariable, number));
    EXPECT_EQ(50000u, number);
    Set({0x50, 0xC3, 0x00, 0x00});
    EXPECT_FALSE(platform::ReadMachineNumber(kValue, kVariable, number)) << "binary, not a number";
    Set({'5', '0'}, true);
    EXPECT_FALSE(platform::ReadMachineNumber(kValue, kVariable, number)) << "text, not a number";
#else
    const struct {
        const char* text;
        bool found;
        std::uint32_t number;
    } cases[] = {
        {"50000", true, 50000}, {"0", true, 0}, {"4294967295", true, 0xFFFFFFFFu}, {"4294967296", false, 0},
        {"", false, 0}, {" 5", false, 0}, {"5s", false, 0}, {"-1", false, 0}, {"0x10", false, 0},
    };
    for (const auto& c : cases) {
        SetText(c.text);
        EXPECT_EQ(c.found, platform::ReadMachineNumber(kValue, kVariable, number)) << c.text;
        EXPECT_EQ(c.number, number) << c.text;
    }
#endif
}

}  // namespace
