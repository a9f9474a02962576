// Signatures through the provider's exports against virtual keys holding a pair that
// Wine's rsaenh generated and exported (imported onto the key with the token library):
// each model's confirmation flow, the confirmation counter, the block on the wire,
// signatures that rsaenh verifies and makes alike byte for byte, and the cached PIN when
// another program of the user (a second process) changes the PIN or caches it too.
#include "csp_device.h"
#include "csp_dialogs.h"
#include "csp_exports.h"
#include "csp_objects.h"
#include "csp_test_support.h"
#include "crypto/rsa.h"
#include "platform/pin_notice.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
using vkey::protocol::Op;
using vkey::protocol::ScriptKind;

const char kFormattedPin[] = "50936042";
// Short enough for the provider's PIN cache (at most 7 characters).
const char kPin[] = "135791";
const char kNewPin[] = "246802";
const char kContainer[] = "sig";
// How the test and another program of the user take turns.
const char kPeerReady[] = "ZEUK_CSP_TEST_PEER_READY";
const char kPeerGo[] = "ZEUK_CSP_TEST_PEER_GO";

std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (BYTE b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// What the dialogs created on the signing thread showed as they opened (the flows'
// modeless notices and the display list live only as long as the key takes).
struct Shown {
    std::wstring caption;
    std::wstring text;               // control 1001
    std::vector<std::wstring> rows;  // list view 1008, column 1
};
std::vector<Shown> g_Shown;
HHOOK g_Hook = nullptr;

std::vector<Shown> ShownAs(const std::wstring& caption)
{
    std::vector<Shown> found;
    for (const Shown& shown : g_Shown)
        if (shown.caption == caption)
            found.push_back(shown);
    return found;
}

std::wstring WindowText(HWND window)
{
    wchar_t text[512] = {};
    InternalGetWindowText(window, text, 512);
    return text;
}

LRESULT CALLBACK RecordDialogs(int code, WPARAM wParam, LPARAM lParam)
{
    const auto* message = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
    if (code == HC_ACTION && message->message == WM_INITDIALOG) {
        Shown shown;
        shown.caption = WindowText(message->hwnd);
        if (HWND text = GetDlgItem(message->hwnd, 1001))
            shown.text = WindowText(text);
        if (HWND list = GetDlgItem(message->hwnd, 1008)) {
            const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
            for (int i = 0; i < count; ++i) {
                wchar_t row[512] = {};
                LVITEMW item = {};
                item.iSubItem = 1;
                item.pszText = row;
                item.cchTextMax = 512;
                SendMessageW(list, LVM_GETITEMTEXTW, i, reinterpret_cast<LPARAM>(&item));
                shown.rows.emplace_back(row);
            }
        }
        g_Shown.push_back(shown);
    }
    return CallNextHookEx(g_Hook, code, wParam, lParam);
}

// rsaenh's pair as the key's import records take it.
struct Pair {
    WNR_RSA_PUBLIC_KEY pub;
    WNR_RSA_PRIVATE_KEY pri;
};

// Little-endian blob bytes into a big-endian field, right-aligned or at its start.
void Put(BYTE* field, std::size_t fieldSize, const BYTE* little, std::size_t length, bool atStart)
{
    BYTE* to = field + (atStart ? 0 : fieldSize - length);
    for (std::size_t i = 0; i < length; ++i)
        to[i] = little[length - 1 - i];
}

Pair FromBlob(const Bytes& blob, bool atStart)
{
    Pair pair = {};
    const BYTE* p = blob.data() + sizeof(BLOBHEADER);
    const auto* rsa = reinterpret_cast<const RSAPUBKEY*>(p);
    const std::size_t k = rsa->bitlen / 8, h = k / 2;
    p += sizeof(RSAPUBKEY);
    pair.pub.bits = pair.pri.bits = rsa->bitlen;
    BYTE exponent[4];
    std::memcpy(exponent, &rsa->pubexp, 4);
    Put(pair.pub.modulus, 256, p, k, atStart);
    Put(pair.pri.modulus, 256, p, k, atStart);
    Put(pair.pub.exponent, 256, exponent, 4, false);
    Put(pair.pri.publicExponent, 256, exponent, 4, false);
    p += k;
    Put(pair.pri.prime1, 128, p, h, atStart);
    Put(pair.pri.prime2, 128, p + h, h, atStart);
    Put(pair.pri.exponent1, 128, p + 2 * h, h, atStart);
    Put(pair.pri.exponent2, 128, p + 3 * h, h, atStart);
    Put(pair.pri.coefficient, 128, p + 4 * h, h, atStart);
    Put(pair.pri.privateExponent, 256, p + 5 * h, k, atStart);
    return pair;
}

// 0 once the context signed a SHA-1 hash of the data with its signature pair, else the
// error.
DWORD SignStatus(HCRYPTPROV prov, const std::string& data)
{
    HCRYPTHASH hash = 0;
    if (!CPCreateHash(prov, CALG_SHA1, 0, 0, &hash))
        return GetLastError();
    CPHashData(prov, hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0);
    BYTE signature[256];
    DWORD length = sizeof signature;
    const BOOL signed_ = CPSignHash(prov, hash, AT_SIGNATURE, nullptr, 0, signature, &length);
    const DWORD status = signed_ ? 0 : GetLastError();
    CPDestroyHash(prov, hash);
    return status;
}

// A context on the container that shows no dialog and signs with the PIN cache: the
// counter asks only for its first signature, which a silent context refuses before the
// key sees it. With a PIN, the application hands that over first (and it is cached).
HCRYPTPROV SilentCachingContext(const char* pin = nullptr)
{
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(CPAcquireContext(&prov, kContainer, CRYPT_SILENT, nullptr)) << std::hex << GetLastError();
    if (pin != nullptr) {
        EXPECT_TRUE(CPSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pin), 0));
    }
    EXPECT_TRUE(CPSetProvParam(prov, 0x4253, nullptr, 0x80000001u));
    EXPECT_EQ(static_cast<DWORD>(NTE_SILENT_CONTEXT), SignStatus(prov, "confirmed"));
    return prov;
}

