// The methods of IOTVKeyCtrl that give the page data of the key: the signature of its
// text, the certificate and random bytes, each in Base64.
//
// The text is signed as the page gives it (in the ANSI code page, not hashed): the token
// library puts it into a PKCS#1 v1.5 type-1 block for the maker's keys, and the display
// keys pad it themselves. It must leave room for that padding: 117 bytes at most.
#include "control/otvkey_ctrl.h"

#include "control/ansi_text.h"
#include "control/base64.h"
#include "control/ctrl_log.h"
#include "control/error_table.h"
#include "control/sign_context.h"

#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kTextBuffer = 512;
constexpr std::uint32_t kMaxSignedText = 117;
constexpr std::uint32_t kSignatureRoom = 256;
constexpr std::uint32_t kRandomBytes = 8;

std::wstring Base64Text(const std::uint8_t* bytes, std::uint32_t length)
{
    std::string text(Base64Length(length) + 1, '\0');
    const std::uint32_t written = Base64Encode(&text[0], bytes, length);
    return std::wstring(text.begin(), text.begin() + written);
}

}  // namespace

std::int32_t COTVKeyCtrl::GetSignBody(BSTR input, std::wstring& result)
{
    if (!IsKeyOpen())
        return kCtrlNotOpen;
    if (input == nullptr)
        return kCtrlBadInput;
    CAnsiSecret<kTextBuffer> text;
    switch (text.Assign(input, SysStringLen(input))) {
    case AnsiStatus::kInvalid:
        return kCtrlBadInput;
    case AnsiStatus::kTooLong:
        return kCtrlInputTooLong;
    case AnsiStatus::kOk:
        break;
    }
    if (text.length() > kMaxSignedText)
        return kCtrlInputTooLong;

    WNR_CONTAINER_INFO container = {};
    std::int32_t code = FindCertContainer(container);
    if (code != kCtrlOk)
        return code;
    const std::uint32_t keyPair = (container.flags & 0x10) ? 1 : 2;

    // A PIN typed here is verified but not cached: the page asked for a signature, not a
    // login.
    code = VerifyCachedOrAskedPin(false);
    if (code != kCtrlOk)
        return code;

    SignContext context;
    InitSignContext(context, ControlWindow(), m_devices[m_currentIndex], container);
    std::uint8_t signature[kTextBuffer] = {};
    std::uint32_t signatureLength = kSignatureRoom;
    code = SignWithKey(context, keyPair, text.data(), text.length(), signature, &signatureLength);
    if (code != kCtrlOk)
        return code;
    result = Base64Text(signature, signatureLength);
    return kCtrlOk;
}

STDMETHODIMP COTVKeyCtrl::GetSign(BSTR InputStr, BSTR* retStr)
{
    if (retStr == nullptr)
        return E_POINTER;
    *retStr = nullptr;
    std::wstring text;
    RunMethod("    CertSign  \n", "    CertSign  End. Error code is ", [&]() -> std::int32_t { return GetSignBody(InputStr, text); });
    return ReturnText(text.c_str(), text.size(), retStr);
}

STDMETHODIMP COTVKeyCtrl::GetCertData(BSTR* retStr)
{
    if (retStr == nullptr)
        return E_POINTER;
    *retStr = nullptr;
    std::wstring text;
    RunMethod("    GetCertData  \n", "    GetCertData  End. Error code is ", [&]() -> std::int32_t {
        if (!IsKeyOpen())
            return kCtrlNotOpen;
        const std::int32_t code = ReadFirstCert();
        if (code != kCtrlOk)
            return code;
        if (m_certLength == 0)
            return kCtrlNoCertificate;
        text = Base64Text(m_cert, m_certLength);
        return kCtrlOk;
    });
    return ReturnText(text.c_str(), text.size(), retStr);
}

STDMETHODIMP COTVKeyCtrl::GetRandom(BSTR* retval)
{
    if (retval == nullptr)
        return E_POINTER;
    *retval = nullptr;
    std::wstring text;
    RunMethod("    GetRandom \n", nullptr, [&]() -> std::int32_t {
        if (!IsKeyOpen())
            return kCtrlNotOpen;
        if (SignatureInProgress())
            return kCtrlNoRandom;
        std::uint8_t bytes[kRandomBytes] = {};
        const WNR_STATUS status = wnrTokenGenRandom(&m_devices[m_currentIndex], bytes, sizeof bytes);
        if (status != WNR_OK) {
            LogText("--->wnrTokenGenRandom. ret is ");
            LogCode(static_cast<std::int32_t>(status));
            return kCtrlNoRandom;
        }
        text = Base64Text(bytes, sizeof bytes);
        return kCtrlOk;
    });
    return ReturnText(text.c_str(), text.size(), retval);
}
