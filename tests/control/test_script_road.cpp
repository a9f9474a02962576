// A bank page's whole road through the control, as a script run by Wine's cscript drives
// it: count, open, wrong and right PIN with tries and texts, serial, certificate fields and
// data, signatures, random bytes, PIN change and back, the SO's unblock of a blocked PIN,
// cache clear and close. The output is compared line by line; each signature is checked
// against the certificate's key here and left, with the certificate, for OpenSSL
// (verify_signatures.sh, run after this program).
#include "control_dialog_driver.h"
#include "control_key_support.h"
#include "control_test_keys.h"
#include "control_test_support.h"

#include "control/base64.h"
#include "csp_registration.h"

#include "common/interleaving_trace.h"
#include "common/test_data.h"

#include <gtest/gtest.h>

#include <wincrypt.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kScript[] = R"(var c = new ActiveXObject("KDMUSER.ZEUKCtrl");
function codes(s) { var r = []; for (var i = 0; i < s.length; i++) r.push(s.charCodeAt(i)); return r.join(" "); }
function out(s) { WScript.Echo(s); }
var pin = "50936042";
out("count " + c.GetTokenCount());
out("open " + c.OpenToken());
out("wrong " + c.LoginToken("000000") + " " + c.GetTryTimes() + " " + codes(c.GetLastErrorString()));
out("login " + c.LoginToken(pin) + " " + c.GetTryTimes());
out("serial " + c.GetSerialNum());
var types = [1, 2, 3, 4, 5, 6, 9];
for (var i = 0; i < types.length; i++) out("info " + types[i] + " " + codes(c.GetCertInfo(types[i])));
out("cert " + c.GetCertData());
var x117 = ""; for (var i = 0; i < 117; i++) x117 += "x";
out("sign abc " + c.GetSign("abc"));
out("sign x117 " + c.GetSign(x117));
out("sign x118 [" + c.GetSign(x117 + "x") + "] " + c.GetTryTimes());
var r = c.GetRandom();
out("random " + r.length + " " + r.charAt(11));
out("modify " + c.ModifyUserPIN(pin, "12345678") + " " + c.ModifyUserPIN("12345678", pin));
for (var i = 0; i < 10; i++) c.LoginToken("000000");
out("blocked " + c.LoginToken(pin) + " " + c.GetTryTimes() + " " + codes(c.GetLastErrorString()));
out("unlock " + c.UnlockUserPIN("000000") + " " + c.GetTryTimes());
out("unlock " + c.UnlockUserPIN(pin) + " " + c.LoginToken(pin));
out("clear " + c.ClearCachePIN());
out("close " + c.CloseToken() + " " + c.CloseToken());
)";

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string Codes(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        out += (out.empty() ? "" : " ") + std::to_string(static_cast<unsigned>(c));
    return out;
}

std::string Base64(const std::uint8_t* bytes, std::size_t length)
{
    std::string text(Base64Length(static_cast<std::uint32_t>(length)) + 1, '\0');
    text.resize(Base64Encode(&text[0], bytes, static_cast<std::uint32_t>(length)));
    return text;
}

void WriteFile(const std::wstring& name, const std::string& bytes)
{
    const std::wstring path = ProgramFolder() + name;
    std::ofstream(std::string(path.begin(), path.end()), std::ios::binary) << bytes;
}

class ControlScriptRoad : public ::testing::Test {
protected:
    void TearDown() override { controltest::RemoveKeys(); }
};

