// The CryptoAPI cipher modes over DES and triple DES. ECB and CBC run the cipher contexts
// directly; OFB and CFB encipher a local feedback register with an ECB encryption context
// in both directions, as SP 800-38A and FIPS 81 define them. Which widths each cipher
// offers is one table, and the same table picks the operation.
#include "crypto/cipher_modes.h"

#include "crypto/des.h"
#include "platform/secure_wipe.h"

#include <cstring>

namespace {

// Runs a message through DES or triple DES in place, in the mode a caller names by number. The
// public functions wrap the key in a CipherKey and call Dispatch, which checks the arguments,
// picks an operation and runs it. ECB and CBC hand the whole message to a CBlockContext; OFB and
// CFB step through it with a CFeedback, whose register starts as the IV and is enciphered once per
// block, byte or bit. Contexts and registers live only for one call, so no state is carried to the
// next.
enum class Cipher { Des, TripleDes };

// Borrows the caller's key bytes without copying them, so they must stay valid until the operation
// returns.
struct CipherKey {
    Cipher cipher;
    const uint8_t* bytes;
    uint32_t length;  // 8 for DES; 16 (two-key) or 24 (three-key) for triple DES
};

// A DES or triple-DES context on the caller's stack, wiped when it goes out of scope.
class CBlockContext {
public:
    CBlockContext() = default;
    // A copy would put a second expanded key schedule in memory, so copying is ruled out.
    CBlockContext(const CBlockContext&) = delete;
    CBlockContext& operator=(const CBlockContext&) = delete;
    ~CBlockContext()
    {
        // Both contexts are wiped without asking which one was filled, so this also holds when
        // Init failed part way.
        platform::SecureWipe(&m_des, sizeof m_des);
        platform::SecureWipe(&m_tdes, sizeof m_tdes);
    }

    // Records cipher and direction so that Run later picks the matching function. The result is in
    // the DES module's numbering and callers compare it with WNR_DES_OK instead of passing it on.
    WNR_CIPHER_STATUS Init(const CipherKey& key, uint32_t direction, uint32_t contextMode, const uint8_t* iv)
    {
        m_cipher = key.cipher;
        m_direction = direction;
        if (key.cipher == Cipher::Des)
            return wnrDesInit(&m_des, direction, key.bytes, contextMode, iv);
        if (key.length == 16)
            return wnr3DesInit2Key(&m_tdes, direction, key.bytes, contextMode, iv);
        // Every length other than 16 lands here and 24 bytes are read, which is why Dispatch
        // admits only 16 and 24.
        return wnr3DesInit(&m_tdes, direction, key.bytes, contextMode, iv);
    }

    // In place, in the direction the context was built for; len is a multiple of 8.
    WNR_CIPHER_STATUS Run(uint8_t* data, uint32_t len)
    {
        // The DES functions refuse a context built for the other direction, so the choice has to
        // follow the stored one.
        if (m_cipher == Cipher::Des)
            return m_direction == WNR_DES_ENCRYPT ? wnrDesEncrypt(&m_des, data, len, data)
                                                  : wnrDesDecrypt(&m_des, data, len, data);
        return m_direction == WNR_DES_ENCRYPT ? wnr3DesEncrypt(&m_tdes, data, len, data)
                                              : wnr3DesDecrypt(&m_tdes, data, len, data);
    }

private:
    Cipher m_cipher = Cipher::Des;
    uint32_t m_direction = WNR_DES_ENCRYPT;
    WNR_DES_CTX m_des;
    WNR_3DES_CTX m_tdes;
};

// The feedback register (a copy of the IV) and the forward cipher's last output block,
// both wiped on exit.
class CFeedback {
public:
    CFeedback(const CFeedback&) = delete;
    CFeedback& operator=(const CFeedback&) = delete;
    CFeedback(const CipherKey& key, const uint8_t* iv)
    {
        // Working on a copy is what keeps the caller's IV unchanged.
        std::memcpy(reg, iv, sizeof reg);
        // Always an encryption context, even when the message is being decrypted, because OFB and
        // CFB only ever need the key stream E(reg). ECB keeps no chaining value, so each Encipher
        // call depends on reg alone.
        m_ok = m_cipher.Init(key, WNR_DES_ENCRYPT, WNR_DES_MODE_ECB, nullptr) == WNR_DES_OK;
    }
    ~CFeedback()
    {
        platform::SecureWipe(reg, sizeof reg);
        platform::SecureWipe(out, sizeof out);
    }
    // Must be checked before the first Encipher, as a constructor has no status to return.
    bool Ok() const { return m_ok; }
    // out = E(reg)
    void Encipher()
    {
        // The cipher works in place, so the register is copied first; the 1- and 8-bit modes still
        // need its old contents to shift.
        std::memcpy(out, reg, sizeof out);
        m_cipher.Run(out, sizeof out);
    }

