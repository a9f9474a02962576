// A container's key pairs on the key: generation, import and the public key read back.
//
//   maker family     00 46 ref 00 00                      generate (e = 65537)
//                    00 4C ref tag 00 Lh Ll value         import: 6E n, 70 p, 71 q, 50 dp,
//                    ... 00 4C ref 00 00                  51 dq, 49 qinv, then complete
//                    00 46 ref 6E 80 / 00 46 ref 6E 00 01 00   the modulus
//   display family   create the private and public files, 00 46 00 00 08 pub pri 03 01 00 01
//                    import: 80 D8 01 04 83 A1 80 n 00 and 80 D8 02 04 06 A1 03 01 00 01 00
//                    into the public file, 80 D8 0i 04 43 A3 40 value 00 into the private
//                    file (i: 1 p, 2 q, 3 qinv, 4 dp, 5 dq); 80 B4 01 00 80 the modulus
// The maker's import has no public exponent: the key takes 65537, so a pair with another
// exponent is refused (NTE_BAD_KEY) rather than stored to read back wrong. Generation and
// import mark the pair in the container only once every command succeeded.
#include "rsa_card.h"

#include "containers.h"
#include "export_guard.h"

#include <cstring>

namespace {

// The two file kinds handed to wnrCreateDisplayFile; Generate and ImportDisplay must use the same
// pair.
constexpr std::uint32_t kPrivateKeyFile = 20;
constexpr std::uint32_t kPublicKeyFile = 18;
constexpr std::uint32_t kDisplayGenTimeout = 5000;
constexpr std::uint32_t kReadPublicTimeout = 1500;
// Modulus bytes of a 1024-bit key. The literal length bytes 0x80 and 0x40 in ImportDisplay are
// this value and its half, so they have to change together.
constexpr std::uint32_t kDisplayK = 128;

// A big-endian field holds 65537, whatever the zeros before it.
bool Is65537(const std::uint8_t* field, std::uint32_t size)
{
    // Skips the leading zeros, then wants exactly three bytes: 00 01 00 01 stops at i = 1 with 01
    // 00 01 left and matches, while 00 00 00 03 leaves one byte and fails. In an all-zero field i
    // reaches size, and the length test fails before a byte beyond the field is read.
    std::uint32_t i = 0;
    while (i < size && field[i] == 0)
        ++i;
    return size - i == 3 && field[i] == 0x01 && field[i + 1] == 0x00 && field[i + 2] == 0x01;
}

WNR_STATUS Generate(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, std::uint32_t keyPair)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    WnrKeyPair pair;
    // The size is needed because the maker's key reference depends on it: pair.k == 256 selects
    // the reference of a 2048-bit pair.
    WNR_STATUS status = wnrChooseKeyPair(container, keyPair, true, pair);
    if (status != WNR_OK)
        return status;
    CCardAnswer answer;
    if (wnrCardFamilyOf(device->type).maker) {
        const std::uint8_t head[4] = {0x00, 0x46, wnrKeyRef(pair.priFid, pair.k == 256), 0x00};
        // No data and an expected length of 256, which the short form writes as the single byte
        // 00. The answer's content is not used, only the status.
        status = wnrRsaSend(device, CRsaApdu(head, nullptr, 0, 256, false), 0, false, kWnrUserTimeout,
                            kWnrSecretNone, answer);
    } else {
        // Both files must exist before the generate command, which refers to them by their
        // identifiers.
        status = wnrCreateDisplayFile(device, pair.priFid, kPrivateKeyFile);
        if (status == WNR_OK)
            status = wnrCreateDisplayFile(device, pair.pubFid, kPublicKeyFile);
        if (status != WNR_OK)
            return status;
        const std::uint8_t head[4] = {0x00, 0x46, 0x00, 0x00};
        // The public file comes first, then the private one, although they were created in the
        // opposite order. The last four bytes are the exponent's length, 3, and 65537 as 01 00 01.
        const std::uint8_t data[8] = {pair.pubFid[0], pair.pubFid[1], pair.priFid[0], pair.priFid[1],
                                      0x03, 0x01, 0x00, 0x01};
        status = wnrRsaSend(device, CRsaApdu(head, data, sizeof data, 0, false), 0, false, kDisplayGenTimeout,
                            kWnrSecretNone, answer);
    }
    // If setting the flag fails, that status is returned even though the pair already exists on
    // the key.
    return status != WNR_OK ? status : wnrSetContainerKeyPairFlag(device, container, keyPair);
}

// Sends one piece of an import and reports only the status. The command is marked secret for
// modulus and primes alike, so callers need not tell public parts from private ones.
WNR_STATUS SendPart(WNR_DEVICE_INFO* device, const std::uint8_t head[4], const std::uint8_t* value,
                    std::uint32_t length, bool extended)
{
    CCardAnswer answer;
    return wnrRsaSend(device, CRsaApdu(head, value, length, 0, extended), kWnrLineFlag, false, kWnrUserTimeout,
                      kWnrSecretCommand, answer);
}