TEST_F(ControlScriptRoad, WholeRoadOfAType20Key)
{
    const std::string serial =
        controltest::InsertKey(20, controltest::kWideCert, sizeof controltest::kWideCert);
    const std::wstring script = ProgramFolder() + L"control_road.js";
    WriteFile(L"control_road.js", kScript);
    std::string output;
    EXPECT_EQ(0, RunProgram(L"cscript.exe //nologo \"" + script + L"\"", &output)) << output;
    DeleteFileW(script.c_str());
    const std::vector<std::string> lines = Lines(output);

    const std::string wrongText = Codes(L"\u8f93\u5165\u7684\u5bc6\u7801\u9519\u8bef\u3002\u8fd8\u5269" L"9"
                                        L"\u6b21\u91cd\u8bd5\u673a\u4f1a\u3002");
    const std::string certBase64 = Base64(controltest::kWideCert, sizeof controltest::kWideCert);
    const std::vector<std::uint8_t> modulus = testdata::FromHex(controltest::kModulus);
    const std::string modulusBase64 = Base64(modulus.data(), modulus.size());
    const std::vector<std::string> expected = {
        "count 1",
        "open 0",
        "wrong 67072 9 " + wrongText,
        "login 0 0",
        "serial " + serial,
        "info 1 " + Codes(L"CN=\u5f20\u4e092.5.4.5=ID42,O=\u6d4b\u8bd5\u94f6\u884c,C=CN"),
        "info 2 " + Codes(L"5a"),
        "info 3 " + Codes(L"2051/02/03 04:05:06 GMT"),
        "info 4 " + Codes(L"2026/06/07 08:09:10 GMT\n"),
        "info 5 " + Codes(std::wstring(modulusBase64.begin(), modulusBase64.end())),
        "info 6 " + Codes(L"3"),
        "info 9 ",
        "cert " + certBase64,
        "",   // the signature of "abc", checked below
        "",   // of 117 x
        "sign x118 [] " + std::to_string(0x11800),
        "random 12 =",
        "modify 0 0",
        "blocked -1 -1 " + Codes(L"\u7528\u6237\u5bc6\u7801\u88ab\u9501\u5b9a"),
        "unlock 69888 9",
        "unlock 0 0",
        "clear 0",
        "close 0 768",
    };
    ASSERT_EQ(expected.size(), lines.size()) << output;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!expected[i].empty()) {
            EXPECT_EQ(expected[i], lines[i]) << i;
        }
    }

    // Both signatures verify here, and go to OpenSSL with the certificate.
    const struct {
        const char* head;
        std::string data;
    } signed_[] = {{"sign abc ", "abc"}, {"sign x117 ", std::string(117, 'x')}};
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t at = 0; at < certBase64.size(); at += 64)
        pem += certBase64.substr(at, 64) + "\n";
    WriteFile(L"control_road_cert.pem", pem + "-----END CERTIFICATE-----\n");
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string& line = lines[13 + i];
        ASSERT_EQ(0u, line.find(signed_[i].head)) << line;
        const std::string text = line.substr(std::strlen(signed_[i].head));
        const std::vector<std::uint8_t> signature = controltest::FromBase64(std::wstring(text.begin(), text.end()));
        const std::vector<std::uint8_t> data = controltest::Recover(signature);
        EXPECT_EQ(signed_[i].data, std::string(data.begin(), data.end()));
        const std::wstring n = std::to_wstring(i + 1);
        WriteFile(L"control_road_sig" + n + L".bin", std::string(signature.begin(), signature.end()));
        WriteFile(L"control_road_sig" + n + L".txt", signed_[i].data);
    }
}

// Two pages at once, each in a process of its own, on one key: one logs in with the right
// PIN over and over, the other opens the key (which selects its directories again) and reads
// the serial number, the certificate and random bytes. Each login must find the key in its
// work directory whatever the other page sent.
const char kLoginLoop[] = R"(var c = new ActiveXObject("KDMUSER.ZEUKCtrl");
var failed = c.OpenToken();
for (var i = 0; i < 25 && failed == 0; i++) failed = c.LoginToken("50936042");
WScript.Echo("login " + failed + " " + c.GetTryTimes());
WScript.Quit(failed == 0 ? 0 : 1);
)";
const char kReadLoop[] = R"(var c = new ActiveXObject("KDMUSER.ZEUKCtrl");
var failed = c.OpenToken();
for (var i = 0; i < 25 && failed == 0; i++)
  if (c.OpenToken() != 0 || !c.GetSerialNum() || !c.GetCertData() || !c.GetRandom()) failed = i + 1;
WScript.Echo("read " + failed);
WScript.Quit(failed == 0 ? 0 : 1);
)";

class ControlTwoPages : public ControlScriptRoad, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(ControlTwoPages, NeverMakeACorrectPinLookWrong)
{
    controltest::InsertKey(GetParam(), controltest::kWideCert, sizeof controltest::kWideCert);
    WriteFile(L"control_login.js", kLoginLoop);
    WriteFile(L"control_read.js", kReadLoop);
    std::string loginOutput, readOutput;
    int loginExit = -1, readExit = -1;
    std::thread login([&] {
        loginExit = RunProgram(L"cscript.exe //nologo \"" + ProgramFolder() + L"control_login.js\"", &loginOutput);
    });
    readExit = RunProgram(L"cscript.exe //nologo \"" + ProgramFolder() + L"control_read.js\"", &readOutput);
    login.join();
    DeleteFileW((ProgramFolder() + L"control_login.js").c_str());
    DeleteFileW((ProgramFolder() + L"control_read.js").c_str());
    EXPECT_EQ(0, loginExit) << loginOutput;
    EXPECT_EQ(0, readExit) << readOutput;
}

// A HID key, and a mass-storage key reached through the device service.
INSTANTIATE_TEST_SUITE_P(Keys, ControlTwoPages, ::testing::Values(std::uint8_t{20}, std::uint8_t{36}));