// Changes the user PIN of the one key inserted through the token library, under the
// device mutex, as other software would; with a notice, as the system's programs do.
WNR_STATUS ChangeUserPin(const char* from, const char* to, bool notice)
{
    return static_cast<WNR_STATUS>(CspWithDevice([&]() -> DWORD {
        WNR_DEVICE_INFO records[WNR_MAX_DEVICES] = {};
        std::uint32_t count = WNR_MAX_DEVICES;
        WNR_STATUS status = wnrTokenListDevices(WNR_MODEL_FILTER, records, &count);
        if (status != WNR_OK || count != 1)
            return status != WNR_OK ? status : WNR_SCARD_E_UNKNOWN_READER;
        WNR_DEVICE_INFO& key = records[0];
        std::uint8_t tries = 0;
        if ((status = wnrTokenConnect(&key, 1)) != WNR_OK || (status = wnrTokenSelectPkiWorkDF(&key, 0)) != WNR_OK ||
            (status = wnrTokenModifyUserPin(&key, reinterpret_cast<const std::uint8_t*>(from),
                                            static_cast<std::uint32_t>(std::strlen(from)),
                                            reinterpret_cast<const std::uint8_t*>(to),
                                            static_cast<std::uint32_t>(std::strlen(to)), &tries)) != WNR_OK ||
            !notice)
            return status;
        char serial[260] = {};
        std::uint32_t length = sizeof serial;
        if ((status = wnrTokenGetSn(&key, serial, &length)) != WNR_OK)
            return status;
        std::uint64_t stamp = platform::kNoPinNotice;
        return platform::LeavePinNotice(serial, length, stamp) ? WNR_OK : WNR_SCARD_E_INVALID_PARAMETER;
    }));
}