// Tells a field the caller left empty from one that was filled in.
bool AllZero(const std::uint8_t* p, std::uint32_t size)
{
    for (std::uint32_t i = 0; i < size; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

WNR_STATUS ImportMaker(WNR_DEVICE_INFO* device, const WnrKeyPair& pair, const WNR_RSA_PUBLIC_KEY* pub,
                       const WNR_RSA_PRIVATE_KEY* pri)
{
    const std::uint32_t k = pri->bits / 8;
    // Past this test k is 128 or 256 and half is 64 or 128, which the pointer arithmetic in the
    // table below relies on.
    if (pri->bits != 1024 && pri->bits != 2048)
        return WNR_NTE_BAD_KEY;
    // The exponent the pair really has: the private record's, or the public record's when
    // the caller left that one empty.
    const std::uint8_t* e = AllZero(pri->publicExponent, sizeof pri->publicExponent) ? pub->exponent
                                                                                      : pri->publicExponent;
    // Checked before the first command, so a refused exponent leaves nothing half imported.
    if (!Is65537(e, sizeof pub->exponent))
        return WNR_NTE_BAD_KEY;
    const std::uint8_t ref = wnrKeyRef(pair.priFid, k == 256);
    const std::uint32_t half = k / 2;
    // One import command's tag and value. The pointer refers into the caller's private key record,
    // so the value is not copied here.
    struct Part {
        std::uint8_t tag;
        const std::uint8_t* value;
        std::uint32_t length;
    };
    // Values right-aligned in their fields.
    const Part parts[6] = {
        {0x6E, pri->modulus + sizeof pri->modulus - k, k},
        {0x70, pri->prime1 + sizeof pri->prime1 - half, half},
        {0x71, pri->prime2 + sizeof pri->prime2 - half, half},
        {0x50, pri->exponent1 + sizeof pri->exponent1 - half, half},
        {0x51, pri->exponent2 + sizeof pri->exponent2 - half, half},
        {0x49, pri->coefficient + sizeof pri->coefficient - half, half},
    };
    // Stops at the first failure, so the completing command is sent only after the six parts have
    // been accepted.
    for (const Part& part : parts) {
        const std::uint8_t head[4] = {0x00, 0x4C, ref, part.tag};
        // The extended form is used even for short parts, because this command takes its length as
        // 00 Lh Ll: 64 bytes are announced as 00 00 40 and 256 as 00 01 00.
        const WNR_STATUS status = SendPart(device, head, part.value, part.length, true);
        if (status != WNR_OK)
            return status;
    }
    // The same command with tag 00 and no value closes the import. It carries no key material,
    // hence no secret mark.
    const std::uint8_t head[4] = {0x00, 0x4C, ref, 0x00};
    CCardAnswer answer;
    return wnrRsaSend(device, CRsaApdu(head, nullptr, 0, 256, false), kWnrLineFlag, false, kWnrUserTimeout,
                      kWnrSecretNone, answer);
}

// The display family's values start their fields (1024-bit pairs only).
WNR_STATUS ImportDisplay(WNR_DEVICE_INFO* device, const WnrKeyPair& pair, const WNR_RSA_PUBLIC_KEY* pub,
                         const WNR_RSA_PRIVATE_KEY* pri)
{
    // The write commands below name no file and act on the selected one, so the public file is
    // created and selected before its parts are sent.
    WNR_STATUS status = wnrCreateDisplayFile(device, pair.pubFid, kPublicKeyFile);
    if (status == WNR_OK)
        status = wnrTokenSelectEF(device, pair.pubFid);
    if (status != WNR_OK)
        return status;
    // Sized for the modulus part, the largest: two leading bytes, 128 of value and a closing 00.
    // It is reused for the private values, so it is wiped on every return.
    CWipedBuffer<3 + kDisplayK> value;
    value.data()[0] = 0xA1;
    value.data()[1] = 0x80;
    std::memcpy(value.data() + 2, pub->modulus, kDisplayK);
    value.data()[2 + kDisplayK] = 0x00;
    const std::uint8_t modulusHead[4] = {0x80, 0xD8, 0x01, 0x04};
    status = SendPart(device, modulusHead, value.data(), 3 + kDisplayK, false);
    if (status != WNR_OK)
        return status;
    static const std::uint8_t kExponent[6] = {0xA1, 0x03, 0x01, 0x00, 0x01, 0x00};
    const std::uint8_t exponentHead[4] = {0x80, 0xD8, 0x02, 0x04};
    status = SendPart(device, exponentHead, kExponent, sizeof kExponent, false);
    // From here each step runs only while status is WNR_OK. Selecting the private file redirects
    // the writes that follow, so the public parts must be finished first.
    if (status == WNR_OK)
        status = wnrCreateDisplayFile(device, pair.priFid, kPrivateKeyFile);
    if (status == WNR_OK)
        status = wnrTokenSelectEF(device, pair.priFid);
    // The position sets the part number, i + 1, so the order matters: the coefficient is third
    // here, whereas the maker's table sends it last.
    const std::uint8_t* fields[5] = {pri->prime1, pri->prime2, pri->coefficient, pri->exponent1, pri->exponent2};
    for (std::uint8_t i = 0; i < 5 && status == WNR_OK; ++i) {
        value.data()[0] = 0xA3;
        value.data()[1] = 0x40;
        std::memcpy(value.data() + 2, fields[i], kDisplayK / 2);
        // The closing zero must be set explicitly: in the first round offset 66 still holds a byte
        // of the modulus.
        value.data()[2 + kDisplayK / 2] = 0x00;
        const std::uint8_t head[4] = {0x80, 0xD8, static_cast<std::uint8_t>(i + 1), 0x04};
        status = SendPart(device, head, value.data(), 3 + kDisplayK / 2, false);
    }
    return status;
}

WNR_STATUS Import(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const WNR_RSA_PUBLIC_KEY* pub,
                  const WNR_RSA_PRIVATE_KEY* pri, std::uint32_t keyPair)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (container == nullptr || pub == nullptr || pri == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    // This choice returns no status, so the container is tested above. The size does not come from
    // the container: ImportMaker takes it from pri->bits, and ImportDisplay works with 128 bytes.
    const WnrKeyPair pair = wnrKeyPairOrSecond(container, keyPair);
    const WNR_STATUS status = wnrCardFamilyOf(device->type).maker ? ImportMaker(device, pair, pub, pri)
                                                                  : ImportDisplay(device, pair, pub, pri);
    return status != WNR_OK ? status : wnrSetContainerKeyPairFlag(device, container, keyPair);
}

WNR_STATUS ReadPublic(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, WNR_RSA_PUBLIC_KEY* key,
                      std::uint32_t keyPair)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (key == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    WnrKeyPair pair;
    WNR_STATUS status = wnrChooseKeyPair(container, keyPair, true, pair);
    if (status != WNR_OK)
        return status;
    CCardAnswer answer;
    std::uint32_t length = pair.k;
    if (wnrCardFamilyOf(device->type).maker) {
        // 6E is the tag under which ImportMaker stores the modulus. The expected length is pair.k,
        // written as 80 for 128 bytes or as 00 01 00 for 256.
        const std::uint8_t head[4] = {0x00, 0x46, wnrKeyRef(pair.pubFid, pair.k == 256), 0x6E};
        status = wnrRsaSend(device, CRsaApdu(head, nullptr, 0, pair.k, pair.k == 256), 0, true, kWnrUserTimeout,
                            kWnrSecretNone, answer);
    } else {
        length = kDisplayK;
        // The read command names no file, so the public file has to be selected first. Its third
        // byte, 01, is the part number under which ImportDisplay wrote the modulus.
        status = wnrTokenSelectEF(device, pair.pubFid);
        if (status != WNR_OK)
            return status;
        static const std::uint8_t kHead[4] = {0x80, 0xB4, 0x01, 0x00};
        status = wnrRsaSend(device, CRsaApdu(kHead, nullptr, 0, kDisplayK, false), kWnrLineFlag, true,
                            kReadPublicTimeout, kWnrSecretNone, answer);
    }
    if (status != WNR_OK)
        return status;
    // Keeps the copy below from reading past a short answer.
    if (answer.dataLength() < length)
        return WNR_SCARD_E_UNEXPECTED;
    // The caller's record is cleared only now, so a failed read leaves it untouched. The zeros
    // also fill the space before the right-aligned modulus and exponent.
    std::memset(key, 0, sizeof *key);
    key->bits = pair.k * 8;
    std::memcpy(key->modulus + sizeof key->modulus - length, answer.data(), length);
    // The exponent is not read from the key: these two bytes and the cleared one between them make
    // 01 00 01.
    key->exponent[sizeof key->exponent - 3] = 0x01;
    key->exponent[sizeof key->exponent - 1] = 0x01;
    return WNR_OK;
}

}  // namespace

extern "C" WNR_STATUS wnrTokenGenRsaKeyPair(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                            uint32_t keyPair) noexcept
{
    return wnrGuard([&] { return Generate(device, container, keyPair); });
}

extern "C" WNR_STATUS wnrTokenWriteRsaKeyPair(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                              const WNR_RSA_PUBLIC_KEY* publicKey,
                                              const WNR_RSA_PRIVATE_KEY* privateKey, uint32_t keyPair) noexcept
{
    return wnrGuard([&] { return Import(device, container, publicKey, privateKey, keyPair); });
}

extern "C" WNR_STATUS wnrTokenReadRsaPubKey(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                            WNR_RSA_PUBLIC_KEY* publicKey, uint32_t keyPair) noexcept
{
    return wnrGuard([&] { return ReadPublic(device, container, publicKey, keyPair); });
}
