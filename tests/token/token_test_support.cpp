// Test helpers; the OS differences of the tests' own set-up (environment, registry,
// folders) stay in this file.
#include "token_test_support.h"

#include "crypto/des.h"
#include "platform/log_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tokentest {

namespace fs = std::filesystem;

// The first and the last eight bytes are the two DES keys. The vector is built during static
// initialization, so namespace-scope initializers in other source files must not depend on it.
const Bytes kBuiltInLineKey = {0x94, 0xF0, 0x27, 0x3B, 0x6A, 0xD1, 0x8C, 0x5E,
                               0x41, 0xB9, 0xE7, 0x2D, 0x08, 0xC3, 0x6A, 0xF5};

// The checks are EXPECT because gtest's ASSERT macros need a function returning void. No padding
// is added or removed: the output is as long as the input, and ECB takes no initial vector, hence
// the nullptr.
Bytes TripleDesEcb(const Bytes& key, const Bytes& in, bool encrypt)
{
    EXPECT_EQ(16u, key.size());
    EXPECT_EQ(0u, in.size() % 8);
    WNR_3DES_CTX ctx;
    EXPECT_EQ(WNR_DES_OK, wnr3DesInit2Key(&ctx, encrypt ? WNR_DES_ENCRYPT : WNR_DES_DECRYPT, key.data(),
                                          WNR_DES_MODE_ECB, nullptr));
    Bytes out(in.size());
    const auto status = encrypt ? wnr3DesEncrypt(&ctx, in.data(), static_cast<uint32_t>(in.size()), out.data())
                                : wnr3DesDecrypt(&ctx, in.data(), static_cast<uint32_t>(in.size()), out.data());
    EXPECT_EQ(WNR_DES_OK, status);
    return out;
}

// Examples of the plaintext: no data gives 00 80 00 00 00 00 00 00, three bytes give 03, the data
// and 80 00 00 00. Seven bytes with their length byte fill a block exactly and get no padding.
Bytes EncipherBody(const Bytes& data, const Bytes& key)
{
    Bytes plain;
    if (data.size() <= 254) {
        plain.push_back(static_cast<std::uint8_t>(data.size()));
    } else {
        // The leading 0 marks the long form: 255 bytes are written 00 00 FF and 300 bytes 00 01
        // 2C. Two length bytes can express at most 65535.
        plain.push_back(0);
        plain.push_back(static_cast<std::uint8_t>(data.size() >> 8));
        plain.push_back(static_cast<std::uint8_t>(data.size()));
    }
    plain.insert(plain.end(), data.begin(), data.end());
    if (plain.size() % 8 != 0) {
        plain.push_back(0x80);
        while (plain.size() % 8 != 0)
            plain.push_back(0);
    }
    return TripleDesEcb(key, plain, true);
}

namespace {

#ifndef _WIN32
// A null value removes the variable. The change holds for the whole process, so it outlasts the
// test unless it is undone.
void SetEnv(const char* name, const char* value)
{
    if (value == nullptr)
        unsetenv(name);
    else
        setenv(name, value, 1);
}
#endif

#ifdef _WIN32
const char kWindowsFolder[] = "c:\\ZEUK";
#endif

}  // namespace

std::string ReadText(const std::string& path)
{
    // Binary mode keeps the C++ library from converting line ends itself, so the loop below sees
    // the same bytes on each platform.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out;
    // A CR is dropped only directly before an LF; a lone CR, or one at the very end of the file,
    // is kept.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
}

// On Windows the folder is fixed and may already exist, so m_created records whether this object
// made it. Elsewhere a random name keeps parallel test runs apart, and the variable is set only
// once the folder exists.
CLogFolder::CLogFolder()
{
#ifdef _WIN32
    m_folder = kWindowsFolder;
    std::error_code ec;
    if (!fs::is_directory(m_folder, ec)) {
        fs::create_directory(m_folder, ec);
        m_created = true;
        // The libraries keep the answer "no folder" for up to a second: wait it out.
        Sleep(platform::kLogFolderKeptMilliseconds + 100);
    }
    // A log left by an earlier run would otherwise show up in this test's Log().
    fs::remove(LogPath(), ec);
#else
    std::random_device random;
    m_folder = (fs::temp_directory_path() / ("zeuk-token-log-" + std::to_string(random()))).string();
    fs::create_directories(m_folder);
    m_created = true;
    SetEnv("ZEUK_LOG_DIR", m_folder.c_str());
#endif
}

