// The parts of the key and signing methods that need no key: Base64, the certificate's
// fields through our DER reader, the exact ANSI form of the page's texts, the masked PIN
// cache with its notice stamp and the site lock's reading of a page address.
#include "control_test_keys.h"

#include "control/ansi_text.h"
#include "control/base64.h"
#include "control/cert_info.h"
#include "control/pin_cache.h"
#include "control/sign_context.h"
#include "control/site_lock.h"
#include "platform/pin_notice.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using controltest::kPrintableCert;
using controltest::kWideCert;

TEST(ControlBase64, Rfc4648Vectors)
{
    const char* const rows[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},      {"foo", "Zm9v"},
                                   {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& row : rows) {
        char out[16];
        const auto length = static_cast<std::uint32_t>(std::strlen(row[0]));
        EXPECT_EQ(std::strlen(row[1]), Base64Encode(out, reinterpret_cast<const std::uint8_t*>(row[0]), length));
        EXPECT_STREQ(row[1], out);
    }
    EXPECT_EQ('/', Base64Char(63));
    EXPECT_EQ('=', Base64Char(64));
    EXPECT_EQ('=', Base64Char(0xFFFFFFFFu));
}

struct FieldRow {
    const std::uint8_t* der;
    std::uint32_t length;
    LONG type;
    std::wstring text;
};

TEST(ControlCertFields, EveryTypeOfBothCertificates)
{
    const FieldRow rows[] = {
        {kPrintableCert, sizeof kPrintableCert, 1, L"CN=Zhang San,OU=Online,O=Test Bank,LN=Haidian,S=Beijing,C=CN"},
        {kPrintableCert, sizeof kPrintableCert, 2, L"0123456789abcdef"},
        {kPrintableCert, sizeof kPrintableCert, 3, L"2036/11/12 13:14:15 GMT"},
        {kPrintableCert, sizeof kPrintableCert, 4, L"2026/01/02 03:04:05 GMT\n"},
        {kPrintableCert, sizeof kPrintableCert, 6, L"3"},
        {kPrintableCert, sizeof kPrintableCert, 0, L""},
        {kPrintableCert, sizeof kPrintableCert, 9, L""},
        // UTF8String and BMPString taken whole; an attribute without a label by its OID.
        {kWideCert, sizeof kWideCert, 1, L"CN=\u5f20\u4e092.5.4.5=ID42,O=\u6d4b\u8bd5\u94f6\u884c,C=CN"},
        {kWideCert, sizeof kWideCert, 2, L"5a"},
        {kWideCert, sizeof kWideCert, 3, L"2051/02/03 04:05:06 GMT"},
    };
    for (const FieldRow& row : rows) {
        std::wstring text;
        EXPECT_EQ(0, FormatCertField(row.type, row.der, row.length, text)) << row.type;
        EXPECT_EQ(row.text, text) << row.type;
    }
}

TEST(ControlCertFields, PublicKeyIsTheModulusInBase64)
{
    std::wstring text;
    ASSERT_EQ(0, FormatCertField(5, kPrintableCert, sizeof kPrintableCert, text));
    const std::vector<std::uint8_t> modulus = testdata::FromHex(controltest::kModulus);
    std::string expected(Base64Length(128) + 1, '\0');
    expected.resize(Base64Encode(&expected[0], modulus.data(), 128));
    EXPECT_EQ(std::wstring(expected.begin(), expected.end()), text);
}

// Every prefix of a certificate, each in a buffer of its own size: refused whole, never
// read past its end.
TEST(ControlCertFields, TruncatedAndDamagedCertificatesAreRefused)
{
    for (std::uint32_t n = 0; n < sizeof kWideCert; ++n) {
        std::vector<std::uint8_t> prefix(kWideCert, kWideCert + n);
        for (LONG type : {1, 5}) {
            std::wstring text;
            EXPECT_EQ(n == 0 ? 0x11400 : 0x11600, FormatCertField(type, prefix.data(), n, text)) << n;
            EXPECT_TRUE(text.empty());
        }
    }
    // A public key of another algorithm: the certificate reads, its key does not.
    std::vector<std::uint8_t> other(kPrintableCert, kPrintableCert + sizeof kPrintableCert);
    const std::uint8_t rsaOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    auto at = std::search(other.begin(), other.end(), std::begin(rsaOid), std::end(rsaOid));
    ASSERT_NE(other.end(), at);
    at[8] = 0x0A;
    std::wstring text;
    EXPECT_EQ(0x11700, FormatCertField(5, other.data(), static_cast<std::uint32_t>(other.size()), text));
    EXPECT_EQ(0, FormatCertField(2, other.data(), static_cast<std::uint32_t>(other.size()), text));
    // A length field past the end, and the indefinite form DER forbids.
    const std::uint8_t bad[][4] = {{0x30, 0x84, 0xFF, 0xFF}, {0x30, 0x80, 0x00, 0x00}};
    for (const auto& b : bad)
        EXPECT_EQ(0x11600, FormatCertField(1, b, 4, text));
}

TEST(ControlAnsiText, ExactOrRefused)
{
    std::uint8_t out[16];
    std::uint32_t written = 0;
    EXPECT_EQ(AnsiStatus::kOk, ToExactAnsi(L"abc", 3, out, 16, written));
    EXPECT_EQ(3u, written);
    EXPECT_EQ(0, std::memcmp(out, "abc", 3));
    EXPECT_EQ(AnsiStatus::kOk, ToExactAnsi(L"", 0, out, 16, written));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(AnsiStatus::kInvalid, ToExactAnsi(L"ab\0cd", 5, out, 16, written)) << "a NUL inside";
    EXPECT_EQ(AnsiStatus::kInvalid, ToExactAnsi(nullptr, 0, out, 16, written));
    EXPECT_EQ(AnsiStatus::kInvalid, ToExactAnsi(L"\x0e01", 1, out, 16, written)) << "Thai: in no code page here";
    EXPECT_EQ(AnsiStatus::kInvalid, ToExactAnsi(L"\xd800", 1, out, 16, written)) << "a lone surrogate";
    EXPECT_EQ(AnsiStatus::kTooLong, ToExactAnsi(L"12345678901234567", 17, out, 16, written));
    EXPECT_EQ(AnsiStatus::kOk, ToExactAnsi(L"1234567890123456", 16, out, 16, written));
}

