// Personalisation through the shipped library (its exports only) against the virtual key,
// natively and under Wine: the maker family's whole command sequence on a key with a file
// system and on a blank one (its order, the records it writes, the progress messages, the
// failing step of every kind of command, no erase when the management key is refused),
// the display family's secure channel, applet installation and file system, and on each
// freshly formatted key the calls that every caller makes next.
//
// Built into the HID program (a maker key of type 20) and into the mass-storage program
// (ZEUK_CARD_KEYS_MASS_STORAGE: a maker key of type 36 and the display key of type 34).
#include "token_test_support.h"
#include "vkey_card_fixture.h"
#include "wnr_token.h"

#include "common/test_data.h"
#include "crypto/rsa.h"
#include "platform/progress.h"
#include "vkey/protocol/vkey_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace proto = vkey::protocol;
using testdata::FromHex;
using testdata::ToHex;
using tokentest::Bytes;

const std::string kDefaultPin = "50936042";
const Bytes kManagementKey = FromHex("3C8E51A09F27D46B0E73C25A98B1F04D");

Bytes B(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

std::string Hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
    return text;
}

// The progress bar a caller hands over: a window on Windows, a sink on Linux. It records
// every message it receives.
class CProgress {
public:
    using Message = std::pair<std::uint32_t, std::uintptr_t>;

#ifdef _WIN32
    CProgress()
    {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &CProgress::Proc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"ZeukTestProgressBar";
        RegisterClassW(&windowClass);  // fails harmlessly once registered
        m_window = CreateWindowExW(0, L"ZeukTestProgressBar", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   windowClass.hInstance, nullptr);
        SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~CProgress() { DestroyWindow(m_window); }
    void* Window() { return m_window; }
#else
    CProgress() = default;
    void* Window() { return &m_sink; }
#endif
    CProgress(const CProgress&) = delete;
    CProgress& operator=(const CProgress&) = delete;

    std::vector<Message> messages;

    std::size_t Steps() const
    {
        std::size_t n = 0;
        for (const Message& m : messages)
            n += m.first == platform::kProgressStepIt ? 1 : 0;
        return n;
    }

private:
#ifdef _WIN32
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        auto* self = reinterpret_cast<CProgress*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self != nullptr && (message == platform::kProgressSetPos || message == platform::kProgressStepIt)) {
            self->messages.emplace_back(message, wParam);
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }
    HWND m_window = nullptr;
#else
    static void Report(void* context, std::uint32_t message, std::uintptr_t value)
    {
        static_cast<CProgress*>(context)->messages.emplace_back(message, value);
    }
    platform::ProgressSink m_sink{&CProgress::Report, this};
#endif
};

// A machine setting of the library for the life of the object (absent again afterwards).
class CSetting {
public:
    CSetting(const char* registryValue, const char* environmentName, const Bytes& value)
        : m_registryValue(registryValue), m_environmentName(environmentName)
    {
#ifdef _WIN32
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                            &key, nullptr) == ERROR_SUCCESS) {
            RegSetValueExA(key, registryValue, 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
            RegCloseKey(key);
        }
#else
        setenv(environmentName, ToHex(value).c_str(), 1);
#endif
    }
    ~CSetting()
    {
#ifdef _WIN32
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
            RegDeleteValueA(key, m_registryValue);
            RegCloseKey(key);
        }
#else
        unsetenv(m_environmentName);
#endif
    }
    CSetting(const CSetting&) = delete;
    CSetting& operator=(const CSetting&) = delete;

private:
#ifdef _WIN32
    static constexpr const char* kProductKey = "SOFTWARE\\ZE MALVEK IT Co.,Ltd.\\UKey Client";
#endif
    const char* m_registryValue;
    const char* m_environmentName;
};

// What a caller passes to wnrTokenFormatDevice.
struct FormatArgs {
    std::string soPin;
    std::uint32_t soTries;
    std::string userPin;
    std::uint32_t userTries;
    std::uint32_t containers;
    std::string label;
    bool noPins = false;    // both PINs and the label as none
};

using KeyType = tokentest::VkeyKeyType;

