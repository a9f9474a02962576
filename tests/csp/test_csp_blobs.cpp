// Key blobs without a key present: public keys moved to and from Wine's rsaenh, session
// keys wrapped in software under an rsaenh key and unwrapped there, RSA encryption and
// signature verification with imported public keys, and the blob error tables.
#include "csp_key_exports.h"
#include "csp_objects.h"
#include "csp_rsaenh_peer.h"
#include "csp_test_support.h"
#include "common/test_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using csptest::Bytes;
using csptest::kProviderName;
using testdata::ToHex;

// At 22 bytes the message is no multiple of the 8- or 16-byte cipher blocks, so the block ciphers
// have to pad it, and it still fits one 1024-bit RSA block, which takes at most 117 bytes with
// PKCS #1 padding.
const Bytes kMessage = {'a', ' ', 'm', 'e', 's', 's', 'a', 'g', 'e', ' ', 'f', 'o', 'r', ' ', 't', 'h', 'e',
                        ' ', 'p', 'e', 'e', 'r'};

// Holds one context on each side, so that a test can make a key in one provider and use it in the
// other. Ours is verify-only, which opens without a device.
class CspBlobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        peer = csptest::Rsaenh();
        ASSERT_NE(0u, peer);
        ASSERT_TRUE(CryptAcquireContextA(&ours, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    }
    // Runs even when an assertion in SetUp stopped it halfway; the handles start at 0 so that it
    // then has a defined value to pass.
    void TearDown() override
    {
        CryptReleaseContext(ours, 0);
        CryptReleaseContext(peer, 0);
    }

    // CryptGenKey takes the key length in the upper 16 bits of its flags: 1024 bits become
    // 0x04000000. The pair also becomes the peer context's pair for that keySpec, which is how
    // signing with AT_SIGNATURE later finds it. A failure is recorded but does not stop the
    // caller, which then gets 0.
    HCRYPTKEY PeerPair(DWORD keySpec, DWORD bits = 1024)
    {
        HCRYPTKEY key = 0;
        EXPECT_TRUE(CryptGenKey(peer, keySpec, (bits << 16) | CRYPT_EXPORTABLE, &key));
        return key;
    }

    HCRYPTPROV peer = 0;
    HCRYPTPROV ours = 0;
};

TEST_F(CspBlobs, PublicKeyBlobsComeBackUnchanged)
{
    for (DWORD bits : {1024u, 2048u}) {
        const Bytes blob = csptest::ExportBlob(PeerPair(AT_KEYEXCHANGE, bits), 0, PUBLICKEYBLOB);
        // 8 bytes of blob header and 12 of RSA header precede the modulus: 148 bytes for 1024
        // bits, 276 for 2048.
        ASSERT_EQ(bits / 8 + 20, blob.size());
        const HCRYPTKEY imported = csptest::ImportBlob(ours, blob);
        ASSERT_NE(0u, imported) << std::hex << GetLastError();
        EXPECT_EQ(ToHex(blob), ToHex(csptest::ExportBlob(imported, 0, PUBLICKEYBLOB)));
        DWORD length = 0;
        DWORD size = sizeof length;
        ASSERT_TRUE(CryptGetKeyParam(imported, KP_KEYLEN, reinterpret_cast<BYTE*>(&length), &size, 0));
        EXPECT_EQ(bits, length);
    }
}

// Session keys of ours wrapped under an imported rsaenh key: rsaenh unwraps them and
// decrypts our ciphertext.
TEST_F(CspBlobs, OurSimpleBlobsOpenInRsaenh)
{
    const HCRYPTKEY peerExchange = PeerPair(AT_KEYEXCHANGE);
    // Only the public half crosses over, so our side can wrap under this key but needs the peer's
    // pair to unwrap.
    const HCRYPTKEY wrap = csptest::ImportBlob(ours, csptest::ExportBlob(peerExchange, 0, PUBLICKEYBLOB));
    ASSERT_NE(0u, wrap);
    for (ALG_ID algId : {CALG_AES_128, CALG_AES_256, CALG_3DES, CALG_RC4}) {
        SCOPED_TRACE(algId);
        HCRYPTKEY session = 0;
        // A simple blob carries no salt, so the RC4 key is made without one; otherwise the two
        // sides would not key the cipher alike.
        ASSERT_TRUE(CryptGenKey(ours, algId, algId == CALG_RC4 ? CRYPT_NO_SALT : 0, &session));
        const Bytes blob = csptest::ExportBlob(session, wrap, SIMPLEBLOB);
        // One 128-byte RSA block after 12 bytes of head: the 8-byte blob header and the 4-byte id
        // of the wrapping algorithm.
        ASSERT_EQ(128u + 12, blob.size());
        const HCRYPTKEY theirs = csptest::ImportBlob(peer, blob, peerExchange);
        ASSERT_NE(0u, theirs) << std::hex << GetLastError();
        // Each side decrypts what the other encrypted, so key bytes, mode and padding must agree
        // in both directions.
        EXPECT_EQ(kMessage, csptest::DecryptWith(theirs, csptest::EncryptWith(session, kMessage)));
        EXPECT_EQ(kMessage, csptest::DecryptWith(session, csptest::EncryptWith(theirs, kMessage)));
    }

    // A two-key triple-DES key leaves as K1 K2 K1: rsaenh's raw RSA decryption of the
    // wrapped bytes shows them.
    HCRYPTKEY twoKey = 0;
    ASSERT_TRUE(CryptGenKey(ours, CALG_3DES_112, 0, &twoKey));
    const Bytes blob = csptest::ExportBlob(twoKey, wrap, SIMPLEBLOB);
    ASSERT_EQ(140u, blob.size());
    // Skips the 12 head bytes; the RSA decryption strips the padding and leaves the bare key, 24
    // bytes although only 16 of them are distinct key material.
    const Bytes keyBytes = csptest::DecryptWith(peerExchange, Bytes(blob.begin() + 12, blob.end()));
    ASSERT_EQ(24u, keyBytes.size());
    EXPECT_EQ(ToHex(Bytes(keyBytes.begin(), keyBytes.begin() + 8)), ToHex(Bytes(keyBytes.begin() + 16, keyBytes.end())));

    // RSA encryption with the imported key, decrypted by rsaenh's pair; decryption with
    // a public key is not ours to do.
    const Bytes sealed = csptest::EncryptWith(wrap, kMessage);
    ASSERT_EQ(128u, sealed.size());
    EXPECT_EQ(kMessage, csptest::DecryptWith(peerExchange, sealed));
    // CryptDecrypt works in place, so it gets a copy.
    Bytes buffer = sealed;
    DWORD length = static_cast<DWORD>(buffer.size());
    EXPECT_FALSE(CryptDecrypt(wrap, 0, TRUE, 0, buffer.data(), &length));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), GetLastError());
}