    uint8_t reg[8];
    uint8_t out[8];

private:
    CBlockContext m_cipher;
    bool m_ok = false;
};

using ModeOperation = WNR_CIPHER_STATUS (*)(uint8_t* data, uint32_t len, const CipherKey& key,
                                            const uint8_t* iv, bool decrypt);

// One-shot path for ECB and CBC: a single Run covers the whole message, so the context itself
// chains the CBC blocks. Any DES failure is translated to the argument error of this module's
// numbering.
WNR_CIPHER_STATUS RunContext(uint8_t* data, uint32_t len, const CipherKey& key, const uint8_t* iv,
                             bool decrypt, uint32_t contextMode)
{
    CBlockContext context;
    if (context.Init(key, decrypt ? WNR_DES_DECRYPT : WNR_DES_ENCRYPT, contextMode, iv) != WNR_DES_OK)
        return WNR_MODE_ERR_ARGUMENT;
    return context.Run(data, len) == WNR_DES_OK ? WNR_MODE_OK : WNR_MODE_ERR_ARGUMENT;
}

WNR_CIPHER_STATUS Cbc(uint8_t* data, uint32_t len, const CipherKey& key, const uint8_t* iv, bool decrypt)
{
    return RunContext(data, len, key, iv, decrypt, WNR_DES_MODE_CBC);
}

WNR_CIPHER_STATUS Ecb(uint8_t* data, uint32_t len, const CipherKey& key, const uint8_t*, bool decrypt)
{
    return RunContext(data, len, key, nullptr, decrypt, WNR_DES_MODE_ECB);
}

// Ignores the direction: the key stream does not depend on the data, and XORing it in twice
// restores the plaintext.
WNR_CIPHER_STATUS Ofb64(uint8_t* data, uint32_t len, const CipherKey& key, const uint8_t* iv, bool)
{
    CFeedback fb(key, iv);
    if (!fb.Ok())
        return WNR_MODE_ERR_ARGUMENT;
    for (uint32_t pos = 0; pos < len; pos += 8) {
        fb.Encipher();
        std::memcpy(fb.reg, fb.out, 8);
        for (int k = 0; k < 8; ++k)
            data[pos + k] ^= fb.out[k];
    }
    return WNR_MODE_OK;
}

WNR_CIPHER_STATUS Cfb64(uint8_t* data, uint32_t len, const CipherKey& key, const uint8_t* iv, bool decrypt)
{
    CFeedback fb(key, iv);
    if (!fb.Ok())
        return WNR_MODE_ERR_ARGUMENT;
    for (uint32_t pos = 0; pos < len; pos += 8) {
        fb.Encipher();
        // The register needs the ciphertext block. When decrypting that is the input, which the
        // XOR below overwrites, so it is saved first.
        if (decrypt)
            std::memcpy(fb.reg, data + pos, 8);
        for (int k = 0; k < 8; ++k)
            data[pos + k] ^= fb.out[k];
        // When encrypting, the ciphertext exists only after the XOR.
        if (!decrypt)
            std::memcpy(fb.reg, data + pos, 8);
    }
    return WNR_MODE_OK;
}

// OFB-8 and CFB-8: one cipher call per byte; the register moves on by one byte.
WNR_CIPHER_STATUS ByteFeedback(uint8_t* data, uint32_t len, const CipherKey& key, const uint8_t* iv,
                               bool decrypt, bool outputFeedback)
{
    CFeedback fb(key, iv);
    if (!fb.Ok())
        return WNR_MODE_ERR_ARGUMENT;
    for (uint32_t pos = 0; pos < len; ++pos) {
        fb.Encipher();
        // out was computed from the unshifted register, so shifting now is harmless and clears
        // reg[7] for the feedback byte.
        wnrShiftBlockByte(fb.reg, sizeof fb.reg);
        // Taken before data[pos] changes. With out[0] = 0x0f, encrypting 0x41 stores and feeds
        // back 0x4e; decrypting 0x4e stores 0x41 but still feeds back 0x4e, so both sides keep
        // equal registers.
        const uint8_t cipherByte = decrypt ? data[pos] : static_cast<uint8_t>(data[pos] ^ fb.out[0]);
        data[pos] ^= fb.out[0];
        fb.reg[7] = outputFeedback ? fb.out[0] : cipherByte;
    }
    return WNR_MODE_OK;
}

WNR_CIPHER_STATUS Ofb8(uint8_t* data, uint32_t len, const CipherKey& key, const uint8_t* iv, bool decrypt)
{
    return ByteFeedback(data, len, key, iv, decrypt, true);
}

WNR_CIPHER_STATUS Cfb8(uint8_t* data, uint32_t len, const CipherKey& key, const uint8_t* iv, bool decrypt)
{
    return ByteFeedback(data, len, key, iv, decrypt, false);
}

// OFB-1 and CFB-1: one cipher call per bit, most significant bit of each byte first.
WNR_CIPHER_STATUS BitFeedback(uint8_t* data, uint32_t len, const CipherKey& key, const uint8_t* iv,
                              bool decrypt, bool outputFeedback)
{
    CFeedback fb(key, iv);
    if (!fb.Ok())
        return WNR_MODE_ERR_ARGUMENT;
    for (uint32_t pos = 0; pos < len; ++pos) {
        // Output bits gather here so that data[pos] keeps its input bits until all eight are read.
        uint8_t result = 0;
        for (int shift = 7; shift >= 0; --shift) {
            const uint8_t bit = static_cast<uint8_t>((data[pos] >> shift) & 1);
            fb.Encipher();
            wnrShiftBlockBit(fb.reg, sizeof fb.reg);
            const uint8_t keyBit = static_cast<uint8_t>(fb.out[0] >> 7);
            const uint8_t cipherBit = decrypt ? bit : static_cast<uint8_t>(bit ^ keyBit);
            // The shift left the lowest bit clear, so OR is enough to set it. For input bit 1 and
            // key bit 1 when encrypting, the cipher bit is 0: CFB feeds back 0, OFB feeds back 1.
            fb.reg[7] |= outputFeedback ? keyBit : cipherBit;
            result |= static_cast<uint8_t>((bit ^ keyBit) << shift);
        }
        data[pos] = result;
    }
    return WNR_MODE_OK;
}

WNR_CIPHER_STATUS Ofb1(uint8_t* data, uint32_t len, const CipherKey& key, const uint8_t* iv, bool decrypt)
{
    return BitFeedback(data, len, key, iv, decrypt, true);
}

WNR_CIPHER_STATUS Cfb1(uint8_t* data, uint32_t len, const CipherKey& key, const uint8_t* iv, bool decrypt)
{
    return BitFeedback(data, len, key, iv, decrypt, false);
}

// The feedback widths (KP_MODE_BITS) each cipher offers in OFB and CFB. DES has no OFB-64
// and triple DES no 1- or 8-bit modes.
struct FeedbackWidth {
    Cipher cipher;
    uint32_t mode;
    uint32_t bits;
    ModeOperation operation;
};

// A combination without a row is refused with WNR_MODE_ERR_FEEDBACK_WIDTH. Rows must stay unique
// in cipher, mode and bits, since the search does not stop at the first match.
constexpr FeedbackWidth kFeedbackWidths[] = {
    {Cipher::Des, WNR_MODE_OFB, 1, Ofb1},
    {Cipher::Des, WNR_MODE_OFB, 8, Ofb8},
    {Cipher::Des, WNR_MODE_CFB, 1, Cfb1},
    {Cipher::Des, WNR_MODE_CFB, 8, Cfb8},
    {Cipher::Des, WNR_MODE_CFB, 64, Cfb64},
    {Cipher::TripleDes, WNR_MODE_OFB, 64, Ofb64},
    {Cipher::TripleDes, WNR_MODE_CFB, 64, Cfb64},
};

// Checks in a fixed order: pointers, key length, mode with its IV and width, then data length. The
// first failure decides the status, so an unknown mode with 5 bytes reports the mode, and no data
// is changed by then.
WNR_CIPHER_STATUS Dispatch(uint8_t* data, uint32_t length, const CipherKey& key, const uint8_t* iv,
                           uint32_t mode, uint32_t bits, bool decrypt)
{
    if (key.bytes == nullptr || (data == nullptr && length != 0))
        return WNR_MODE_ERR_ARGUMENT;
    // The data operations check this before dispatching; a direct caller must not make the
    // set-up read 24 bytes from a shorter key.
    if (key.cipher == Cipher::TripleDes && key.length != 16 && key.length != 24)
        return WNR_MODE_ERR_KEY_LENGTH;

    ModeOperation operation = nullptr;
    switch (mode) {
    case WNR_MODE_CBC:
        if (iv == nullptr)
            return WNR_MODE_ERR_NO_IV;
        operation = Cbc;
        break;
    case WNR_MODE_ECB:
        operation = Ecb;
        break;
    case WNR_MODE_OFB:
    case WNR_MODE_CFB:
        if (iv == nullptr)
            return WNR_MODE_ERR_NO_IV;
        for (const FeedbackWidth& row : kFeedbackWidths) {
            if (row.cipher == key.cipher && row.mode == mode && row.bits == bits)
                operation = row.operation;
        }
        if (operation == nullptr)
            return WNR_MODE_ERR_FEEDBACK_WIDTH;
        break;
    default:
        return WNR_MODE_ERR_MODE;
    }
    // Applies to the 1- and 8-bit modes too, although their loops could handle any byte count.
    if (length % 8 != 0)
        return WNR_MODE_ERR_LENGTH;
    // An empty message succeeds only after the checks above and without a key set-up. It is the
    // one case in which data may be null.
    if (length == 0)
        return WNR_MODE_OK;
    return operation(data, length, key, iv, decrypt);
}

// Carries the length unchecked; Dispatch judges it.
CipherKey TripleDesKey(const uint8_t* key, uint32_t keyLen) { return CipherKey{Cipher::TripleDes, key, keyLen}; }
CipherKey DesKey(const uint8_t* key) { return CipherKey{Cipher::Des, key, 8}; }

}  // namespace