// Each test may insert several keys; m_serial names the last one.
class Format : public tokentest::CVkeyCardTest {
protected:
    bool Maker() const { return GetParam().type != WNR_DEVICE_TYPE_MASS_DISPLAY; }

    // Inserts a key (formatted or blank) and lists it; the trace starts empty.
    WNR_DEVICE_INFO Insert(bool formatted)
    {
        m_serial = CVkeyCardTest::Insert(GetParam().type, formatted);
        WNR_DEVICE_INFO key = Listed(formatted);
        Commands();
        return key;
    }

    // The key as a new listing gives it, connected (with the secure session the display
    // key sets up with the pair it holds now) and with its PKI DF selected.
    WNR_DEVICE_INFO Reconnected()
    {
        EXPECT_EQ(WNR_OK, wnrTokenReleaseContext());
        EXPECT_EQ(WNR_OK, wnrTokenEstablishContext());
        WNR_DEVICE_INFO key = Listed(true);
        EXPECT_EQ(WNR_OK, wnrTokenSelectPkiWorkDF(&key, 1));
        Commands();
        return key;
    }

    // The key as listed, connected as callers connect it: with its secure session where
    // the display key has a pair to set one up with (a blank one has none).
    WNR_DEVICE_INFO Listed(bool session)
    {
        WNR_DEVICE_INFO key = CVkeyCardTest::Listed(m_serial);
        EXPECT_EQ(WNR_OK, wnrTokenConnect(&key, session ? 1 : 0));
        return key;
    }

    // The commands the key received since the last call, in clear, and its answers.
    std::vector<Bytes> Commands(std::vector<Bytes>* answers = nullptr)
    {
        std::vector<proto::TraceRecord> records;
        EXPECT_EQ(0u, m_control.Trace(m_serial, true, records));
        std::vector<Bytes> out;
        for (const auto& r : records) {
            if (r.kind == "apdu")
                out.push_back(r.clear);
            else if (r.kind == "answer" && answers != nullptr)
                answers->push_back(r.clear);
        }
        return out;
    }

    WNR_STATUS Run(WNR_DEVICE_INFO& key, const FormatArgs& a, CProgress* progress = nullptr,
                   std::uint8_t* failedStep = nullptr)
    {
        const auto* so = reinterpret_cast<const std::uint8_t*>(a.soPin.data());
        const auto* user = reinterpret_cast<const std::uint8_t*>(a.userPin.data());
        return wnrTokenFormatDevice(&key, progress != nullptr ? progress->Window() : nullptr,
                                    a.noPins ? nullptr : so, static_cast<std::uint32_t>(a.soPin.size()), a.soTries,
                                    a.noPins ? nullptr : user, static_cast<std::uint32_t>(a.userPin.size()),
                                    a.userTries, a.containers, a.noPins ? nullptr : a.label.c_str(),
                                    static_cast<std::uint32_t>(a.label.size()), failedStep);
    }

    WNR_STATUS Verify(WNR_DEVICE_INFO& key, const std::string& pin, std::uint8_t* tries = nullptr)
    {
        return wnrTokenVerifyUserPin(&key, reinterpret_cast<const std::uint8_t*>(pin.data()),
                                     static_cast<std::uint32_t>(pin.size()), tries);
    }
    WNR_STATUS VerifySo(WNR_DEVICE_INFO& key, const std::string& pin)
    {
        return wnrTokenVerifySoPin(&key, reinterpret_cast<const std::uint8_t*>(pin.data()),
                                   static_cast<std::uint32_t>(pin.size()), nullptr);
    }

    WNR_STATUS NewContainer(WNR_DEVICE_INFO& key, const std::string& name, WNR_CONTAINER_INFO& c)
    {
        std::memset(&c, 0, sizeof c);
        std::memcpy(c.name, name.data(), name.size());
        return wnrTokenNewContainer(&key, &c);
    }

    std::string Label(WNR_DEVICE_INFO& key)
    {
        char label[300] = {};
        std::uint32_t length = sizeof label;
        EXPECT_EQ(WNR_OK, wnrTokenGetDeviceLabel(&key, label, &length));
        return label;
    }