class CspSign : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_NO_FATAL_FAILURE(csptest::OpenProvider(s_provider));
        ASSERT_TRUE(CryptAcquireContextA(&s_rsaenh, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
        ASSERT_TRUE(CryptGenKey(s_rsaenh, AT_SIGNATURE, (1024u << 16) | CRYPT_EXPORTABLE, &s_rsaenhKey));
        DWORD length = 0;
        ASSERT_TRUE(CryptExportKey(s_rsaenhKey, 0, PRIVATEKEYBLOB, 0, nullptr, &length));
        s_blob.resize(length);
        ASSERT_TRUE(CryptExportKey(s_rsaenhKey, 0, PRIVATEKEYBLOB, 0, s_blob.data(), &length));
    }
    static void TearDownTestSuite()
    {
        CryptDestroyKey(s_rsaenhKey);
        CryptReleaseContext(s_rsaenh, 0);
        csptest::CloseProvider(s_provider);
    }
    void SetUp() override
    {
        g_Shown.clear();
        g_Hook = SetWindowsHookExW(WH_CALLWNDPROCRET, RecordDialogs, nullptr, GetCurrentThreadId());
    }
    void TearDown() override
    {
        UnhookWindowsHookEx(g_Hook);
        if (m_prov != 0)
            CPReleaseContext(m_prov, 0);
        csptest::RemoveAll();
    }

    // A key of the type with rsaenh's pair as pair 2 (1024 bits) of container "sig",
    // and a context on it.
    void Prepare(std::uint8_t type, bool certificate = false)
    {
        m_serial = csptest::Insert(type);
        HCRYPTPROV prov = 0;
        ASSERT_TRUE(CPAcquireContext(&prov, kContainer, CRYPT_NEWKEYSET, nullptr)) << std::hex << GetLastError();
        CPReleaseContext(prov, 0);

        WNR_DEVICE_INFO key = csptest::ListedKey(m_serial);
        ASSERT_EQ(WNR_OK, wnrTokenConnect(&key, 1));
        ASSERT_EQ(WNR_OK, wnrTokenSelectPkiWorkDF(&key, 0));
        std::uint8_t tries = 0;
        ASSERT_EQ(WNR_OK, wnrTokenModifyUserPin(&key, reinterpret_cast<const std::uint8_t*>(kFormattedPin), 8,
                                                reinterpret_cast<const std::uint8_t*>(kPin), 6, &tries));
        ASSERT_EQ(WNR_OK, wnrTokenVerifyUserPin(&key, reinterpret_cast<const std::uint8_t*>(kPin), 6, &tries));
        ASSERT_EQ(WNR_OK, wnrTokenSelectContainerInfoEF(&key));
        WNR_CONTAINER_INFO containers[4] = {};
        std::uint32_t listed = 4;
        ASSERT_EQ(WNR_OK, wnrTokenListContainers(&key, containers, &listed));
        WNR_CONTAINER_INFO* container = nullptr;
        for (std::uint32_t i = 0; i < listed; ++i)
            if (std::strcmp(containers[i].name, kContainer) == 0)
                container = &containers[i];
        ASSERT_NE(nullptr, container);
        container->keySize2 = 1;
        m_pair = FromBlob(s_blob, type == 34 || type == 33 || type == 1);
        ASSERT_EQ(WNR_OK, wnrTokenWriteRsaKeyPair(&key, container, &m_pair.pub, &m_pair.pri, 2));
        if (certificate) {
            const BYTE der[] = {0x30, 0x03, 0x02, 0x01, 0x01};
            ASSERT_EQ(WNR_OK, wnrTokenWriteCert(&key, container, der, sizeof der, 2));
        }
        wnrTokenResetUserPinVerifyFlag(&key);
        wnrTokenDisconnect(&key);
        // Right-aligned again for the software check of signatures.
        m_pair = FromBlob(s_blob, false);
        ASSERT_TRUE(CPAcquireContext(&m_prov, kContainer, 0, nullptr)) << std::hex << GetLastError();
        csptest::Apdus(m_serial);
    }

    HCRYPTHASH Hash(ALG_ID algId, const std::string& data)
    {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CPCreateHash(m_prov, algId, 0, 0, &hash));
        EXPECT_TRUE(CPHashData(m_prov, hash, reinterpret_cast<const BYTE*>(data.data()),
                               static_cast<DWORD>(data.size()), 0));
        return hash;
    }

    // The signature (little-endian, as CryptoAPI hands it out), or empty with the error.
    Bytes Sign(HCRYPTHASH hash, DWORD flags = 0)
    {
        Bytes signature(256);
        DWORD length = 256;
        m_error = 0;
        if (!CPSignHash(m_prov, hash, AT_SIGNATURE, nullptr, flags, signature.data(), &length)) {
            m_error = GetLastError();
            return {};
        }
        signature.resize(length);
        return signature;
    }

    Bytes SignWith(ALG_ID algId, const std::string& data, std::vector<csptest::Step> steps, DWORD flags = 0)
    {
        csptest::CDialogWatcher watcher(std::move(steps));
        HCRYPTHASH hash = Hash(algId, data);
        Bytes signature = Sign(hash, flags);
        CPDestroyHash(m_prov, hash);
        watcher.Finish();
        EXPECT_TRUE(watcher.AllDone());
        return signature;
    }

    // rsaenh's signature of the same data, and whether rsaenh takes ours.
    static Bytes RsaenhSign(ALG_ID algId, const std::string& data, DWORD flags = 0)
    {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(s_rsaenh, algId, 0, 0, &hash));
        CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0);
        Bytes signature(256);
        DWORD length = 256;
        EXPECT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, flags, signature.data(), &length));
        signature.resize(length);
        CryptDestroyHash(hash);
        return signature;
    }
    static bool RsaenhVerifies(ALG_ID algId, const std::string& data, const Bytes& signature, DWORD flags = 0)
    {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(s_rsaenh, algId, 0, 0, &hash));
        CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0);
        const BOOL ok = CryptVerifySignatureA(hash, signature.data(), static_cast<DWORD>(signature.size()),
                                              s_rsaenhKey, nullptr, flags);
        CryptDestroyHash(hash);
        return ok != FALSE;
    }

    // The message the signature recovers to under the pair's public key.
    Bytes Recover(const Bytes& littleEndian) const
    {
        Bytes big(littleEndian.rbegin(), littleEndian.rend());
        Bytes out(256);
        std::uint32_t length = 256;
        if (RSA_PublicDecrypt(big.data(), static_cast<std::uint32_t>(big.size()), out.data(), &length, &m_pair.pub) !=
            0)
            return {};
        out.resize(length);
        return out;
    }

    // The APDUs of a command (hex of its first bytes, as "004a"), since the last look.
    std::vector<std::string> Commands(const std::string& head)
    {
        std::vector<std::string> found;
        for (const std::string& apdu : csptest::Apdus(m_serial))
            if (apdu.compare(0, head.size(), head) == 0)
                found.push_back(apdu);
        return found;
    }

    // The VERIFYs the key received since the last look, and how many it answered as a
    // wrong PIN (63Cx).
    struct PinTrace {
        int sent = 0;
        int wrong = 0;
    };
    PinTrace Verifies()
    {
        std::vector<vkey::protocol::TraceRecord> records;
        csptest::Control().Trace(m_serial, true, records);
        PinTrace trace;
        bool verify = false;
        for (const auto& r : records) {
            if (r.kind == "apdu") {
                verify = r.clear.size() >= 2 && r.clear[1] == 0x20;
                trace.sent += verify ? 1 : 0;
            } else if (r.kind == "answer" && verify && r.clear.size() >= 2) {
                trace.wrong += (r.clear.end()[-2] == 0x63 && (r.clear.end()[-1] & 0xF0) == 0xC0) ? 1 : 0;
                verify = false;
            }
        }
        return trace;
    }

    static csptest::Step PinStep() { return {L"Verify PIN", kPin}; }

    static HMODULE s_provider;
    static HCRYPTPROV s_rsaenh;
    static HCRYPTKEY s_rsaenhKey;
    static Bytes s_blob;
    std::string m_serial;
    HCRYPTPROV m_prov = 0;
    Pair m_pair = {};
    DWORD m_error = 0;
};