WNR_CIPHER_STATUS wnr3DesEncryptMode(uint8_t* data, uint32_t length, const uint8_t* key, uint32_t keyLen,
                                     const uint8_t* iv, uint32_t mode, uint32_t bits)
{
    return Dispatch(data, length, TripleDesKey(key, keyLen), iv, mode, bits, false);
}

WNR_CIPHER_STATUS wnr3DesDecryptMode(uint8_t* data, uint32_t length, const uint8_t* key, uint32_t keyLen,
                                     const uint8_t* iv, uint32_t mode, uint32_t bits)
{
    return Dispatch(data, length, TripleDesKey(key, keyLen), iv, mode, bits, true);
}

WNR_CIPHER_STATUS wnrDesEncryptMode(uint8_t* data, uint32_t length, const uint8_t* key, const uint8_t* iv,
                                    uint32_t mode, uint32_t bits)
{
    return Dispatch(data, length, DesKey(key), iv, mode, bits, false);
}

WNR_CIPHER_STATUS wnrDesDecryptMode(uint8_t* data, uint32_t length, const uint8_t* key, const uint8_t* iv,
                                    uint32_t mode, uint32_t bits)
{
    return Dispatch(data, length, DesKey(key), iv, mode, bits, true);
}

uint8_t wnrShiftBlockByte(uint8_t* reg, uint32_t len)
{
    if (reg == nullptr || len == 0)
        return 0;
    const uint8_t first = reg[0];
    // Source and destination overlap, which memmove allows. With len 1 nothing moves and the only
    // byte is cleared below.
    std::memmove(reg, reg + 1, len - 1);
    reg[len - 1] = 0;
    return first;
}

uint8_t wnrShiftBlockBit(uint8_t* reg, uint32_t len)
{
    if (reg == nullptr || len == 0)
        return 0;
    const uint8_t first = static_cast<uint8_t>(reg[0] >> 7);
    // Going from the front, each byte takes the top bit of its right neighbour before that one is
    // shifted: 01 80 becomes 03 00 and returns 0.
    for (uint32_t k = 0; k + 1 < len; ++k)
        reg[k] = static_cast<uint8_t>(reg[k] << 1 | reg[k + 1] >> 7);
    reg[len - 1] = static_cast<uint8_t>(reg[len - 1] << 1);
    return first;
}
