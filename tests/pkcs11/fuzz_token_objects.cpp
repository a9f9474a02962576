// Fuzz targets over the parsers of the loading passes: the certificate outline the DER
// reader takes from whatever a key's certificate file holds, and the fields of a data
// object's content. Whatever the input, a parser either refuses it or answers elements
// that lie inside it and add up to it; nothing is read past its end.
#include "CI_interface.h"
#include "wnr_der.h"
#include "wnr_token_object.h"

#include <cstdlib>

namespace {

bool Inside(const CI_DER_ELEMENT& e, const std::uint8_t* data, std::size_t size)
{
    return e.start >= data && e.encodedLen >= 2 && e.encodedLen <= size &&
           static_cast<std::size_t>(e.start - data) <= size - e.encodedLen && e.contents > e.start &&
           e.contents + e.contentsLen == e.start + e.encodedLen;
}

}  // namespace

extern "C" int FuzzCertificate(const std::uint8_t* data, std::size_t size)
{
    CI_CERT_FIELDS fields{};
    if (CI_ParseCertificate(data, size, fields) &&
        (!Inside(fields.serialNumber, data, size) || !Inside(fields.issuer, data, size) ||
         !Inside(fields.subject, data, size) || fields.serialNumber.tag != 0x02 || fields.issuer.tag != 0x30 ||
         fields.subject.tag != 0x30))
        std::abort();
    // Element by element, the reader never moves past the end.
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    CI_DER_ELEMENT element{};
    while (p != end && CI_DerRead(p, end, element))
        if (p > end || !Inside(element, data, size))
            std::abort();
    return 0;
}

extern "C" int FuzzDataContent(const std::uint8_t* data, std::size_t size)
{
    if (size > CI_MAX_DATA_OBJECT)
        return 0;
    CI_DATA_FIELD fields[CI_MAX_DATA_FIELDS];
    std::uint32_t count = 0;
    if (!CI_ParseDataContent(data, static_cast<std::uint32_t>(size), fields, count))
        return 0;
    std::size_t covered = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (fields[i].value != data + covered + 3 || fields[i].tag != data[covered])
            std::abort();
        covered += 3 + fields[i].length;
    }
    if (count > CI_MAX_DATA_FIELDS || covered != size)
        std::abort();
    return 0;
}

#ifdef ZEUK_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return ZEUK_FUZZ_ENTRY(data, size);
}
#endif