    // What every caller does next on a freshly formatted key: list its (free) containers,
    // take them, verify both PINs (a wrong user PIN leaves the tries the format set),
    // generate a key pair in the first container and sign with it.
    void CheckServes(WNR_DEVICE_INFO& key, const std::string& so, const std::string& user, int userTries,
                     std::uint32_t containers)
    {
        std::vector<WNR_CONTAINER_INFO> records(4);
        std::uint32_t count = 4;
        ASSERT_EQ(WNR_OK, wnrTokenListContainers(&key, records.data(), &count));
        EXPECT_EQ(0u, count);
        WNR_CONTAINER_INFO first, c;
        ASSERT_EQ(WNR_OK, NewContainer(key, "c0", first));
        for (std::uint32_t i = 1; i < containers; ++i) {
            ASSERT_EQ(WNR_OK, NewContainer(key, "c" + std::to_string(i), c));
            EXPECT_EQ(i, c.index);
        }
        EXPECT_EQ(WNR_ERROR_DISK_FULL, NewContainer(key, "one too many", c));
        EXPECT_EQ(WNR_OK, VerifySo(key, so));
        std::uint8_t tries = 0;
        EXPECT_EQ(WNR_SCARD_W_WRONG_CHV, Verify(key, "000000", &tries));
        EXPECT_EQ(userTries - 1, tries);
        if (!Maker()) {
            // The display key's user PIN keeps its factory mark until its holder changes it.
            EXPECT_EQ(WNR_SW_FACTORY_PIN, Verify(key, user));
            std::uint8_t left = 0;
            ASSERT_EQ(WNR_OK, wnrTokenModifyUserPin(&key, reinterpret_cast<const std::uint8_t*>(user.data()),
                                                    static_cast<std::uint32_t>(user.size()),
                                                    reinterpret_cast<const std::uint8_t*>("97531864"), 8, &left));
            EXPECT_EQ(WNR_OK, Verify(key, "97531864"));
        } else {
            EXPECT_EQ(WNR_OK, Verify(key, user));
        }

        first.keySize1 = 1;
        ASSERT_EQ(WNR_OK, wnrTokenGenRsaKeyPair(&key, &first, 1));
        WNR_RSA_PUBLIC_KEY publicKey;
        ASSERT_EQ(WNR_OK, wnrTokenReadRsaPubKey(&key, &first, &publicKey, 1));
        const Bytes data = B("a DigestInfo stands here");
        Bytes signature(128);
        std::uint32_t length = static_cast<std::uint32_t>(signature.size());
        ASSERT_EQ(WNR_OK, wnrTokenRsaPriEncrypt(&key, &first, data.data(), static_cast<std::uint32_t>(data.size()),
                                                signature.data(), &length, 1, 0));
        ASSERT_EQ(128u, length);
        Bytes recovered(128);
        std::uint32_t recoveredLength = static_cast<std::uint32_t>(recovered.size());
        ASSERT_EQ(0u, RSA_PublicDecrypt(signature.data(), length, recovered.data(), &recoveredLength, &publicKey));
        recovered.resize(recoveredLength);
        EXPECT_EQ(ToHex(data), ToHex(recovered)) << "the signature verifies under the key read back";
    }
};

// ---- The maker family ----------------------------------------------------------------

// A command as the sequence below names it: SELECT and CREATE FILE by file identifier,
// UPDATE BINARY by offset, every other command by its instruction byte.
std::string Signature(const Bytes& apdu)
{
    if (apdu.size() < 4)
        return "?";
    const std::uint8_t ins = apdu[1];
    if ((ins == 0xA4 || ins == 0xE0) && apdu.size() >= 7)
        return ToHex(Bytes{ins}) + ":" + Hex4(apdu[5] << 8 | apdu[6]);
    if (ins == 0xD6)
        return "d6@" + Hex4(apdu[2] << 8 | apdu[3]);
    return ToHex(Bytes{ins});
}

std::vector<std::string> Signatures(const std::vector<Bytes>& apdus)
{
    std::vector<std::string> out;
    for (const Bytes& a : apdus)
        out.push_back(Signature(a));
    return out;
}