HMODULE CspSign::s_provider = nullptr;
HCRYPTPROV CspSign::s_rsaenh = 0;
HCRYPTKEY CspSign::s_rsaenhKey = 0;
Bytes CspSign::s_blob;

// A key that signs at once: each hash's signature is rsaenh's, byte for byte; the block
// on the wire carries the DigestInfo, or the bare hash with CRYPT_NOHASHOID.
TEST_F(CspSign, AtOnceEqualsRsaenh)
{
    Prepare(20);
    DWORD length = 0;
    HCRYPTHASH hash = Hash(CALG_SHA1, "x");
    ASSERT_TRUE(CPSignHash(m_prov, hash, AT_SIGNATURE, nullptr, 0, nullptr, &length));
    EXPECT_EQ(128u, length);
    BYTE small[127];
    length = sizeof small;
    EXPECT_FALSE(CPSignHash(m_prov, hash, AT_SIGNATURE, nullptr, 0, small, &length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(128u, length);
    BYTE room[256];
    length = sizeof room;
    EXPECT_FALSE(CPSignHash(m_prov, hash, AT_KEYEXCHANGE, nullptr, 0, room, &length));
    EXPECT_EQ(static_cast<DWORD>(NTE_NO_KEY), GetLastError());
    EXPECT_FALSE(CPSignHash(m_prov, hash, 3, nullptr, 0, room, &length));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_TYPE), GetLastError());
    EXPECT_FALSE(CPSignHash(m_prov, hash, AT_SIGNATURE, nullptr, 2, room, &length));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    CPDestroyHash(m_prov, hash);

    // As created, every signature asks for the PIN.
    for (ALG_ID algId : {CALG_SHA1, CALG_MD5, CALG_SHA_256}) {
        const std::string data = "transfer " + std::to_string(algId);
        const Bytes ours = SignWith(algId, data, {PinStep()});
        ASSERT_FALSE(ours.empty()) << std::hex << m_error;
        EXPECT_EQ(Hex(RsaenhSign(algId, data)), Hex(ours)) << algId;
        EXPECT_TRUE(RsaenhVerifies(algId, data, ours));
        EXPECT_EQ(1u, Commands("004a").size());
    }

    // The bare MD5 value: 16 bytes after the block's 00, against 34 with its DigestInfo.
    const std::string data = "bare";
    const Bytes withInfo = SignWith(CALG_MD5, data, {PinStep()});
    const Bytes withInfoSent = Recover(withInfo);
    EXPECT_EQ(34u, withInfoSent.size());
    csptest::Apdus(m_serial);
    const Bytes bare = SignWith(CALG_MD5, data, {PinStep()}, CRYPT_NOHASHOID);
    const Bytes bareSent = Recover(bare);
    ASSERT_EQ(16u, bareSent.size());
    EXPECT_TRUE(std::equal(bareSent.begin(), bareSent.end(), withInfoSent.end() - 16));
    const std::vector<std::string> signs = Commands("004a");
    ASSERT_EQ(1u, signs.size());
    EXPECT_EQ(Hex(bareSent), signs[0].substr(signs[0].size() - 32));
}

TEST_F(CspSign, SilentContextNeedingADialogSendsNothing)
{
    Prepare(20);
    CPReleaseContext(m_prov, 0);
    m_prov = 0;
    ASSERT_TRUE(CPAcquireContext(&m_prov, kContainer, CRYPT_SILENT, nullptr));
    csptest::Apdus(m_serial);
    HCRYPTHASH hash = Hash(CALG_SHA1, "quiet");
    EXPECT_TRUE(Sign(hash).empty());
    EXPECT_EQ(static_cast<DWORD>(NTE_SILENT_CONTEXT), m_error);
    EXPECT_TRUE(csptest::Apdus(m_serial).empty());
}

// The counter on a button key: P2 of the signing command and the PIN dialog per
// signature, as created, after 0x80000001, and after 0x80000003 with N = 3.
TEST_F(CspSign, ConfirmationCounterOnAButtonKey)
{
    Prepare(35);
    auto signOnce = [this](bool asks) {
        std::vector<csptest::Step> steps;
        if (asks) {
            csptest::Control().Script(m_serial, ScriptKind::PressAfterPolls, 2, 0);
            steps = {PinStep(), {L"Confirmation"}};
        }
        const std::string data = "counted";
        const Bytes signature = SignWith(CALG_SHA1, data, steps);
        EXPECT_TRUE(RsaenhVerifies(CALG_SHA1, data, signature)) << std::hex << m_error;
        const std::vector<std::string> signs = Commands("004a");
        EXPECT_EQ(1u, signs.size());
        return signs.empty() ? std::string() : signs[0].substr(6, 2);
    };
    EXPECT_EQ("01", signOnce(true));
    EXPECT_EQ("01", signOnce(true));

    ASSERT_TRUE(CPSetProvParam(m_prov, 0x4253, nullptr, 0x80000001u));
    EXPECT_EQ("01", signOnce(true));
    EXPECT_EQ("00", signOnce(false));
    EXPECT_EQ("00", signOnce(false));

    const DWORD three = 3;
    ASSERT_TRUE(CPSetProvParam(m_prov, 0x4253, reinterpret_cast<const BYTE*>(&three), 0x80000003u));
    EXPECT_EQ("01", signOnce(true));
    EXPECT_EQ("00", signOnce(false));
    EXPECT_EQ("00", signOnce(false));
    EXPECT_EQ("01", signOnce(true));
    EXPECT_EQ("01", signOnce(true));
}

