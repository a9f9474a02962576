// Secret keys kept on the key, used through the module one call at a time by several
// operations in turn, as applications sharing the key use them: each operation's output
// is checked against the software cipher with the operation's own key. The key has one
// cipher for all of them, so any state one call left in it for the next would show here as
// another key's bytes, another direction or a broken chain.
#pragma once

#include "p11_fixture.h"

#include "crypto/aes.h"
#include "crypto/des.h"

#include <string>
#include <vector>

namespace p11test {

// A secret key on the key whose value is known: generated there as extractable and read
// back.
struct CTokenKey {
    CK_OBJECT_HANDLE handle = 0;
    CK_KEY_TYPE type = 0;
    Bytes value;
};

// The token keys of the rounds, by label: a three-key triple-DES key and an AES-128 key.
inline const std::string kDes3KeyLabel = "round-des3";
inline const std::string kAesKeyLabel = "round-aes";

// Generates the key on the key (able to wrap) and reads its value back, as the session that
// made it may.
inline CK_RV MakeTokenKey(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_KEY_TYPE type, const std::string& label,
                          CTokenKey& key)
{
    const CK_BBOOL yes = CK_TRUE;
    const CK_ULONG length = 16;
    std::vector<CK_ATTRIBUTE> templ = {Attr(CKA_TOKEN, yes), Attr(CKA_EXTRACTABLE, yes), Attr(CKA_WRAP, yes),
                                       Attr(CKA_LABEL, label), Attr(CKA_ID, label)};
    if (type == CKK_AES)
        templ.push_back(Attr(CKA_VALUE_LEN, length));
    CK_MECHANISM mechanism{type == CKK_AES ? CKM_AES_KEY_GEN : CKM_DES3_KEY_GEN, nullptr, 0};
    key.type = type;
    CK_RV rv = p11->C_GenerateKey(session, &mechanism, templ.data(), static_cast<CK_ULONG>(templ.size()), &key.handle);
    key.value.assign(32, 0);
    CK_ATTRIBUTE value{CKA_VALUE, key.value.data(), static_cast<CK_ULONG>(key.value.size())};
    if (rv == CKR_OK)
        rv = p11->C_GetAttributeValue(session, key.handle, &value, 1);
    key.value.resize(rv == CKR_OK ? value.ulValueLen : 0);
    return rv;
}

// The handle of the key of the label as this session sees it; false when not found. A
// process that did not make the key cannot read its value (a listed key counts as
// sensitive): it is told the value.
inline bool FindTokenKey(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, const std::string& label, CTokenKey& key)
{
    CK_ATTRIBUTE search = Attr(CKA_LABEL, label);
    CK_ULONG count = 0;
    if (p11->C_FindObjectsInit(session, &search, 1) != CKR_OK)
        return false;
    p11->C_FindObjects(session, &key.handle, 1, &count);
    p11->C_FindObjectsFinal(session);
    return count == 1;
}

inline bool IsCbc(CK_MECHANISM_TYPE mechanism)
{
    return mechanism == CKM_DES3_CBC || mechanism == CKM_AES_CBC;
}

// What the software cipher makes of in with the key, from crypto/.
inline Bytes SoftwareCipher(const CTokenKey& key, CK_MECHANISM_TYPE mechanism, bool encrypt, const Bytes& iv,
                            const Bytes& in)
{
    Bytes out(in.size());
    const bool cbc = IsCbc(mechanism);
    WNR_CIPHER_STATUS status = 1;
    if (key.type == CKK_AES) {
        WNR_AES_CTX ctx{};
        status = wnrAesInit(&ctx, encrypt ? WNR_AES_ENCRYPT : WNR_AES_DECRYPT, key.value.data(),
                            static_cast<uint32_t>(key.value.size()), cbc ? WNR_AES_MODE_CBC : WNR_AES_MODE_ECB,
                            cbc ? iv.data() : nullptr);
        if (status == 0)
            status = encrypt ? wnrAesEncrypt(&ctx, in.data(), static_cast<uint32_t>(in.size()), out.data())
                             : wnrAesDecrypt(&ctx, in.data(), static_cast<uint32_t>(in.size()), out.data());
    } else if (key.value.size() == 24) {
        WNR_3DES_CTX ctx{};
        status = wnr3DesInit(&ctx, encrypt ? WNR_DES_ENCRYPT : WNR_DES_DECRYPT, key.value.data(),
                             cbc ? WNR_DES_MODE_CBC : WNR_DES_MODE_ECB, cbc ? iv.data() : nullptr);
        if (status == 0)
            status = encrypt ? wnr3DesEncrypt(&ctx, in.data(), static_cast<uint32_t>(in.size()), out.data())
                             : wnr3DesDecrypt(&ctx, in.data(), static_cast<uint32_t>(in.size()), out.data());
    }
    if (status != 0)
        out.clear();
    return out;
}

// One operation through the module a call at a time: its Init, then each part with an
// update and the final, or the whole data with one single-part call.
class CStepwiseCipher {
public:
    CStepwiseCipher(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, const CTokenKey& key, bool cbc, bool encrypt,
                    bool singlePart, std::uint8_t seed)
        : m_p11(p11), m_session(session), m_key(key), m_encrypt(encrypt), m_singlePart(singlePart)
    {
        const bool aes = key.type == CKK_AES;
        m_mechanism = aes ? (cbc ? CKM_AES_CBC : CKM_AES_ECB) : (cbc ? CKM_DES3_CBC : CKM_DES3_ECB);
        m_iv.assign(aes ? 16 : 8, 0);
        m_input.assign(48, 0);  // whole blocks of either cipher
        for (std::size_t i = 0; i < m_iv.size(); ++i)
            m_iv[i] = static_cast<std::uint8_t>(seed * 31 + i);
        for (std::size_t i = 0; i < m_input.size(); ++i)
            m_input[i] = static_cast<std::uint8_t>(seed * 7 + i * 13);
    }

