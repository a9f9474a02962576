// The fields of a key's certificate that a page may ask for (GetCertInfo), read from the
// DER bytes with our own bounds-checked reader and given as UTF-16 texts, whole.
#pragma once

#include <cstdint>
#include <string>

// Field types: 1 subject, 2 serial number, 3 end of validity, 4 start of validity,
// 5 public key (the RSA modulus in Base64), 6 version; any other type gives the empty text.
// Returns 0 with the text, or the outcome code: 0x11400 for no bytes, 0x11600 for a
// certificate or subject that does not parse, 0x11700 for a public key that is not RSA or
// does not parse, 0x600 without memory. A failed unpacking of the subject or the public key
// is logged.
std::int32_t FormatCertField(std::int32_t type, const std::uint8_t* der, std::uint32_t length, std::wstring& text);