// The PIN is given out while the key's notice holds the stamp it was cached with; a
// notice another program left, or one that cannot be read, drops it unsent.
TEST(ControlPinCache, MaskedEightBytesAtMostGivenOutWhileItsNoticeHolds)
{
    KeySerial serial;
    serial.length = static_cast<std::uint32_t>(
        std::snprintf(serial.bytes, sizeof serial.bytes, "UNIT%08lx", GetCurrentProcessId()) + 1);
    std::uint64_t stamp = 0;
    ASSERT_TRUE(platform::ReadPinNotice(serial.bytes, serial.length, stamp));
    WNR_DEVICE_INFO device = {};
    const auto* eight = reinterpret_cast<const std::uint8_t*>("12345678");
    CachePin(device, eight, 8, stamp);
    EXPECT_EQ(8, device.pinLen);
    std::uint8_t pin[kMaxPinBytes] = {};
    ASSERT_EQ(8u, CurrentCachedPin(device, serial, pin));
    EXPECT_EQ(0, std::memcmp(pin, "12345678", 8));
    // The record holds it masked: neither the field nor the whole record shows it.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&device);
    EXPECT_EQ(bytes + sizeof device,
              std::search(bytes, bytes + sizeof device, pin, pin + 8));

    KeySerial unread;
    EXPECT_FALSE(CachedPinIsCurrent(device, unread)) << "no serial, no notice to read";
    std::uint64_t moved = 0;
    ASSERT_TRUE(platform::LeavePinNotice(serial.bytes, serial.length, moved));
    EXPECT_FALSE(CachedPinIsCurrent(device, serial)) << "another program's change";
    RestampCachedPin(device, moved);
    EXPECT_TRUE(CachedPinIsCurrent(device, serial)) << "kept with this program's own notice";
    ASSERT_TRUE(platform::LeavePinNotice(serial.bytes, serial.length, moved));
    const WNR_DEVICE_INFO empty = {};
    EXPECT_EQ(0u, CurrentCachedPin(device, serial, pin));
    EXPECT_EQ(0, std::memcmp(&device, &empty, sizeof device)) << "dropped whole";
    RestampCachedPin(device, moved);
    EXPECT_EQ(0, std::memcmp(&device, &empty, sizeof device)) << "no PIN, nothing to stamp";

    CachePin(device, eight, 8, moved);
    CachePin(device, reinterpret_cast<const std::uint8_t*>("123456789"), 9, moved);
    EXPECT_EQ(0u, CurrentCachedPin(device, serial, pin)) << "too long to cache: the older one is gone too";
    CachePin(device, reinterpret_cast<const std::uint8_t*>("123456"), 6, moved);
    DropCachedPin(device);
    EXPECT_EQ(0, std::memcmp(&device, &empty, sizeof device));
}

TEST(ControlSiteLock, PageAddresses)
{
    const std::vector<std::wstring> hosts = {L"bank.example.cn", L"www.example.com"};
    const struct {
        const wchar_t* address;
        bool allowed;
    } rows[] = {
        {L"https://bank.example.cn/login.html", true},
        {L"HTTPS://Bank.Example.CN:443/x?y#z", true},
        {L"https://www.example.com", true},
        {L"http://bank.example.cn/", false},
        {L"https://evil.example.cn/", false},
        {L"https://bank.example.cn.evil.cn/", false},
        {L"https://bank.example.cn@evil.cn/", false},
        {L"https://evil.cn/bank.example.cn", false},
        {L"https:///bank.example.cn", false},
        {L"https://bank.example.cn:/", false},
        {L"https://bank.example.cn:4a3/", false},
        {L"file:///c:/bank.html", false},
        {L"bank.example.cn", false},
        {L"", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.allowed, IsAllowedPageAddress(row.address, hosts)) << std::string(row.address, row.address + std::wcslen(row.address));
    EXPECT_TRUE(SiteAllowed(nullptr)) << "no site: a script host or a program";
}

// The signing path by device type, on a record that was never connected: the keys that
// sign at once reach the library's signing call (which fails: 0x11900); the transaction
// display key (39) and types without a path fail with 0x11B00 before any call.
TEST(ControlSignWithKey, PathByDeviceType)
{
    const struct {
        std::uint8_t type;
        std::int32_t code;
    } rows[] = {{1, 0x11900},  {17, 0x11900}, {18, 0x11900}, {20, 0x11900}, {33, 0x11900}, {34, 0x11900},
                {36, 0x11900}, {38, 0x11900}, {39, 0x11B00}, {0, 0x11B00},  {22, 0x11B00}, {255, 0x11B00}};
    for (const auto& row : rows) {
        WNR_DEVICE_INFO device = {};
        device.type = row.type;
        const WNR_CONTAINER_INFO container = {};
        SignContext context;
        InitSignContext(context, nullptr, device, container);
        std::uint8_t signature[512] = {};
        std::uint32_t length = 256;
        EXPECT_EQ(row.code, SignWithKey(context, 1, reinterpret_cast<const std::uint8_t*>("abc"), 3, signature,
                                        &length))
            << int(row.type);
        EXPECT_FALSE(SignatureInProgress());
    }
}

}  // namespace
