// Certificate fields for GetCertInfo. The certificate is first read as a whole (the
// outer frame of an X.509 certificate and every field of its to-be-signed part up to the
// public key) and refused with 0x11600 when any of that is malformed; the subject's names
// and the public key are unpacked only when their field is asked for, as CryptoAPI would.
//
//   Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature }
//   tbsCertificate ::= SEQUENCE { [0] EXPLICIT version OPTIONAL, serialNumber INTEGER,
//       signature AlgorithmIdentifier, issuer Name, validity SEQUENCE { notBefore,
//       notAfter }, subject Name, subjectPublicKeyInfo, ... }
//   Name ::= SEQUENCE OF SET OF SEQUENCE { type OBJECT IDENTIFIER, value ANY }
#include "control/cert_info.h"

#include "control/base64.h"
#include "control/ctrl_log.h"
#include "control/der_reader.h"
#include "control/error_table.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

namespace {

// What CryptDecodeObject reports for a corrupt encoding, logged after its label.
constexpr std::uint32_t kAsn1Corrupt = 0x80093100u;

struct CertTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct CertFields {
    int version = 0;   // as encoded: 0 for v1, 2 for v3
    DerElement serial;
    CertTime notBefore;
    CertTime notAfter;
    DerElement subject;
    DerElement publicKey;
};

bool Digits(const std::uint8_t* p, int count, int& value)
{
    value = 0;
    for (int i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        value = value * 10 + (p[i] - '0');
    }
    return true;
}

// UTCTime YYMMDDHHMMSSZ (years 50 to 99 in the 1900s) or GeneralizedTime
// YYYYMMDDHHMMSSZ, the forms DER allows.
bool ReadTime(CDerReader& reader, CertTime& time)
{
    DerElement e;
    if (!reader.Read(e))
        return false;
    int yearDigits = 0;
    if (e.tag == der::kUtcTime && e.length == 13)
        yearDigits = 2;
    else if (e.tag == der::kGeneralizedTime && e.length == 15)
        yearDigits = 4;
    else
        return false;
    const std::uint8_t* p = e.data;
    if (!Digits(p, yearDigits, time.year) || !Digits(p + yearDigits, 2, time.month) ||
        !Digits(p + yearDigits + 2, 2, time.day) || !Digits(p + yearDigits + 4, 2, time.hour) ||
        !Digits(p + yearDigits + 6, 2, time.minute) || !Digits(p + yearDigits + 8, 2, time.second) ||
        p[e.length - 1] != 'Z')
        return false;
    if (yearDigits == 2)
        time.year += time.year >= 50 ? 1900 : 2000;
    return time.month >= 1 && time.month <= 12 && time.day >= 1 && time.day <= 31 && time.hour <= 23 &&
           time.minute <= 59 && time.second <= 59;
}

bool ReadCertificate(const std::uint8_t* der, std::uint32_t length, CertFields& fields)
{
    CDerReader outer(der, length);
    DerElement certificate, tbs, element;
    if (!outer.Read(der::kSequence, certificate))
        return false;
    CDerReader parts(certificate);
    if (!parts.Read(der::kSequence, tbs) || !parts.Read(der::kSequence, element) ||
        !parts.Read(der::kBitString, element))
        return false;
    CDerReader t(tbs);
    DerElement versionBox;
    if (t.Read(der::kExplicit0, versionBox)) {
        CDerReader box(versionBox);
        DerElement version;
        if (!box.Read(der::kInteger, version) || version.length != 1 || version.data[0] > 2 || !box.AtEnd())
            return false;
        fields.version = version.data[0];
    }
    DerElement validity;
    if (!t.Read(der::kInteger, fields.serial) || fields.serial.length == 0 || !t.Read(der::kSequence, element) ||
        !t.Read(der::kSequence, element) || !t.Read(der::kSequence, validity) ||
        !t.Read(der::kSequence, fields.subject) || !t.Read(der::kSequence, fields.publicKey))
        return false;
    CDerReader v(validity);
    return ReadTime(v, fields.notBefore) && ReadTime(v, fields.notAfter) && v.AtEnd();
}

// The dotted text of an object identifier; false for a malformed one.
bool DottedOid(const DerElement& oid, std::string& text)
{
    if (oid.length == 0 || (oid.data[oid.length - 1] & 0x80) != 0)
        return false;
    text.clear();
    std::uint64_t arc = 0;
    bool first = true;
    for (std::size_t i = 0; i < oid.length; ++i) {
        if (arc > (UINT64_MAX >> 7))
            return false;
        arc = (arc << 7) | (oid.data[i] & 0x7F);
        if (oid.data[i] & 0x80)
            continue;
        if (first) {
            const std::uint64_t top = arc < 40 ? 0 : (arc < 80 ? 1 : 2);
            text = std::to_string(top) + "." + std::to_string(arc - 40 * top);
            first = false;
        } else {
            text += "." + std::to_string(arc);
        }
        arc = 0;
    }
    return true;
}

const wchar_t* LabelOf(const std::string& oid)
{
    static const struct {
        const char* oid;
        const wchar_t* label;
    } kLabels[] = {{"2.5.4.3", L"CN="},  {"2.5.4.11", L",OU="}, {"2.5.4.10", L",O="},
                   {"2.5.4.7", L",LN="}, {"2.5.4.8", L",S="},   {"2.5.4.6", L",C="}};
    for (const auto& row : kLabels)
        if (oid == row.oid)
            return row.label;
    return nullptr;
}

void AppendCodePage(std::wstring& text, UINT codePage, const std::uint8_t* bytes, std::size_t length)
{
    if (length == 0 || length > 0x7FFFFFFF)
        return;
    const char* p = reinterpret_cast<const char*>(bytes);
    const int n = MultiByteToWideChar(codePage, 0, p, static_cast<int>(length), nullptr, 0);
    if (n <= 0)
        return;
    const std::size_t at = text.size();
    text.resize(at + static_cast<std::size_t>(n));
    MultiByteToWideChar(codePage, 0, p, static_cast<int>(length), &text[at], n);
}

// A name value as text. The wide string types are taken whole; the 8-bit ones up to their
// first zero byte, in the ANSI code page as the rest of the control's texts.
void AppendValue(std::wstring& text, const DerElement& value)
{
    const std::uint8_t* p = value.data;
    switch (value.tag) {
    case der::kUtf8String:
        AppendCodePage(text, CP_UTF8, p, value.length);
        return;
    case der::kBmpString:
        for (std::size_t i = 0; i + 1 < value.length; i += 2)
            text += static_cast<wchar_t>((p[i] << 8) | p[i + 1]);
        return;
    case der::kUniversalString:
        for (std::size_t i = 0; i + 3 < value.length; i += 4) {
            std::uint32_t c = (std::uint32_t(p[i]) << 24) | (std::uint32_t(p[i + 1]) << 16) |
                              (std::uint32_t(p[i + 2]) << 8) | p[i + 3];
            if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
                c = 0xFFFD;
            if (c >= 0x10000) {
                c -= 0x10000;
                text += static_cast<wchar_t>(0xD800 + (c >> 10));
                text += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
            } else {
                text += static_cast<wchar_t>(c);
            }
        }
        return;
    default: {
        std::size_t n = 0;
        while (n < value.length && p[n] != 0)
            ++n;
        AppendCodePage(text, CP_ACP, p, n);
    }
    }
}

// Relative distinguished names from the last to the first, the attributes of each in
// order, each as its label and value.
bool SubjectText(const DerElement& subject, std::wstring& text)
{
    std::vector<DerElement> names;
    CDerReader rdns(subject);
    while (!rdns.AtEnd()) {
        DerElement set;
        if (!rdns.Read(der::kSet, set))
            return false;
        names.push_back(set);
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        CDerReader attributes(*it);
        while (!attributes.AtEnd()) {
            DerElement attribute, oid, value;
            if (!attributes.Read(der::kSequence, attribute))
                return false;
            CDerReader a(attribute);
            std::string dotted;
            if (!a.Read(der::kOid, oid) || !a.Read(value) || !a.AtEnd() || !DottedOid(oid, dotted))
                return false;
            if (const wchar_t* label = LabelOf(dotted))
                text += label;
            else
                text += std::wstring(dotted.begin(), dotted.end()) + L"=";
            AppendValue(text, value);
        }
    }
    return true;
}

// The RSA modulus of the subject public key, big-endian without leading zeros, in Base64.
bool ModulusText(const DerElement& publicKey, std::wstring& text)
{
    static const std::uint8_t kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    CDerReader info(publicKey);
    DerElement algorithm, oid, bits, key, modulus, exponent;
    if (!info.Read(der::kSequence, algorithm) || !info.Read(der::kBitString, bits))
        return false;
    CDerReader alg(algorithm);
    if (!alg.Read(der::kOid, oid) || oid.length != sizeof kRsaEncryption ||
        !std::equal(oid.data, oid.data + oid.length, kRsaEncryption))
        return false;
    if (bits.length < 1 || bits.data[0] != 0)
        return false;
    CDerReader bitContents(bits.data + 1, bits.length - 1);
    if (!bitContents.Read(der::kSequence, key))
        return false;
    CDerReader rsa(key);
    if (!rsa.Read(der::kInteger, modulus) || !rsa.Read(der::kInteger, exponent))
        return false;
    while (modulus.length > 0 && modulus.data[0] == 0) {
        ++modulus.data;
        --modulus.length;
    }
    if (modulus.length == 0)
        return false;
    const auto length = static_cast<std::uint32_t>(modulus.length);
    std::string base64(Base64Length(length) + 1, '\0');
    const std::uint32_t written = Base64Encode(&base64[0], modulus.data, length);
    text.assign(base64.begin(), base64.begin() + written);
    return true;
}

std::wstring TimeText(const CertTime& t, const wchar_t* format)
{
    wchar_t buffer[64];
    std::swprintf(buffer, 64, format, t.year, t.month, t.day, t.hour, t.minute, t.second);
    return buffer;
}

void LogDecodeFailure()
{
    LogText("--->CryptDecodeObject.error code is ");
    LogCode(static_cast<std::int32_t>(kAsn1Corrupt));
}

}  // namespace