// The button is pressed after N polls: N + 1 finishing commands; Cancel in dialog 108
// ends with 0x8010006E after a cancel command reached the key.
TEST_F(CspSign, ButtonPollsAndCancel)
{
    Prepare(21);
    csptest::Control().Script(m_serial, ScriptKind::PressAfterPolls, 3, 0);
    std::vector<csptest::Seen> seen;
    {
        csptest::CDialogWatcher watcher({PinStep(), {L"Confirmation"}});
        HCRYPTHASH hash = Hash(CALG_SHA_256, "pressed");
        const Bytes signature = Sign(hash);
        CPDestroyHash(m_prov, hash);
        seen = watcher.Finish();
        EXPECT_TRUE(RsaenhVerifies(CALG_SHA_256, "pressed", signature)) << std::hex << m_error;
    }
    EXPECT_EQ(L"Please press bottom button to confirm for your operation!", seen[1].texts[1001]);
    EXPECT_EQ(4u, Commands("0050").size());

    const Bytes cancelled = SignWith(CALG_SHA1, "cancelled", {PinStep(), {L"Confirmation", "", -1, IDCANCEL}});
    EXPECT_TRUE(cancelled.empty());
    EXPECT_EQ(0x8010006Eu, m_error);
    const std::vector<std::string> apdus = csptest::Apdus(m_serial);
    EXPECT_NE(apdus.end(), std::find_if(apdus.begin(), apdus.end(),
                                        [](const std::string& a) { return a.compare(0, 4, "0052") == 0; }));
}

// The display model: the list shows the text's lines while the key shows the text;
// P1 and P2 of the chunk command tell text from XML lines.
TEST_F(CspSign, DisplayModelShowsTheTransaction)
{
    Prepare(39, true);
    struct Case {
        std::string text;
        std::vector<std::wstring> rows;
        std::string p2;
        bool lines;
    };
    const Case cases[] = {
        {"Pay 100.00 EUR\nto ACME Ltd", {L"Pay 100.00 EUR", L"to ACME Ltd"}, "01", false},
        {"<T><D><l>Pay 5.00</l><l>to Bob</l></D></T>", {L"Pay 5.00", L"to Bob"}, "01", true},
    };
    // Transaction texts and PINs reach the run log by their length alone.
    csptest::CreateLogFolder();
    for (const Case& c : cases) {
        g_Shown.clear();
        csptest::Control().Person(Op::Confirm, m_serial);
        const Bytes signature = SignWith(CALG_SHA1, c.text, {PinStep()});
        ASSERT_FALSE(signature.empty()) << std::hex << m_error;
        // The key signs the SHA-1 DigestInfo of the text it showed.
        EXPECT_TRUE(RsaenhVerifies(CALG_SHA1, c.text, signature));
        const std::vector<Shown> lists = ShownAs(L"Confirmation");
        ASSERT_EQ(1u, lists.size());
        EXPECT_EQ(c.rows, lists[0].rows);
        const std::vector<std::string> chunks = Commands("004a");
        ASSERT_EQ(1u, chunks.size());
        const int p1 = std::stoi(chunks[0].substr(4, 2), nullptr, 16);
        EXPECT_EQ(c.lines, (p1 & 0x02) != 0) << chunks[0].substr(0, 8);
        EXPECT_EQ(0, p1 & 0x04);
        EXPECT_EQ(c.p2, chunks[0].substr(6, 2));
    }
    const std::string logs = csptest::ReadLogFolder();
    csptest::RemoveLogFolder();
    EXPECT_NE(std::string::npos, logs.find("IsShowStr success"));
    for (const char* secret : {"ACME", "Bob", kPin, "313335373931", "31 33 35 37 39 31"})
        EXPECT_EQ(std::string::npos, logs.find(secret)) << secret;

    // Cancel and time-out on the key, and a text the key calls too long, each with its
    // message; the status reaches the caller unchanged.
    struct Refusal {
        Op op;
        DWORD status;
        const wchar_t* message;
    };
    const Refusal refusals[] = {{Op::Cancel, 0x69F0, L"Transaction cancel"}, {Op::Timeout, 0x69F5, L"Device timeout"}};
    for (const Refusal& r : refusals) {
        csptest::Control().Person(r.op, m_serial);
        std::vector<csptest::Seen> seen;
        {
            csptest::CDialogWatcher watcher({PinStep(), {L"Tip"}});
            HCRYPTHASH hash = Hash(CALG_SHA1, "Pay 1.00");
            EXPECT_TRUE(Sign(hash).empty());
            CPDestroyHash(m_prov, hash);
            seen = watcher.Finish();
        }
        EXPECT_EQ(r.status, m_error);
        EXPECT_EQ(r.message, seen[1].texts[1001]);
    }
    // The chunk command is the last one of a signature: the key answers it 6701.
    csptest::Control().Person(Op::Confirm, m_serial);
    csptest::Apdus(m_serial);
    SignWith(CALG_SHA1, "Pay 2.00", {PinStep()});
    const std::size_t perSignature = csptest::Apdus(m_serial).size();
    ASSERT_GT(perSignature, 0u);
    csptest::Control().Script(m_serial, ScriptKind::StatusWord, static_cast<std::uint32_t>(perSignature), 0x6701);
    std::vector<csptest::Seen> seen;
    {
        csptest::CDialogWatcher watcher({PinStep(), {L"Tip"}});
        HCRYPTHASH hash = Hash(CALG_SHA1, "Pay 3.00");
        EXPECT_TRUE(Sign(hash).empty());
        CPDestroyHash(m_prov, hash);
        seen = watcher.Finish();
    }
    EXPECT_EQ(0x6701u, m_error);
    EXPECT_EQ(L"Display information on device is too long!", seen[1].texts[1001]);

    // A bare hash that looks like a frame is signed as data, shown nowhere.
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CPCreateHash(m_prov, CALG_MD5, 0, 0, &hash));
    const BYTE frameLike[16] = {0x6F, 0x00, 0x0D, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm'};
    ASSERT_TRUE(CPSetHashParam(m_prov, hash, HP_HASHVAL, frameLike, 0));
    g_Shown.clear();
    Bytes signature;
    {
        // Signed with the cached PIN; the watcher stops with its scope should none come.
        csptest::CDialogWatcher safety({PinStep()});
        signature = Sign(hash, CRYPT_NOHASHOID);
    }
    CPDestroyHash(m_prov, hash);
    EXPECT_EQ(Hex(Bytes(frameLike, frameLike + 16)), Hex(Recover(signature)));
    EXPECT_TRUE(ShownAs(L"Confirmation").empty());
}