// The error_code overloads report failures without throwing, which matters in a destructor. On
// Windows, remove deletes a folder only when it is empty, so one holding other files stays.
CLogFolder::~CLogFolder()
{
    std::error_code ec;
#ifdef _WIN32
    fs::remove(LogPath(), ec);
    if (m_created)
        fs::remove(m_folder, ec);
#else
    SetEnv("ZEUK_LOG_DIR", nullptr);
    fs::remove_all(m_folder, ec);
#endif
}

std::string CLogFolder::LogPath() const
{
    return (fs::path(m_folder) / "ZEUK_lib.log").string();
}

std::string CLogFolder::Log() const
{
    return ReadText(LogPath());
}

bool CLogFolder::LogExists() const
{
    std::error_code ec;
    return fs::exists(LogPath(), ec);
}

// Subfolders are not entered, and directory_iterator gives no fixed order, so tests should search
// this text rather than compare it whole. A folder that cannot be opened gives an empty string.
std::string CLogFolder::AllFiles() const
{
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(m_folder, ec))
        if (entry.is_regular_file())
            all += ReadText(entry.path().string());
    return all;
}

// Windows only reports whether the fixed folder is absent and deletes nothing. Elsewhere leftovers
// are removed and the variable is pointed at the missing path, where it stays until something such
// as a later CLogFolder changes it. whereChecked is filled in either way.
bool CLogFolder::MakeMissing(std::string& whereChecked)
{
#ifdef _WIN32
    whereChecked = kWindowsFolder;
    std::error_code ec;
    return !fs::exists(kWindowsFolder, ec);
#else
    whereChecked = (fs::temp_directory_path() / "zeuk-token-log-missing").string();
    std::error_code ec;
    fs::remove_all(whereChecked, ec);
    SetEnv("ZEUK_LOG_DIR", whereChecked.c_str());
    return true;
#endif
}

#ifdef _WIN32
namespace {
const char kSettingsKey[] = "SOFTWARE\\ZE MALVEK IT Co.,Ltd.\\UKey Client";

// KEY_WOW64_64KEY selects the 64-bit registry view, so a 32-bit test process writes to the same
// place as a 64-bit one. Writing under HKEY_LOCAL_MACHINE needs elevated rights; without them the
// ASSERT fails and returns from this function only.
void SetRegistry(DWORD type, const Bytes& value)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0,
                                             KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr));
    // The result of the deletion is not checked, since the value may already be absent.
    if (value.empty())
        RegDeleteValueA(key, "LineKey");
    else
        EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "LineKey", 0, type, value.data(), static_cast<DWORD>(value.size())));
    RegCloseKey(key);
}
}  // namespace

void SetLineKeySetting(const Bytes& value)
{
    SetRegistry(REG_BINARY, value);
}

void SetMalformedLineKeySetting()
{
    // The digits are well formed; what is wrong is the type, text where binary data is expected.
    const std::string text = "94F0273B6AD18C5E41B9E72D08C36AF5";
    SetRegistry(REG_SZ, Bytes(text.begin(), text.end()));
}
#else
void SetLineKeySetting(const Bytes& value)
{
    if (value.empty()) {
        SetEnv("ZEUK_LINE_KEY", nullptr);
        return;
    }
    std::string hex;
    // Two digits and the terminating zero that snprintf writes. A 16-byte key thus becomes 32
    // digits.
    char digits[3];
    for (std::uint8_t b : value) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        hex += digits;
    }
    SetEnv("ZEUK_LINE_KEY", hex.c_str());
}

void SetMalformedLineKeySetting()
{
    // The length is right, 32 characters, and only the final Z is not a hex digit, so a check of
    // the length alone would let it through.
    SetEnv("ZEUK_LINE_KEY", "94F0273B6AD18C5E41B9E72D08C36AFZ");
}
#endif

}  // namespace tokentest