std::int32_t FormatCertField(std::int32_t type, const std::uint8_t* der, std::uint32_t length, std::wstring& text)
{
    text.clear();
    if (der == nullptr || length == 0)
        return kCtrlNoCertificate;
    try {
        CertFields fields;
        if (!ReadCertificate(der, length, fields))
            return kCtrlBadCertificate;
        switch (type) {
        case 1:
            if (!SubjectText(fields.subject, text)) {
                text.clear();
                LogDecodeFailure();
                return kCtrlBadCertificate;
            }
            break;
        case 2: {
            static const char kHex[] = "0123456789abcdef";
            for (std::size_t i = 0; i < fields.serial.length; ++i) {
                text += static_cast<wchar_t>(kHex[fields.serial.data[i] >> 4]);
                text += static_cast<wchar_t>(kHex[fields.serial.data[i] & 0x0F]);
            }
            break;
        }
        case 3:
            text = TimeText(fields.notAfter, L"%d/%02d/%02d %02d:%02d:%02d GMT");
            break;
        case 4:
            text = TimeText(fields.notBefore, L"%d/%02d/%02d %02d:%02d:%02d GMT\n");
            break;
        case 5:
            if (!ModulusText(fields.publicKey, text)) {
                text.clear();
                LogDecodeFailure();
                return kCtrlBadPublicKey;
            }
            break;
        case 6:
            text = std::to_wstring(fields.version + 1);
            break;
        default:
            break;
        }
        return kCtrlOk;
    } catch (const std::bad_alloc&) {
        text.clear();
        LogText("--->ZE_HOST_MEMORY.");
        return kCtrlNoMemory;
    }
}