// The maker family's personalisation, command by command.
std::vector<std::string> MakerSequence(bool fileSystem)
{
    std::vector<std::string> s = {"a4:3f00"};
    if (fileSystem)
        s.insert(s.end(), {"84", "82", "d8"});
    s.insert(s.end(), {"e0:3f00", "e0:ff02", "d6@0000", "d6@0018", "a4:3f00", "e0:df01", "e0:ff01", "d6@0000",
                       "d6@0012", "a4:df01", "e0:ff02", "d6@0000", "d6@0018", "d6@0030", "d6@0048", "d6@0060",
                       "a4:df01", "e0:fe03", "a4:df01", "e0:ab88", "d6@0000", "a4:df01", "e0:ab99"});
    for (unsigned i = 0; i < 4; ++i)
        for (unsigned offset : {272 * i, 272 * i + 16, 272 * i + 144})
            s.push_back("d6@" + Hex4(offset));
    for (unsigned i = 0; i < 4; ++i)
        for (unsigned fid : {0xFF11 + 0x20 * i, 0xCB01 + 2 * i, 0xFF21 + 0x20 * i, 0xCB02 + 2 * i}) {
            s.push_back("a4:df01");
            s.push_back("e0:" + Hex4(fid));
        }
    s.insert(s.end(), {"a4:df01", "e0:ef01", "d6@0000", "d6@0080", "a4:df01", "e0:ab77", "d6@0000", "a4:3f00",
                       "a4:df01", "44", "a4:3f00", "44"});
    return s;
}

class MakerFormat : public Format {};

