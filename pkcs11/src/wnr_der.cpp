// The DER reader: bounds-checked reads over (p, end), never past end, nothing returned
// on failure.
#include "wnr_der.h"

namespace {

constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kSequence = 0x30;
// 0xA0 is the context-specific class (0x80) plus the constructed bit (0x20) plus tag number 0.
constexpr std::uint8_t kVersionTag = 0xA0;  // [0] EXPLICIT

// Reads through a copy of p, so a wrong tag leaves p on the same element and the caller can try
// another tag there. The element means something only when true is returned.
bool ReadTagged(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t tag, CI_DER_ELEMENT& element)
{
    const std::uint8_t* at = p;
    if (!CI_DerRead(at, end, element) || element.tag != tag)
        return false;
    p = at;
    return true;
}

}  // namespace

bool CI_DerRead(const std::uint8_t*& p, const std::uint8_t* end, CI_DER_ELEMENT& element)
{
    const std::uint8_t* at = p;
    if (at == nullptr || end - at < 2)
        return false;
    const std::uint8_t tag = *at++;
    if ((tag & 0x1F) == 0x1F)
        return false;  // multi-byte tags appear nowhere in a certificate's outline
    std::size_t length = *at++;
    // Long form: the low seven bits count the big-endian length bytes that follow. For 30 82 01
    // 0A, lengthBytes is 2 and length becomes 0x010A = 266, so encodedLen is 4 + 266 = 270.
    if (length & 0x80) {
        const std::size_t lengthBytes = length & 0x7F;
        // 0x80 is BER's indefinite length; more than four bytes is no certificate.
        if (lengthBytes == 0 || lengthBytes > 4 || static_cast<std::size_t>(end - at) < lengthBytes)
            return false;
        length = 0;
        for (std::size_t i = 0; i < lengthBytes; ++i)
            length = (length << 8) | *at++;
    }
    // Compared with the bytes left rather than by forming at + length, which could point past the
    // buffer.
    if (length > static_cast<std::size_t>(end - at))
        return false;
    element.tag = tag;
    element.start = p;
    element.contents = at;
    element.contentsLen = length;
    // p still points at the tag here, so at - p is the header size; p may move only after this.
    element.encodedLen = static_cast<std::size_t>(at - p) + length;
    p = at + length;
    return true;
}

bool CI_ParseCertificate(const std::uint8_t* der, std::size_t length, CI_CERT_FIELDS& fields)
{
    if (der == nullptr)
        return false;
    const std::uint8_t* p = der;
    const std::uint8_t* end = der + length;
    CI_DER_ELEMENT certificate{};
    // p != end refuses bytes after the outer SEQUENCE.
    if (!ReadTagged(p, end, kSequence, certificate) || p != end)
        return false;
    p = certificate.contents;
    end = certificate.contents + certificate.contentsLen;
    CI_DER_ELEMENT tbs{};
    if (!ReadTagged(p, end, kSequence, tbs))
        return false;
    p = tbs.contents;
    end = tbs.contents + tbs.contentsLen;
    CI_DER_ELEMENT version{};
    // The result is ignored on purpose: without a version, p stays on the serial number, which is
    // read next.
    ReadTagged(p, end, kVersionTag, version);  // absent in a version 1 certificate
    CI_DER_ELEMENT serial{};
    CI_DER_ELEMENT signature{};
    CI_DER_ELEMENT issuer{};
    CI_DER_ELEMENT validity{};
    CI_DER_ELEMENT subject{};
    if (!ReadTagged(p, end, kInteger, serial) || serial.contentsLen == 0 ||
        !ReadTagged(p, end, kSequence, signature) || !ReadTagged(p, end, kSequence, issuer) ||
        !ReadTagged(p, end, kSequence, validity) || !ReadTagged(p, end, kSequence, subject))
        return false;
    // Written only once every read has succeeded, so a refused certificate leaves the caller's
    // fields untouched. Whatever follows the subject is not examined.
    fields.serialNumber = serial;
    fields.issuer = issuer;
    fields.subject = subject;
    return true;
}