// The display family with kept pre-formatted data: the PIN, the notice while the key
// shows the data, the keypad notice while it waits, the signature of the kept bytes;
// a cancel on the key's first answer, Continue in dialog 111, and the data shown again.
TEST_F(CspSign, DisplayFamilyConfirmsKeptData)
{
    Prepare(34);
    const Bytes kept = {0x6F, 0x05, 0x9F, 0x03, 0x02, 0x12, 0x34};
    auto keptHash = [&] {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CPCreateHash(m_prov, CALG_SHA1, 0, 0, &hash));
        EXPECT_TRUE(CPHashData(m_prov, hash, kept.data(), static_cast<DWORD>(kept.size()), 0));
        return hash;
    };
    csptest::Control().Person(Op::Confirm, m_serial);
    Bytes signature;
    {
        csptest::CDialogWatcher watcher({PinStep()});
        HCRYPTHASH hash = keptHash();
        signature = Sign(hash);
        CPDestroyHash(m_prov, hash);
        watcher.Finish();
    }
    ASSERT_FALSE(signature.empty()) << std::hex << m_error;
    EXPECT_EQ(Hex(kept), Hex(Recover(signature)));
    const std::vector<Shown> notices = ShownAs(L"Confirmation");
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ(L"Please confirm transaction on device!", notices[0].text);
    const std::vector<Shown> keypad = ShownAs(L"Input PIN");
    ASSERT_EQ(1u, keypad.size());
    EXPECT_EQ(L"Please input your device PIN on device!", keypad[0].text);
    const std::vector<std::string> apdus = csptest::Apdus(m_serial);
    std::size_t showAt = 0;
    for (std::size_t i = 0; i < apdus.size(); ++i)
        if (apdus[i].compare(0, 4, "d034") == 0)
            showAt = i + 1;
    ASSERT_GT(showAt, 0u);
    EXPECT_EQ("d0340001", apdus[showAt - 1].substr(0, 8));

    // The holder cancels on the key.
    csptest::Control().Person(Op::Cancel, m_serial);
    {
        csptest::CDialogWatcher watcher({PinStep()});
        HCRYPTHASH hash = keptHash();
        EXPECT_TRUE(Sign(hash).empty());
        CPDestroyHash(m_prov, hash);
        watcher.Finish();
    }
    EXPECT_EQ(0x8010006Eu, m_error);

    // The key refuses to show the data at first; Continue shows it again.
    csptest::Apdus(m_serial);
    csptest::Control().Script(m_serial, ScriptKind::StatusWord, static_cast<std::uint32_t>(showAt), 0x69F0);
    csptest::Control().Person(Op::Confirm, m_serial);
    {
        csptest::CDialogWatcher watcher({PinStep(), {L"Tip", "", -1, IDOK}});
        HCRYPTHASH hash = keptHash();
        signature = Sign(hash);
        CPDestroyHash(m_prov, hash);
        const auto& seen = watcher.Finish();
        EXPECT_TRUE(watcher.AllDone());
        EXPECT_EQ(L"Do you really want to cancel the transaction?", seen[1].texts.at(1001));
        EXPECT_EQ(L"Continue", seen[1].texts.at(IDOK));
    }
    ASSERT_FALSE(signature.empty()) << std::hex << m_error;
    EXPECT_EQ(Hex(kept), Hex(Recover(signature)));
    EXPECT_EQ(2u, Commands("d034").size());
}