TEST_P(MakerFormat, WholeSequenceOnAKeyWithAFileSystemAndOnABlankKey)
{
    struct Case {
        const char* name;
        bool formatted;
        FormatArgs args;
        std::string so, user;  // what the key holds afterwards
        int userTries;
        std::string label;
        std::size_t steps;     // PBM_STEPIT messages
    };
    const Case cases[] = {
        {"file system, caller's PINs", true, {"87654321", 7, "12345678", 5, 2, "Bank key"}, "87654321", "12345678",
         5, "Bank key", 42},
        {"blank, defaults", false, {"", 0, "", 0, 4, "", true}, kDefaultPin, kDefaultPin, 10, "ZE UKey", 41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WNR_DEVICE_INFO key = Insert(c.formatted);
        CProgress progress;
        std::uint8_t failedStep = 0xEE;
        ASSERT_EQ(WNR_OK, Run(key, c.args, &progress, &failedStep));
        EXPECT_EQ(0, failedStep);

        std::vector<Bytes> answers;
        const std::vector<Bytes> sent = Commands(&answers);
        EXPECT_EQ(MakerSequence(c.formatted), Signatures(sent));
        ASSERT_EQ(sent.size(), answers.size());
        EXPECT_EQ(c.formatted ? "9000" : "6a82", ToHex(answers[0])) << "SELECT MF tells a blank key";
        if (c.formatted) {
            // The card's challenge enciphered under the management key.
            const Bytes challenge(answers[1].begin(), answers[1].end() - 2);
            EXPECT_EQ("0082000208" + ToHex(tokentest::TripleDesEcb(kManagementKey, challenge, true)), ToHex(sent[2]));
            EXPECT_EQ("00d8000000", ToHex(sent[3]));
        }
        const std::size_t mf = c.formatted ? 4 : 1;  // CREATE FILE of the MF
        EXPECT_EQ("00e00000103f0000000000010000020000" "00000000", ToHex(sent[mf]));
        EXPECT_EQ("00d6000018" + ToHex(kManagementKey) + "0f0fffff5a000000", ToHex(sent[mf + 2]));
        EXPECT_EQ("00d6001818" + ToHex(kManagementKey) + "ffffffffa5000000", ToHex(sent[mf + 3]));
        EXPECT_EQ("00e0000010df0100000000010101000000" "00000000", ToHex(sent[mf + 5]))
            << "DF01: every byte set, zeros after the access bytes";
        EXPECT_EQ("00d60000128510" "7b31c8a4502e96df0b74a13e2c65f819", ToHex(sent[mf + 7]));
        EXPECT_EQ("00d60012128510" + ToHex(tokentest::kBuiltInLineKey), ToHex(sent[mf + 8]));
        const std::string tries = ToHex(Bytes{std::uint8_t(c.userTries), std::uint8_t(c.userTries)});
        Bytes userField = B(c.user), soField = B(c.so);
        userField.resize(16, 0xFF);
        soField.resize(16, 0xFF);
        const std::string soTries = c.formatted ? "0707" : "0a0a";
        EXPECT_EQ("00d6000018" + ToHex(userField) + tries + "05055a000000", ToHex(sent[mf + 11]));
        EXPECT_EQ("00d6001818" + ToHex(B("7061938452716094")) + "030304055a000000", ToHex(sent[mf + 12]));
        EXPECT_EQ("00d6006018" + ToHex(soField) + soTries + "ffff5a000000", ToHex(sent[mf + 15]));
        EXPECT_EQ("00d6000010f14f0000ab11ff11cb01ab21ff21cb02", ToHex(sent[mf + 23]));
        EXPECT_EQ("00d6033010f44f0000ab71ff71cb07ab81ff81cb08", ToHex(sent[mf + 32]));
        Bytes label = B(c.label);
        label.resize(128, 0x00);
        EXPECT_EQ("00d6000080" + ToHex(label), ToHex(sent[sent.size() - 10]));
        EXPECT_EQ("00440500" "00", ToHex(sent.back()));

        ASSERT_GE(progress.messages.size(), 2u);
        EXPECT_EQ(CProgress::Message(platform::kProgressSetPos, 0), progress.messages.front());
        EXPECT_EQ(CProgress::Message(platform::kProgressSetPos, 100), progress.messages.back());
        EXPECT_EQ(c.steps, progress.Steps());
        EXPECT_EQ(c.steps + 2, progress.messages.size());

        WNR_DEVICE_INFO again = Reconnected();
        EXPECT_EQ(c.label, Label(again));
        CheckServes(again, c.so, c.user, c.userTries, 4);
    }
}

// A failing command ends the procedure with its status and its step number, sends no
// further command and no final progress message.
TEST_P(MakerFormat, FailingStepNumbers)
{
    struct Case {
        const char* command;
        int occurrence;  // of the command in the sequence
        int step;
    };
    const Case cases[] = {
        {"84", 1, 1},      {"82", 1, 2},      {"d8", 1, 3},       {"e0:3f00", 1, 4}, {"d6@0018", 1, 7},
        {"a4:3f00", 2, 8}, {"e0:df01", 1, 9}, {"d6@0060", 1, 19}, {"e0:fe03", 1, 73}, {"e0:ab99", 1, 21},
        {"e0:cb05", 1, 53}, {"e0:ff61", 1, 55}, {"d6@0080", 1, 68}, {"e0:ab77", 1, 78}, {"44", 2, 86},
    };
    const std::vector<std::string> sequence = MakerSequence(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::size_t index = 0;
        for (int seen = 0; index < sequence.size(); ++index)
            if (sequence[index] == c.command && ++seen == c.occurrence)
                break;
        ASSERT_LT(index, sequence.size());
        WNR_DEVICE_INFO key = Insert(true);
        ASSERT_EQ(0u, m_control.Script(m_serial, proto::ScriptKind::StatusWord, static_cast<std::uint32_t>(index + 1),
                                       0x6A84));
        CProgress progress;
        std::uint8_t failedStep = 0;
        EXPECT_EQ(0x6A84u, Run(key, {"", 0, "", 0, 4, "", true}, &progress, &failedStep));
        EXPECT_EQ(c.step, failedStep);
        EXPECT_EQ(index + 1, Commands().size()) << "nothing sent after the failing command";
        ASSERT_FALSE(progress.messages.empty());
        EXPECT_NE(CProgress::Message(platform::kProgressSetPos, 100), progress.messages.back());
    }
}

// A key that refuses the management key keeps its file system: no erase is sent.
TEST_P(MakerFormat, RefusedManagementKeyErasesNothing)
{
    WNR_DEVICE_INFO key = Insert(true);
    ASSERT_EQ(WNR_OK, wnrTokenSelectPkiWorkDF(&key, 1));
    WNR_CONTAINER_INFO c;
    ASSERT_EQ(WNR_OK, NewContainer(key, "kept", c));
    Commands();
    {
        const CSetting wrongKey("ManagementKey", "ZEUK_MANAGEMENT_KEY", Bytes(16, 0x11));
        std::uint8_t failedStep = 0;
        EXPECT_EQ(0x6300u, Run(key, {"", 0, "", 0, 4, "", true}, nullptr, &failedStep));
        EXPECT_EQ(2, failedStep);
    }
    EXPECT_EQ((std::vector<std::string>{"a4:3f00", "84", "82"}), Signatures(Commands()));
    WNR_DEVICE_INFO again = Reconnected();
    WNR_CONTAINER_INFO found;
    EXPECT_EQ(WNR_OK, wnrTokenGetContainerByName(&again, &found, "kept"));
}

// PINs: the caller's whenever they fit their 16-byte fields, none for the default; a PIN
// that does not fit is refused before any command. Tries outside 2 to 15 give 10; a label
// of 128 bytes or more gives the default.
TEST_P(MakerFormat, PinsTriesAndLabel)
{
    struct Case {
        const char* name;
        FormatArgs args;
        WNR_STATUS status;
        std::string userPin;
        int userTries;
        std::string label;
    };
    const Case cases[] = {
        {"16-byte PINs, 15 tries", {std::string(16, '7'), 15, std::string(16, '6'), 15, 4, std::string(127, 'L')},
         WNR_OK, std::string(16, '6'), 15, std::string(127, 'L')},
        {"one-byte user PIN, tries 1", {"12345678", 1, "4", 1, 4, std::string(128, 'L')}, WNR_OK, "4", 10,
         "ZE UKey"},
        {"tries 16", {"12345678", 16, "123456", 16, 4, ""}, WNR_OK, "123456", 10, ""},
        {"user PIN of 17", {"12345678", 5, std::string(17, '1'), 5, 4, "x"}, WNR_SCARD_E_INVALID_PARAMETER, "", 0,
         ""},
        {"SO PIN of 17", {std::string(17, '1'), 5, "123456", 5, 4, "x"}, WNR_SCARD_E_INVALID_PARAMETER, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WNR_DEVICE_INFO key = Insert(false);
        ASSERT_EQ(c.status, Run(key, c.args));
        if (c.status != WNR_OK) {
            EXPECT_TRUE(Commands().empty()) << "refused before any command";
            continue;
        }
        WNR_DEVICE_INFO again = Reconnected();
        std::uint8_t tries = 0;
        EXPECT_EQ(WNR_SCARD_W_WRONG_CHV, Verify(again, "000000", &tries));
        EXPECT_EQ(c.userTries - 1, tries);
        EXPECT_EQ(WNR_OK, Verify(again, c.userPin));
        EXPECT_EQ(c.label, Label(again));
    }
}

// The run log (which shows the 10X path's commands) never holds the PINs, the keys or the
// fixed PIN records a format writes.
TEST_P(MakerFormat, TheRunLogHoldsNoSecret)
{
    tokentest::CLogFolder folder;
    WNR_DEVICE_INFO key = Insert(true);
    ASSERT_EQ(WNR_OK, Run(key, {"71029384", 5, "48392017", 5, 4, "x"}));
    const std::string log = folder.AllFiles();
    if (GetParam().type == WNR_DEVICE_TYPE_MASS_519) {
        EXPECT_NE(std::string::npos, log.find("00 E0 00 00 10 DF 01")) << "the log was on";
    }
    const char* needles[] = {"48392017", "34 38 33 39 32 30 31 37", "3438333932303137", "71029384",
                             "37 31 30 32 39 33 38 34", "3C 8E 51 A0", "94 F0 27 3B", "7B 31 C8 A4",
                             "37 30 36 31 39 33 38 34", "35 30 39 33 36 30 34 32"};
    for (const char* needle : needles)
        EXPECT_EQ(std::string::npos, log.find(needle)) << needle;
}

#ifndef ZEUK_CARD_KEYS_MASS_STORAGE
INSTANTIATE_TEST_SUITE_P(Keys, MakerFormat, ::testing::Values(KeyType{"hid", 20}),
                         [](const auto& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(Keys, MakerFormat, ::testing::Values(KeyType{"mass", 36}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The display family ----------------------------------------------------------------

class DisplayFormat : public Format {};

// The commands by class, instruction and parameters.
std::vector<std::string> Heads(const std::vector<Bytes>& apdus)
{
    std::vector<std::string> out;
    for (const Bytes& a : apdus)
        out.push_back(ToHex(Bytes(a.begin(), a.begin() + (a.size() < 4 ? a.size() : 4))));
    return out;
}

const std::string kInstall =
    "80e60c004410a000000077010303002010000000000210a000000077010303002010010000000210a0000000770103030000"
    "00f10000000201000dc90bff032000000000000000ff00";

// A key that holds the applet: its factory user PIN is replaced on the keypad first, the
// card manager's channel opened, the applet deleted and installed again, and the applet's
// files and PIN objects made; the key serves the container and PIN calls afterwards.
TEST_P(DisplayFormat, ReinstallsTheAppletOverASecureChannel)
{
    WNR_DEVICE_INFO key = Insert(true);
    ASSERT_EQ(0u, m_control.Keypad(m_serial, kDefaultPin));
    ASSERT_EQ(0u, m_control.Keypad(m_serial, "24681357"));
    const std::string label = "A label of twenty by";
    ASSERT_EQ(WNR_OK, Run(key, {"11223344", 5, "13572468", 6, 2, label}));

    const std::vector<Bytes> sent = Commands();
    const std::vector<std::string> expected = {
        "00a40400", "00240001", "00a40400", "00a40400", "00a40400", "80500000", "84820000", "80e40000", "80e60c00",
        "00a40400", "80f0400f", "00a40400", "00e00000", "00e00000", "00460000", "00e00000", "00a4000c", "00e00000",
        "00d60000", "00240104", "00240101", "00e00000", "00a4020c", "00d60000", "00d60010", "00d60090", "00d60110",
        "00d60120", "00d601a0", "00e00000", "00d60000"};
    EXPECT_EQ(expected, Heads(sent));
    ASSERT_EQ(expected.size(), sent.size());
    // Session frames carry an Le (00) with every command.
    EXPECT_EQ("80e40000124f10a000000077010303000000f100000002" "00", ToHex(sent[7]));
    EXPECT_EQ(kInstall + "00", ToHex(sent[8]));
    EXPECT_EQ("00e00000186216820212008302aa1185020400860800ff00ff00ff00ff" "00", ToHex(sent[12]))
        << "AA11: the session pair's public key";
    EXPECT_EQ("0046000008aa11aa1203010001" "00", ToHex(sent[14]));
    EXPECT_EQ("0024010412" "0510" + ToHex(B("11223344")) + "ffffffffffffffff" "00", ToHex(sent[19]));
    Bytes userField = B("13572468");
    userField.resize(64, 0xFF);
    EXPECT_EQ("0024010142" "0640" + ToHex(userField) + "00", ToHex(sent[20]));
    EXPECT_EQ("00e00000186216820201018302ab9985020440860800000000ffffffff" "00", ToHex(sent[21]))
        << "four 272-byte slots";
    EXPECT_EQ("00d6011010f24f0000ab11ab12cb11ab13ab14cb12" "00", ToHex(sent[26]));
    EXPECT_EQ("00d6000010" + ToHex(B(label.substr(0, 16))) + "00", ToHex(sent.back()));

    WNR_DEVICE_INFO again = Reconnected();
    EXPECT_EQ(label.substr(0, 16), Label(again));
    CheckServes(again, "11223344", "13572468", 6, 2);
}

// A key without the applet gets no DELETE; every value is the default.
TEST_P(DisplayFormat, InstallsOnAKeyWithoutTheApplet)
{
    WNR_DEVICE_INFO key = Insert(false);
    ASSERT_EQ(WNR_OK, Run(key, {"", 0, "", 0, 4, "", true}));
    const std::vector<std::string> heads = Heads(Commands());
    ASSERT_GE(heads.size(), 6u);
    EXPECT_EQ((std::vector<std::string>{"00a40400", "00a40400", "80500000", "84820000", "80e60c00"}),
              std::vector<std::string>(heads.begin(), heads.begin() + 5));
    WNR_DEVICE_INFO again = Reconnected();
    EXPECT_EQ("opTiva 370", Label(again));
    CheckServes(again, kDefaultPin, kDefaultPin, 3, 4);
}

// The card manager's keys in the settings: a card cryptogram that does not match stops the
// library before it authenticates; a host cryptogram the card refuses stops it there.
// Either way nothing on the key is changed.
TEST_P(DisplayFormat, SecureChannelFailuresChangeNothing)
{
    struct Case {
        const char* setting;
        const char* variable;
        WNR_STATUS status;
        std::size_t commands;
    };
    const Case cases[] = {
        {"CardManagerEncKey", "ZEUK_CARD_MANAGER_ENC_KEY", WNR_SCARD_W_CARD_NOT_AUTHENTICATED, 3},
        {"CardManagerMacKey", "ZEUK_CARD_MANAGER_MAC_KEY", 0x6300, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        WNR_DEVICE_INFO key = Insert(false);
        {
            const CSetting wrongKey(c.setting, c.variable, Bytes(16, 0x22));
            EXPECT_EQ(c.status, Run(key, {"", 0, "", 0, 4, "", true}));
        }
        const std::vector<std::string> heads = Heads(Commands());
        EXPECT_EQ(c.commands, heads.size());
        EXPECT_EQ("80500000", heads.at(2));
        // Still no applet: a format with the right keys installs it.
        ASSERT_EQ(WNR_OK, Run(key, {"", 0, "", 0, 4, "", true}));
        EXPECT_EQ("80e60c00", Heads(Commands()).at(4));
    }
}

// PINs that fill their fields (16 bytes SO, 64 bytes user) are written as given.
TEST_P(DisplayFormat, PinsFillTheirFields)
{
    WNR_DEVICE_INFO key = Insert(false);
    const std::string so(16, '8'), user(64, '9');
    ASSERT_EQ(WNR_OK, Run(key, {so, 4, user, 15, 1, "x"}));
    WNR_DEVICE_INFO again = Reconnected();
    EXPECT_EQ(WNR_OK, VerifySo(again, so));
    std::uint8_t tries = 0;
    EXPECT_EQ(WNR_SCARD_W_WRONG_CHV, Verify(again, user.substr(0, 63), &tries));
    EXPECT_EQ(14, tries);
    EXPECT_EQ(WNR_SW_FACTORY_PIN, Verify(again, user)) << "the right PIN, still the format's";
}

// Arguments that do not fit are refused before any command: PINs longer than their
// fields (16 bytes SO, 64 bytes user), a label over 128 bytes, more than four containers.
TEST_P(DisplayFormat, RefusesWhatDoesNotFit)
{
    WNR_DEVICE_INFO key = Insert(true);
    const FormatArgs cases[] = {
        {std::string(17, '1'), 5, "123456", 5, 4, "x"},
        {"12345678", 5, std::string(65, '1'), 5, 4, "x"},
        {"12345678", 5, "123456", 5, 4, std::string(129, 'x')},
        {"12345678", 5, "123456", 5, 5, "x"},
    };
    for (const FormatArgs& a : cases)
        EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, Run(key, a));
    EXPECT_TRUE(Commands().empty());
}

INSTANTIATE_TEST_SUITE_P(Keys, DisplayFormat, ::testing::Values(KeyType{"display", 34}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

// Types without a personalisation.
TEST(FormatDispatch, UnknownTypesAndNoRecord)
{
    WNR_DEVICE_INFO record;
    std::memset(&record, 0, sizeof record);
    record.type = WNR_DEVICE_TYPE_MASS_DISPLAY_OTHER;
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER,
              wnrTokenFormatDevice(&record, nullptr, nullptr, 0, 0, nullptr, 0, 0, 4, nullptr, 0, nullptr));
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE,
              wnrTokenFormatDevice(nullptr, nullptr, nullptr, 0, 0, nullptr, 0, 0, 4, nullptr, 0, nullptr));
}

}  // namespace