TEST_F(CspBlobs, SignaturesOfRsaenhVerifyWithItsImportedKey)
{
    const HCRYPTKEY peerSignature = PeerPair(AT_SIGNATURE);
    const HCRYPTKEY imported = csptest::ImportBlob(ours, csptest::ExportBlob(peerSignature, 0, PUBLICKEYBLOB));
    ASSERT_NE(0u, imported);
    const Bytes signature = csptest::SignWith(peer, AT_SIGNATURE, kMessage);
    ASSERT_EQ(128u, signature.size());
    // VerifyWith gives 0 for a good signature, otherwise the last error.
    EXPECT_EQ(0u, csptest::VerifyWith(ours, imported, kMessage, signature));

    HCRYPTKEY copy = 0;
    // The duplicate must carry the public key itself, as it verifies on its own here.
    ASSERT_TRUE(CryptDuplicateKey(imported, nullptr, 0, &copy));
    EXPECT_EQ(0u, csptest::VerifyWith(ours, copy, kMessage, signature));

    // CRYPT_NOHASHOID leaves the hash algorithm's identifier out of the signed block, so the same
    // signature passes only when the verifier is given the flag too.
    const Bytes bare = csptest::SignWith(peer, AT_SIGNATURE, kMessage, CRYPT_NOHASHOID);
    EXPECT_EQ(0u, csptest::VerifyWith(ours, imported, kMessage, bare, CRYPT_NOHASHOID));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_SIGNATURE), csptest::VerifyWith(ours, imported, kMessage, bare));

    Bytes flipped = signature;
    flipped[5] ^= 1;
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_SIGNATURE), csptest::VerifyWith(ours, imported, kMessage, flipped));
    Bytes otherData = kMessage;
    otherData[0] = 'A';
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_SIGNATURE), csptest::VerifyWith(ours, imported, otherData, signature));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_SIGNATURE),
              csptest::VerifyWith(ours, imported, kMessage, Bytes(signature.begin(), signature.end() - 1)));
    // The signature is the good one, so the flags alone cause the refusal.
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), csptest::VerifyWith(ours, imported, kMessage, signature, 2));
}

// The error tables, through the exports on a verify-only context without a key.
class CspBlobErrors : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(csp.acquire(&provider, nullptr, CRYPT_VERIFYCONTEXT, nullptr)); }
    void TearDown() override { csp.release(provider, 0); }

    // Gives 0 on success, otherwise the last error, cleared beforehand so that a stale one is not
    // reported. The key handle is not passed on; a test that needs the key calls importKey itself.
    DWORD Import(const Bytes& blob, HCRYPTKEY wrap = 0, DWORD flags = 0)
    {
        HCRYPTKEY key = 0;
        SetLastError(0);
        if (csp.importKey(provider, blob.data(), static_cast<DWORD>(blob.size()), wrap, flags, &key))
            return 0;
        return GetLastError();
    }

    csptest::CKeyExports csp;
    HCRYPTPROV provider = 0;
};

// Builds a PUBLICKEYBLOB: type at 0, version at 1, reserved at 2, algorithm at 4, magic at 8, bit
// length at 12, exponent at 16, modulus from 20, numbers little-endian. The table below edits
// single bytes by these offsets.
Bytes PublicBlob(std::uint32_t bits)
{
    Bytes blob = {0x06, 0x02, 0, 0, 0x00, 0xA4, 0, 0, 'R', 'S', 'A', '1'};
    for (std::uint32_t value : {bits, 65537u})
        for (int i = 0; i < 4; ++i)
            blob.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    // The values wrap past 0xFF. The first byte is the least significant, so 0xC1 makes the
    // modulus odd.
    for (std::uint32_t i = 0; i < bits / 8; ++i)
        blob.push_back(static_cast<std::uint8_t>(0xC1 + i));
    return blob;
}

