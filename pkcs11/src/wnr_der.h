// The DER reader the module reads certificates with, the same in every build: the
// platform's certificate functions give the serial number reversed and without its tag,
// where PKCS#11 wants the whole INTEGER.
#pragma once

#include <cstddef>
#include <cstdint>

// One element: where its whole encoding starts and ends, and its contents.
struct CI_DER_ELEMENT {
    std::uint8_t tag;
    const std::uint8_t* start;     // the tag byte
    std::size_t encodedLen;        // tag, length and contents
    const std::uint8_t* contents;
    std::size_t contentsLen;
};

// Reads the element at p within [p, end): single-byte tags, definite lengths of at most
// four length bytes, contents inside the bounds. On success p moves past the element; on
// failure p stays and false is returned.
bool CI_DerRead(const std::uint8_t*& p, const std::uint8_t* end, CI_DER_ELEMENT& element);

// The parts of an X.509 certificate the object store keeps, each the element's whole
// encoding inside der.
struct CI_CERT_FIELDS {
    CI_DER_ELEMENT serialNumber;   // INTEGER
    CI_DER_ELEMENT issuer;         // Name
    CI_DER_ELEMENT subject;        // Name
};

// True when der is exactly one certificate: SEQUENCE { tbsCertificate SEQUENCE {
// [0] version OPTIONAL, serialNumber INTEGER, signature SEQUENCE, issuer SEQUENCE,
// validity SEQUENCE, subject SEQUENCE, ... }, signatureAlgorithm, signatureValue }.
bool CI_ParseCertificate(const std::uint8_t* der, std::size_t length, CI_CERT_FIELDS& fields);