// Two programs of the system at once on one key, each in its own process: this program
// uses the key through the CryptoAPI provider over and over (a context on the key's
// container, the PIN handed over and verified, the certificate read), while a page logs
// in with the same PIN and reads the serial number through the control. Neither
// program's commands may land inside the other's sequence: a VERIFY answered in the
// wrong directory would report the correct PIN as wrong and spend a try, and interleaved
// reports would garble a command.
const char kControlLoop[] = R"(var c = new ActiveXObject("KDMUSER.ZEUKCtrl");
var failed = c.OpenToken();
for (var i = 0; i < 25 && failed == 0; i++)
  if ((failed = c.LoginToken("50936042")) == 0 && !c.GetSerialNum()) failed = -1;
WScript.Echo("control " + failed + " " + c.GetTryTimes());
WScript.Quit(failed == 0 ? 0 : 1);
)";

// One round of an application: empty, or the call that failed and its error.
std::string ProviderRound()
{
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextA(&provider, "bank", csptest::kProviderName, PROV_RSA_FULL, CRYPT_SILENT))
        return "acquire " + std::to_string(GetLastError());
    std::string failed;
    HCRYPTKEY key = 0;
    BYTE certificate[sizeof controltest::kWideCert];
    DWORD length = sizeof certificate;
    if (!CryptSetProvParam(provider, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(controltest::kFactoryPin), 0))
        failed = "PIN";
    else if (!CryptGetUserKey(provider, AT_KEYEXCHANGE, &key))
        failed = "key";
    else if (!CryptGetKeyParam(key, KP_CERTIFICATE, certificate, &length, 0))
        failed = "certificate";
    else if (length != sizeof certificate || std::memcmp(certificate, controltest::kWideCert, length) != 0)
        failed = "certificate's bytes";
    if (!failed.empty())
        failed += " " + std::to_string(GetLastError());
    if (key != 0)
        CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
    return failed;
}

class ControlBesideProvider : public ControlScriptRoad, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(ControlBesideProvider, NeverMakeACorrectPinLookWrongOrGarbleACommand)
{
    const std::wstring folder = ProgramFolder();
    ASSERT_TRUE(csptest::RegisterProvider(csptest::kProviderName,
                                          std::string(folder.begin(), folder.end()) + "Kerno_ZEUK_csp64.dll"));
    const std::string serial =
        controltest::InsertKey(GetParam(), controltest::kWideCert, sizeof controltest::kWideCert);
    WriteFile(L"control_beside_provider.js", kControlLoop);
    std::string pageOutput;
    int pageExit = -1;
    std::atomic<bool> pageDone{false};
    std::thread page([&] {
        pageExit = RunProgram(L"cscript.exe //nologo \"" + folder + L"control_beside_provider.js\"", &pageOutput);
        pageDone = true;
    });
    int rounds = 0;
    std::string failed;
    while (!pageDone && failed.empty()) {
        failed = ProviderRound();
        rounds += failed.empty() ? 1 : 0;
    }
    page.join();
    DeleteFileW((folder + L"control_beside_provider.js").c_str());
    EXPECT_EQ("", failed) << "after " << rounds << " rounds";
    EXPECT_EQ(0, pageExit) << pageOutput;
    EXPECT_GT(rounds, 1) << "the provider's rounds went on while the page ran";

    // No spent try, no blocked PIN and no garbled command (a wrong length, class or
    // instruction) in anything the key answered.
    std::vector<vkey::protocol::TraceRecord> records;
    ASSERT_EQ(0u, controltest::Vkey().Trace(serial, true, records));
    const testtrace::Interleaving seen = testtrace::ReadInterleaving(records);
    EXPECT_TRUE(seen.faults.empty()) << ::testing::PrintToString(seen.faults);
    EXPECT_GE(seen.verifies, 25u + rounds) << "both programs' PIN checks reached the key";
    // The key's counter is whole: one wrong PIN leaves nine tries of ten, and the PIN
    // still opens the key.
    CComApartment apartment;
    controltest::CPage check;
    EXPECT_EQ(0, check.Call(L"OpenToken").number);
    EXPECT_EQ(0x10600, check.Call(L"LoginToken", L"000000").number);
    EXPECT_EQ(9, check.Call(L"GetTryTimes").number);
    EXPECT_EQ(0, check.Call(L"LoginToken", L"50936042").number);
}

// A HID key, and a mass-storage key reached through the device service.
INSTANTIATE_TEST_SUITE_P(Keys, ControlBesideProvider, ::testing::Values(std::uint8_t{20}, std::uint8_t{36}));