// The unix path of a file in the test program's folder (the prefix maps / as Z:).
std::string UnixPath(const std::string& name)
{
    std::string path = csptest::ProgramFolder() + name;
    if (path.size() > 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':')
        path = path.substr(2);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

void WriteProgramFile(const std::string& name, const Bytes& bytes)
{
    HANDLE file = CreateFileA((csptest::ProgramFolder() + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

std::string ReadText(const std::string& name)
{
    std::string text;
    HANDLE file = CreateFileA((csptest::ProgramFolder() + name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return text;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0)
        text.append(buffer, read);
    CloseHandle(file);
    return text;
}

// crypt32 as a peer: a certificate of the key's pair in the user's My store, whose
// key-provider property names the provider, signs a message through it; crypt32 and,
// natively, OpenSSL accept the signature.
TEST_F(CspSign, Crypt32SignsThroughARegisteredCertificate)
{
    Prepare(20);
    const std::wstring subject = L"CN=ZEUK peer test";
    BYTE name[256];
    DWORD nameLength = sizeof name;
    ASSERT_TRUE(CertStrToNameW(X509_ASN_ENCODING, subject.c_str(), CERT_X500_NAME_STR, nullptr, name, &nameLength,
                               nullptr));
    CERT_NAME_BLOB nameBlob = {nameLength, name};
    PCCERT_CONTEXT made = CertCreateSelfSignCertificate(s_rsaenh, &nameBlob, 0, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr);
    ASSERT_NE(nullptr, made) << std::hex << GetLastError();
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, store);
    PCCERT_CONTEXT cert = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(store, made, CERT_STORE_ADD_REPLACE_EXISTING, &cert));
    CertFreeCertificateContext(made);
    std::wstring container(kContainer, kContainer + std::strlen(kContainer));
    std::wstring provider(csptest::kProviderName, csptest::kProviderName + std::strlen(csptest::kProviderName));
    CRYPT_KEY_PROV_INFO info = {};
    info.pwszContainerName = &container[0];
    info.pwszProvName = &provider[0];
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));

    const std::string message = "Transfer 250.00 EUR to account 12-3456";
    const BYTE* content[] = {reinterpret_cast<const BYTE*>(message.data())};
    DWORD contentLength[] = {static_cast<DWORD>(message.size())};
    CRYPT_SIGN_MESSAGE_PARA para = {};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.pSigningCert = cert;
    para.HashAlgorithm.pszObjId = const_cast<char*>(szOID_OIWSEC_sha1);
    para.cMsgCert = 1;
    para.rgpMsgCert = &cert;
    Bytes signedMessage;
    {
        // crypt32 signs for its size query too: every signature asks for the PIN.
        csptest::CDialogWatcher watcher({PinStep(), PinStep()});
        DWORD length = 0;
        ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, content, contentLength, nullptr, &length));
        signedMessage.resize(length);
        ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, content, contentLength, signedMessage.data(), &length))
            << std::hex << GetLastError();
        signedMessage.resize(length);
        watcher.Finish();
        EXPECT_TRUE(watcher.AllDone());
    }

    CRYPT_VERIFY_MESSAGE_PARA verify = {};
    verify.cbSize = sizeof verify;
    verify.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    Bytes decoded(message.size() + 16);
    DWORD decodedLength = static_cast<DWORD>(decoded.size());
    PCCERT_CONTEXT signer = nullptr;
    ASSERT_TRUE(CryptVerifyMessageSignature(&verify, 0, signedMessage.data(), static_cast<DWORD>(signedMessage.size()),
                                            decoded.data(), &decodedLength, &signer))
        << std::hex << GetLastError();
    EXPECT_EQ(message, std::string(decoded.begin(), decoded.begin() + decodedLength));
    ASSERT_NE(nullptr, signer);
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, signer->pCertInfo, cert->pCertInfo));
    CertFreeCertificateContext(signer);

    // OpenSSL, run natively; Wine gives no exit code for a Unix program, so it leaves
    // its verdict in a file.
    WriteProgramFile("peer_message.p7", signedMessage);
    DeleteFileA((csptest::ProgramFolder() + "peer_verdict.txt").c_str());
    const std::string command = "Z:\\bin\\sh -c \"openssl cms -verify -noverify -binary -inform DER -in '" +
                                UnixPath("peer_message.p7") + "' -out '" + UnixPath("peer_content.txt") +
                                "' 2>/dev/null; echo $? > '" + UnixPath("peer_verdict.txt") + "'\"";
    csptest::Run(command, 0);
    std::string verdict;
    for (int i = 0; i < 200 && verdict.empty(); ++i) {
        Sleep(50);
        verdict = ReadText("peer_verdict.txt");
    }
    EXPECT_EQ("0\n", verdict);
    EXPECT_EQ(message, ReadText("peer_content.txt"));

    CertDeleteCertificateFromStore(cert);
    CertCloseStore(store, 0);
}