TEST_F(CspBlobErrors, PublicKeyBlobTable)
{
    const DWORD badData = static_cast<DWORD>(NTE_BAD_DATA);
    // Each row gives a byte offset, its new value and the expected error. The length 1024 is
    // stored as 00 04 00 00: 0x10 at offset 13 makes it 4096, and 0x08 at offset 12 makes it 1032,
    // which needs a 129-byte modulus where 128 are present.
    const csptest::BlobEdit rows[] = {
        {"Valid", 0, 0x06, 0},
        {"Version3", 1, 3, static_cast<DWORD>(NTE_BAD_VER)},
        {"Reserved", 2, 1, badData},
        {"NotRsa", 5, 0x66, badData},
        {"MagicRsa2", 11, '2', badData},
        {"BitsAbove2048", 13, 0x10, badData},
        {"BitsNotTheLength", 12, 0x08, badData},
        {"BitsNotWholeBytes", 12, 0x01, badData},  // 1025 bits: bitlen / 8 still 128
        {"UnknownType", 0, 0x55, static_cast<DWORD>(NTE_BAD_TYPE)},
        {"PrivateOnVerifyOnly", 0, 0x07, static_cast<DWORD>(NTE_PERM)},
        {"SimpleOnVerifyOnly", 0, 0x01, static_cast<DWORD>(NTE_PERM)},
    };
    for (const csptest::BlobEdit& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.error, Import(csptest::Edited(PublicBlob(1024), r)));
    }
    // Every prefix of a good blob, each in a buffer of its own size.
    const Bytes good = PublicBlob(1024);
    for (std::size_t n = 1; n < good.size(); ++n)
        EXPECT_EQ(badData, Import(Bytes(good.begin(), good.begin() + n))) << n;
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), Import(good, 0, 0x08));

    HCRYPTKEY key = 0;
    ASSERT_TRUE(csp.importKey(provider, good.data(), static_cast<DWORD>(good.size()), 0, 0, &key));
    // Ample room, so that the next refusals cannot come from the buffer size.
    DWORD length = 2048;
    Bytes out(length);
    EXPECT_FALSE(csp.exportKey(provider, key, 0, PRIVATEKEYBLOB, 0, out.data(), &length));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY_STATE), GetLastError());
    EXPECT_FALSE(csp.exportKey(provider, key, 0, 0x55, 0, out.data(), &length));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_TYPE), GetLastError());
    EXPECT_FALSE(csp.exportKey(provider, key, 0, PUBLICKEYBLOB, 1, out.data(), &length));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    // One byte short of 20 + 128; the failing call must still report the size needed.
    length = 147;
    EXPECT_FALSE(csp.exportKey(provider, key, 0, PUBLICKEYBLOB, 0, out.data(), &length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(148u, length);

    // A session key wraps only under an RSA key; a session key has no public blob.
    HCRYPTKEY session = 0;
    ASSERT_TRUE(csp.genKey(provider, CALG_AES, 0, &session));
    // Reset because the call above left 148 here.
    length = 2048;
    // The session key stands in both places, as the key to export and as the wrapping key; the
    // second is what is refused.
    EXPECT_FALSE(csp.exportKey(provider, session, session, SIMPLEBLOB, 0, out.data(), &length));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), GetLastError());
    EXPECT_FALSE(csp.exportKey(provider, session, 0, PUBLICKEYBLOB, 0, out.data(), &length));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), GetLastError());
    length = 0;
    // A null buffer asks for the size only, so a length of 0 is accepted. The answer, 12 + 128,
    // follows from the wrapping key's modulus, not from the session key's length.
    EXPECT_TRUE(csp.exportKey(provider, session, key, SIMPLEBLOB, 0, nullptr, &length));
    EXPECT_EQ(140u, length);
    // A verify-only context unwraps nothing.
    out[0] = SIMPLEBLOB;
    // Just type and version are set; the expected NTE_PERM does not depend on the wrapped bytes
    // making sense.
    out[1] = 2;
    EXPECT_FALSE(csp.importKey(provider, out.data(), 140, key, 0, &session));
    EXPECT_EQ(static_cast<DWORD>(NTE_PERM), GetLastError());

    // 127 bytes against a 1024-bit key: refused before any RSA operation.
    auto createHash = csp.Get<decltype(CPCreateHash)>("CPCreateHash");
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(createHash(provider, CALG_SHA1, 0, 0, &hash));
    EXPECT_FALSE(csp.verifySignature(provider, hash, out.data(), 127, key, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_SIGNATURE), GetLastError());
    // The length is right this time, so the key's kind is what is refused.
    EXPECT_FALSE(csp.verifySignature(provider, hash, out.data(), 128, session, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), GetLastError());
}

}  // namespace