// A page that opens a mass-storage key through the device service, reads its serial
// number, closes it or not, and ends; its control releases its context as it goes. The
// output line: "page <open> <serial>", then " <close>" when it closes.
std::string EndingPage(bool closes)
{
    return std::string(R"(var c = new ActiveXObject("KDMUSER.ZEUKCtrl");
var line = "page " + c.OpenToken() + " " + c.GetSerialNum();
)") + (closes ? "line += \" \" + c.CloseToken();\n" : "") + "WScript.Echo(line);\n";
}

// Runs the page in a cscript process of its own until it has ended; its output line.
std::string RunEndingPage(bool closes)
{
    const std::wstring script = ProgramFolder() + L"control_ending_page.js";
    WriteFile(L"control_ending_page.js", EndingPage(closes));
    std::string output;
    EXPECT_EQ(0, RunProgram(L"cscript.exe //nologo \"" + script + L"\"", &output)) << output;
    DeleteFileW(script.c_str());
    const std::vector<std::string> lines = Lines(output);
    return lines.empty() ? output : lines.back();
}

// The edit of the provider's PIN dialog.
constexpr int kProviderPinEdit = 1002;

// A CryptoAPI application keeps its context on the key while a page opens, reads and
// closes the same key and ends: the application then signs, after the PIN dialog.
TEST_F(ControlScriptRoad, AnApplicationSignsAfterAPageOnItsKeyEnded)
{
    const std::wstring folder = ProgramFolder();
    ASSERT_TRUE(csptest::RegisterProvider(csptest::kProviderName,
                                          std::string(folder.begin(), folder.end()) + "Kerno_ZEUK_csp64.dll"));
    const std::string serial = controltest::InsertKey(36, controltest::kWideCert, sizeof controltest::kWideCert);
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CryptAcquireContextA(&provider, "bank", csptest::kProviderName, PROV_RSA_FULL, 0)) << GetLastError();

    EXPECT_EQ("page 0 " + serial + " 0", RunEndingPage(true));

    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0));
    BYTE digest[20];
    DWORD digestLength = sizeof digest;
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, digest, &digestLength, 0));
    std::vector<std::uint8_t> signature(256);
    DWORD length = static_cast<DWORD>(signature.size());
    DWORD error = 0;
    const BOOL signedOk = RunDriven(
        [&] {
            const BOOL ok = CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, signature.data(), &length);
            error = ok ? 0 : GetLastError();
            return ok;
        },
        [](DWORD thread) {
            const HWND dialog = WaitForDialog(thread, kProviderPinEdit);
            if (dialog == nullptr)
                return;
            SetDlgItemTextA(dialog, kProviderPinEdit, controltest::kFactoryPin);
            PostMessageW(dialog, WM_COMMAND, IDOK, 0);
        });
    CryptDestroyHash(hash);
    CryptReleaseContext(provider, 0);
    ASSERT_TRUE(signedOk) << std::hex << error;
    // CryptoAPI hands the signature out little-endian; it recovers to the digest's record.
    signature.resize(length);
    const std::vector<std::uint8_t> recovered = controltest::Recover({signature.rbegin(), signature.rend()});
    ASSERT_GE(recovered.size(), sizeof digest);
    EXPECT_EQ(0, std::memcmp(recovered.data() + recovered.size() - sizeof digest, digest, sizeof digest));
}

// A page keeps its key open while a second page on the same key ends, after closing the
// key or without: the first page still reads, logs in and signs.
class ControlPageBesideEndingPage : public ControlScriptRoad, public ::testing::WithParamInterface<bool> {};

TEST_P(ControlPageBesideEndingPage, KeepsItsKey)
{
    const std::string serial = controltest::InsertKey(36, controltest::kWideCert, sizeof controltest::kWideCert);
    CComApartment apartment;
    controltest::CPage page;
    ASSERT_EQ(0, page.Call(L"OpenToken").number);

    EXPECT_EQ("page 0 " + serial + (GetParam() ? " 0" : ""), RunEndingPage(GetParam()));

    const std::wstring number = page.Call(L"GetSerialNum").text;
    EXPECT_EQ(serial, std::string(number.begin(), number.end())) << std::hex << page.LastError();
    EXPECT_EQ(0, page.Call(L"LoginToken", L"50936042").number);
    const std::wstring signature = page.Call(L"GetSign", L"abc").text;
    const std::vector<std::uint8_t> recovered = controltest::Recover(controltest::FromBase64(signature));
    EXPECT_EQ("abc", std::string(recovered.begin(), recovered.end())) << std::hex << page.LastError();
}

INSTANTIATE_TEST_SUITE_P(Pages, ControlPageBesideEndingPage, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Closing" : "NotClosing";
                         });

}  // namespace