// Two containers come back in the order of the key's records.
TEST_F(CspSign, ContainersInKeyOrder)
{
    Prepare(20);
    HCRYPTPROV second = 0;
    ASSERT_TRUE(CPAcquireContext(&second, "zweite", CRYPT_NEWKEYSET, nullptr));
    CPReleaseContext(second, 0);
    std::vector<std::string> names;
    char name[200];
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        DWORD length = 0;
        if (!CPGetProvParam(m_prov, PP_ENUMCONTAINERS, nullptr, &length, flags))
            break;
        length = sizeof name;
        ASSERT_TRUE(CPGetProvParam(m_prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length, flags));
        EXPECT_EQ(std::strlen(name) + 1, length);
        names.emplace_back(name);
        flags = CRYPT_NEXT;
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    EXPECT_EQ((std::vector<std::string>{kContainer, "zweite"}), names);
}

// Another program of the user changes the PIN (and leaves its notice) between two
// signatures: the cached PIN is never sent again. A silent context answers
// NTE_SILENT_CONTEXT with no VERIFY reaching the key, a context that may ask shows the PIN
// dialog, and the PIN typed there is cached for both.
TEST_F(CspSign, PinChangedByAnotherProgramIsNeverSent)
{
    Prepare(20);
    ASSERT_TRUE(CPSetProvParam(m_prov, 0x4253, nullptr, 0x80000001u));
    ASSERT_FALSE(SignWith(CALG_SHA1, "asks", {PinStep()}).empty()) << std::hex << m_error;
    const HCRYPTPROV quiet = SilentCachingContext();
    Verifies();
    EXPECT_EQ(0u, SignStatus(quiet, "from the cache"));
    EXPECT_EQ(1, Verifies().sent);

    ASSERT_EQ(0u, csptest::RunSecondProcess("CspPinPeer.ChangesThePin", "change"));
    Verifies();
    EXPECT_EQ(static_cast<DWORD>(NTE_SILENT_CONTEXT), SignStatus(quiet, "after the change"));
    EXPECT_EQ(0, Verifies().sent) << "the stale PIN reached the key";

    const Bytes asked = SignWith(CALG_SHA1, "asks again", {{L"Verify PIN", kNewPin}});
    EXPECT_TRUE(RsaenhVerifies(CALG_SHA1, "asks again", asked)) << std::hex << m_error;
    EXPECT_EQ(0u, SignStatus(quiet, "from the cache again"));
    const PinTrace trace = Verifies();
    EXPECT_EQ(2, trace.sent);
    EXPECT_EQ(0, trace.wrong);
    CPReleaseContext(quiet, 0);
}

// Software outside the system changes the PIN and leaves no notice; two programs had it
// cached. The first to send it spends one try and leaves a notice; the other never sends
// it: one try in all.
TEST_F(CspSign, RefusedCachedPinCostsOneTryInAll)
{
    Prepare(20);
    const HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, kPeerReady);
    const HANDLE go = CreateEventA(nullptr, TRUE, FALSE, kPeerGo);
    const HCRYPTPROV quiet = SilentCachingContext(kPin);
    EXPECT_EQ(0u, SignStatus(quiet, "cached here"));
    const HANDLE peer = csptest::StartSecondProcess("CspPinPeer.SignsWithItsCachedPin", "cached");
    ASSERT_NE(nullptr, peer);
    const HANDLE turns[] = {ready, peer};
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForMultipleObjects(2, turns, FALSE, 60000))
        << "the other program has its PIN cached";

    EXPECT_EQ(WNR_OK, ChangeUserPin(kPin, kNewPin, false));
    Verifies();
    EXPECT_EQ(static_cast<DWORD>(NTE_SILENT_CONTEXT), SignStatus(quiet, "refused here"));
    SetEvent(go);
    DWORD code = ~0ul;
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(peer, 60000));
    GetExitCodeProcess(peer, &code);
    EXPECT_EQ(0u, code) << "the other program's signature";
    const PinTrace trace = Verifies();
    EXPECT_EQ(1, trace.sent);
    EXPECT_EQ(1, trace.wrong);
    CloseHandle(peer);
    CloseHandle(go);
    CloseHandle(ready);
    CPReleaseContext(quiet, 0);
}

// The other program of the tests above, run as a second process with the provider of its
// own; each skips in the main run.
class CspPinPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (csptest::SecondProcessRole() == nullptr)
            GTEST_SKIP() << "run as another program by the tests of CspSign";
        ASSERT_NO_FATAL_FAILURE(csptest::OpenProvider(m_provider));
    }
    void TearDown() override
    {
        if (m_provider != nullptr)
            csptest::CloseProvider(m_provider);
    }
    HMODULE m_provider = nullptr;
};

TEST_F(CspPinPeer, ChangesThePin) { EXPECT_EQ(WNR_OK, ChangeUserPin(kPin, kNewPin, true)); }

TEST_F(CspPinPeer, SignsWithItsCachedPin)
{
    const HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, kPeerReady);
    const HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, kPeerGo);
    ASSERT_NE(nullptr, ready);
    ASSERT_NE(nullptr, go);
    const HCRYPTPROV prov = SilentCachingContext(kPin);
    EXPECT_EQ(0u, SignStatus(prov, "cached there"));
    SetEvent(ready);
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(go, 60000));
    EXPECT_EQ(static_cast<DWORD>(NTE_SILENT_CONTEXT), SignStatus(prov, "after the refusal"));
    CPReleaseContext(prov, 0);
    CloseHandle(go);
    CloseHandle(ready);
}

}  // namespace
