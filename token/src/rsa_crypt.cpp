// Decryption with a container's private key, and the public-key operations: encryption
// and signature recovery.
//
//   maker family     00 4A ref 00 80 <cipher> (or 00 00 01 00 and 256 bytes): the raw
//                    block, unpadded here (PKCS#1 type 2); 00 48 ref 00 80 <block>: the
//                    public operation on a type-2 block built here (encryption) or on a
//                    signature, whose type-1 block is unpadded here
//   display family   00 22 41 B8 / 81 B8 / 81 B6 07 80 01 11 81 02 fid, then 00 2A 80 86
//                    (decipher), 86 80 (encipher) or A8 9E (recover); the key pads and
//                    unpads itself
// Every result is checked against the caller's capacity before it is copied. The run log
// shows a decryption's command but only the length of its answer, the plain text.
#include "rsa_card.h"

#include "export_guard.h"
#include "run_log.h"

namespace {

constexpr std::uint32_t kDisplayDecryptTimeout = 1500;

// The checks every call makes first, and the choice of the key pair.
WNR_STATUS Begin(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const std::uint8_t* in, std::uint32_t length,
                 std::uint32_t* outLength, std::uint32_t keyPair, bool needSize, WnrKeyPair& pair)
{
    // The callers read device->type without testing the pointer again, so this check has to come
    // before their other work.
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    // A null input passes when its length is zero, and the later length checks decide whether an
    // empty input is acceptable: PublicEncrypt takes one, the two decryptions refuse it.
    if ((in == nullptr && length != 0) || outLength == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    // PublicEncrypt asks for the size because it works from pair.k. The two decryptions pass
    // false: they go by the input length and never read pair.k.
    return wnrChooseKeyPair(container, keyPair, needSize, pair);
}

// A maker-family answer of exactly the block's length, unpadded into the caller's buffer.
WNR_STATUS UnpadOut(std::uint8_t type, const CCardAnswer& answer, std::uint32_t length, std::uint8_t* out,
                    std::uint32_t* outLength)
{
    // A raw RSA result is as long as the block that went in, so 128 bytes sent must bring 128
    // back. Another length is refused before the padding is parsed.
    if (answer.dataLength() != length)
        return kWnrBadBlock;
    const std::uint8_t* message = nullptr;
    std::uint32_t messageLength = 0;
    const WNR_STATUS status = wnrUnpadPkcs1(type, answer.data(), length, message, messageLength);
    return status != WNR_OK ? status : wnrCopyOut(message, messageLength, out, outLength);
}

// The block sizes of 1024-bit and 2048-bit keys. Callers then use length == 256 to choose both the
// key reference and the extended command form.
bool BlockLength(std::uint32_t length)
{
    return length == 128 || length == 256;
}

WNR_STATUS PrivateDecrypt(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const std::uint8_t* in,
                          std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength, std::uint32_t keyPair)
{
    WnrKeyPair pair;
    WNR_STATUS status = Begin(device, container, in, length, outLength, keyPair, false, pair);
    if (status != WNR_OK)
        return status;
    // This runs before the first command goes out, so a wrong length leaves the key's security
    // environment as it was.
    if (!BlockLength(length))
        return WNR_NTE_BAD_LEN;
    const bool maker = wnrCardFamilyOf(device->type).maker;
    CCardAnswer answer;
    // The display family's decipher command has no room for a key reference, so the private file
    // must be named beforehand. The maker family names its key in the third header byte instead.
    if (!maker) {
        status = wnrSetSecurityEnv(device, 0x41, 0xB8, pair.priFid, kWnrLineFlag);
        if (status != WNR_OK)
            return status;
    }
    const std::uint8_t makerHead[4] = {0x00, 0x4A, wnrKeyRef(pair.priFid, length == 256), 0x00};
    static const std::uint8_t kDisplayHead[4] = {0x00, 0x2A, 0x80, 0x86};
    // 256 bytes do not fit a one-byte length field, so that size needs the extended form; 128
    // bytes go out in the short one.
    const CRsaApdu apdu(maker ? makerHead : kDisplayHead, in, length, 0, length == 256);
    // Logged before sending, so the command is on record even when the exchange fails. It holds
    // the cipher text, not the plain text.
    wnrLogLine("decrypt bSendBuffer");
    wnrLogHex(apdu.data(), apdu.length());
    status = wnrRsaSend(device, apdu, maker ? 0 : kWnrLineFlag, true, maker ? kWnrUserTimeout : kDisplayDecryptTimeout,
                        kWnrSecretAnswer, answer);
    wnrLogLine(" bReceiveBuffer");
    // The length is written before the status is tested, so a failed decryption leaves this line
    // too.
    wnrLogCode(answer.length());
    if (status != WNR_OK)
        return status;
    // The display key has already removed the padding, so the answer is the message itself, and
    // its length is not compared with the block's.
    if (!maker)
        return wnrCopyOut(answer.data(), answer.dataLength(), out, outLength);
    return UnpadOut(2, answer, length, out, outLength);
}

// The maker family gets a full block padded here, the display family the bare message. Both paths
// leave their status and answer in the same variables, so the checks at the end serve both.
WNR_STATUS PublicEncrypt(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const std::uint8_t* in,
                         std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength, std::uint32_t keyPair)
{
    WnrKeyPair pair;
    WNR_STATUS status = Begin(device, container, in, length, outLength, keyPair, true, pair);
    if (status != WNR_OK)
        return status;
    // PKCS#1 type 2 padding takes at least 11 bytes: 00 02, eight nonzero bytes and 00. With k =
    // 128 a 117-byte message fits and a 118-byte one is refused. The test stands before the family
    // choice because the display key needs the same room when it pads.
    if (length + 11 > pair.k)
        return kWnrDataTooLong;
    CCardAnswer answer;
    if (wnrCardFamilyOf(device->type).maker) {
        // Room for the block of a 2048-bit key; only the first pair.k bytes are filled and sent.
        std::uint8_t block[256];
        status = wnrPadPkcs1(2, in, length, pair.k, block);
        if (status != WNR_OK)
            return status;
        const std::uint8_t head[4] = {0x00, 0x48, wnrKeyRef(pair.pubFid, pair.k == 256), 0x00};
        const CRsaApdu apdu(head, block, pair.k, 0, pair.k == 256);
        status = wnrRsaSend(device, apdu, 0, true, kWnrUserTimeout, kWnrSecretNone, answer);
        // The block contains the caller's message, so a failure logs the command's length and not
        // its bytes.
        if (status != WNR_OK) {
            wnrLogLine("CMD buf :");
            wnrLogCode(apdu.length());
        }
    } else {
        status = wnrSetSecurityEnv(device, 0x81, 0xB8, pair.pubFid, 0);
        if (status == WNR_OK) {
            static const std::uint8_t kHead[4] = {0x00, 0x2A, 0x86, 0x80};
            // The short form is enough here: even the 245 bytes that fit a 256-byte block can be
            // counted in one byte.
            const CRsaApdu apdu(kHead, in, length, 0, false);
            status = wnrRsaSend(device, apdu, 0, true, kWnrQuickTimeout, kWnrSecretNone, answer);
            if (status != WNR_OK) {
                wnrLogLine("CMD buf :");
                wnrLogCode(apdu.length());
            }
        }
    }
    if (status != WNR_OK)
        return status;
    // The cipher text must fill a whole block. A shorter answer is refused, which also keeps the
    // copy of pair.k bytes inside the answer; bytes beyond pair.k are not copied.
    if (answer.dataLength() < pair.k)
        return WNR_SCARD_E_UNEXPECTED;
    return wnrCopyOut(answer.data(), pair.k, out, outLength);
}

WNR_STATUS PublicDecrypt(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const std::uint8_t* in,
                         std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength, std::uint32_t keyPair)
{
    WnrKeyPair pair;
    WNR_STATUS status = Begin(device, container, in, length, outLength, keyPair, false, pair);
    if (status != WNR_OK)
        return status;
    CCardAnswer answer;
    if (!wnrCardFamilyOf(device->type).maker) {
        // The command below sends exactly 128 bytes whatever the length says, so a shorter input
        // would be read past its end.
        if (length < 128)
            return WNR_NTE_BAD_LEN;
        status = wnrSetSecurityEnv(device, 0x81, 0xB6, pair.pubFid, 0);
        if (status != WNR_OK)
            return status;
        static const std::uint8_t kHead[4] = {0x00, 0x2A, 0xA8, 0x9E};
        status = wnrRsaSend(device, CRsaApdu(kHead, in, 128, 0, false), 0, true, kWnrQuickTimeout, kWnrSecretNone,
                            answer);
        return status != WNR_OK ? status : wnrCopyOut(answer.data(), answer.dataLength(), out, outLength);
    }
    if (!BlockLength(length))
        return WNR_NTE_BAD_LEN;
    // The maker family uses the same 00 48 command here as in PublicEncrypt. Only the block
    // differs: a signature goes in as it is, and the padding is dealt with on the answer.
    const std::uint8_t head[4] = {0x00, 0x48, wnrKeyRef(pair.pubFid, length == 256), 0x00};
    const CRsaApdu apdu(head, in, length, 0, length == 256);
    status = wnrRsaSend(device, apdu, 0, true, kWnrUserTimeout, kWnrSecretNone, answer);
    if (status != WNR_OK) {
        // The whole command may be dumped, since it holds just the signature; PublicEncrypt logs
        // the length alone because its block hides a message.
        wnrLogLine("RSA Pubkey Dec Error. Cmd buf :");
        wnrLogHex(apdu.data(), apdu.length());
        return status;
    }
    return UnpadOut(1, answer, length, out, outLength);
}

}  // namespace

extern "C" WNR_STATUS wnrTokenRsaPriDecrypt(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                            const uint8_t* input, uint32_t inputLen, uint8_t* output,
                                            uint32_t* outputLen, uint32_t keyPair) noexcept
{
    // The exported functions are noexcept, so an exception that got out of one would end the
    // process. The work therefore runs inside wnrGuard.
    return wnrGuard([&] { return PrivateDecrypt(device, container, input, inputLen, output, outputLen, keyPair); });
}

extern "C" WNR_STATUS wnrTokenRsaPubEncrypt(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                            const uint8_t* input, uint32_t inputLen, uint8_t* output,
                                            uint32_t* outputLen, uint32_t keyPair) noexcept
{
    return wnrGuard([&] {
        // The Start and End lines bracket the call for returned errors as well; if PublicEncrypt
        // throws, the End line is not written.
        wnrLogLine("wnrTokenRsaPubEncrypt Start......");
        const WNR_STATUS status = PublicEncrypt(device, container, input, inputLen, output, outputLen, keyPair);
        wnrLogLine("wnrTokenRsaPubEncrypt End......");
        return status;
    });
}

extern "C" WNR_STATUS wnrTokenRsaPubDecrypt(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                            const uint8_t* input, uint32_t inputLen, uint8_t* output,
                                            uint32_t* outputLen, uint32_t keyPair) noexcept
{
    return wnrGuard([&] {
        wnrLogLine("wnrTokenRsaPubDecrypt Start.....");
        const WNR_STATUS status = PublicDecrypt(device, container, input, inputLen, output, outputLen, keyPair);
        wnrLogLine("wnrTokenRsaPubDecrypt End.....");
        return status;
    });
}