    bool Done() const { return m_step > Calls(); }

    // The next call; a description of the fault when it fails or the output is wrong,
    // empty otherwise.
    std::string Step()
    {
        // Parts that straddle the block boundaries of both ciphers.
        static const std::size_t kParts[] = {5, 19, 16, 8};
        CK_RV rv = CKR_OK;
        const std::size_t step = m_step++;
        if (step == 0) {
            CK_MECHANISM mechanism{m_mechanism, IsCbc(m_mechanism) ? m_iv.data() : nullptr,
                                   IsCbc(m_mechanism) ? static_cast<CK_ULONG>(m_iv.size()) : 0};
            rv = m_encrypt ? m_p11->C_EncryptInit(m_session, &mechanism, m_key.handle)
                           : m_p11->C_DecryptInit(m_session, &mechanism, m_key.handle);
        } else if (m_singlePart) {
            rv = Call(m_input.data(), m_input.size(), Single());
        } else if (step <= sizeof kParts / sizeof kParts[0]) {
            std::size_t at = 0;
            for (std::size_t i = 0; i + 1 < step; ++i)
                at += kParts[i];
            rv = Call(m_input.data() + at, kParts[step - 1], Update());
        } else {
            rv = Call(nullptr, 0, Final());
        }
        if (rv != CKR_OK)
            return Name() + " call " + std::to_string(step) + " answered " + std::to_string(rv);
        if (Done() && m_output != SoftwareCipher(m_key, m_mechanism, m_encrypt, m_iv, m_input))
            return Name() + " gave other bytes than the software cipher with its key";
        return "";
    }

private:
    using Part = CK_RV (*)(CK_FUNCTION_LIST*, CK_SESSION_HANDLE, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*);

    std::size_t Calls() const { return m_singlePart ? 1 : 5; }

    Part Single() const
    {
        return m_encrypt ? [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out,
                              CK_ULONG* outLen) { return p->C_Encrypt(s, const_cast<CK_BYTE*>(in), n, out, outLen); }
                         : [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out,
                              CK_ULONG* outLen) { return p->C_Decrypt(s, const_cast<CK_BYTE*>(in), n, out, outLen); };
    }
    Part Update() const
    {
        return m_encrypt
                   ? [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out,
                        CK_ULONG* outLen) { return p->C_EncryptUpdate(s, const_cast<CK_BYTE*>(in), n, out, outLen); }
                   : [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, const CK_BYTE* in, CK_ULONG n, CK_BYTE* out,
                        CK_ULONG* outLen) { return p->C_DecryptUpdate(s, const_cast<CK_BYTE*>(in), n, out, outLen); };
    }
    Part Final() const
    {
        return m_encrypt ? [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, const CK_BYTE*, CK_ULONG, CK_BYTE* out,
                              CK_ULONG* outLen) { return p->C_EncryptFinal(s, out, outLen); }
                         : [](CK_FUNCTION_LIST* p, CK_SESSION_HANDLE s, const CK_BYTE*, CK_ULONG, CK_BYTE* out,
                              CK_ULONG* outLen) { return p->C_DecryptFinal(s, out, outLen); };
    }

    CK_RV Call(const CK_BYTE* in, std::size_t length, Part part)
    {
        Bytes out(64, 0);
        CK_ULONG outLen = out.size();
        const CK_RV rv = part(m_p11, m_session, in, length, out.data(), &outLen);
        if (rv == CKR_OK)
            m_output.insert(m_output.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outLen));
        return rv;
    }

    std::string Name() const
    {
        return std::string(m_key.type == CKK_AES ? "AES" : "DES3") + (IsCbc(m_mechanism) ? " CBC" : " ECB") +
               (m_encrypt ? " encryption" : " decryption") + (m_singlePart ? " (single part)" : " (in parts)");
    }

    CK_FUNCTION_LIST* m_p11;
    CK_SESSION_HANDLE m_session;
    CTokenKey m_key;
    CK_MECHANISM_TYPE m_mechanism = 0;
    bool m_encrypt;
    bool m_singlePart;
    Bytes m_iv;
    Bytes m_input;
    Bytes m_output;
    std::size_t m_step = 0;
};

// Rounds of four operations at once, a call of each in turn: on two sessions, each
// encrypting with one key and decrypting with the other, ECB beside CBC, in parts and in
// single calls. The faults found, empty when every call succeeded with the right bytes.
inline std::vector<std::string> RunCipherRounds(CK_FUNCTION_LIST* p11, const CK_SESSION_HANDLE (&sessions)[2],
                                                const CTokenKey& des3, const CTokenKey& aes, std::uint8_t seed)
{
    std::vector<std::string> faults;
    for (int round = 0; round < 4; ++round) {
        const bool singlePart = round >= 2;
        std::vector<CStepwiseCipher> operations;
        for (int i = 0; i < 4; ++i) {
            const CTokenKey& key = (i == 0 || i == 3) ? des3 : aes;
            operations.emplace_back(p11, sessions[i / 2], key, (round + i) % 2 == 1, i % 2 == 0, singlePart,
                                    static_cast<std::uint8_t>(seed + round * 4 + i));
        }
        for (bool more = true; more;) {
            more = false;
            for (CStepwiseCipher& operation : operations) {
                if (operation.Done())
                    continue;
                const std::string fault = operation.Step();
                if (!fault.empty())
                    faults.push_back(fault);
                more = more || !operation.Done();
            }
        }
    }
    return faults;
}

}  // namespace p11test
