// Key pairs on virtual keys: generated behind the PIN dialog (106, pressed by a watcher
// at every forced PIN) and the generation notice, imported from rsaenh's private blobs,
// exported as public blobs into rsaenh; session keys wrapped by rsaenh and unwrapped on
// the key; RSA both ways; verification on the key; the container's certificate.
#include "csp_key_exports.h"
#include "csp_objects.h"
#include "csp_rsaenh_peer.h"
#include "csp_test_support.h"
#include "common/device_wait_fixture.h"
#include "common/test_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

namespace {

using csptest::Bytes;
using csptest::kProviderName;
using testdata::ToHex;

const char kPin[] = "50936042";
const Bytes kMessage = {'p', 'a', 'y', ' ', '1', '0', '0', ' ', 't', 'o', ' ', 'b', 'o', 'b'};

// The defaults answer the dialog with OK. The cancelling steps in this suite pass an empty PIN
// with IDCANCEL, so the same helper covers both outcomes.
csptest::Step PinStep(const char* pin, int button = IDOK)
{
    csptest::Step step;
    step.caption = L"Verify PIN";
    step.type = pin;
    step.button = button;
    return step;
}

// Runs an operation while a watcher types the PIN into dialog 106.
template <typename Operation>
auto WithPin(Operation operation)
{
    // The watcher has to exist before the operation starts, because the call under test is still
    // waiting on the dialog when the PIN must be typed.
    csptest::CDialogWatcher watcher({PinStep(kPin)});
    auto result = operation();
    // The error code is taken before the watcher is finished and checked, since both may call
    // Windows functions that overwrite it. It is put back at the end so that callers can test
    // GetLastError() after WithPin, as the broken-blob import does.
    const DWORD error = GetLastError();
    watcher.Finish();
    // A step left over is a failure too, so WithPin belongs only around operations that really ask
    // for the PIN. Calls expected to be refused earlier are made without it.
    EXPECT_TRUE(watcher.AllDone());
    SetLastError(error);
    return result;
}

// Each test gets a fresh virtual key of the type given as parameter and two contexts: ours on
// container "k17" and peer in rsaenh. Tests pass blobs between the two, so a result is checked by
// an independent implementation and not just by the provider against itself.
class CspKeyPairs : public ::testing::TestWithParam<std::uint8_t> {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(WNR_OK, wnrTokenEstablishContext()); }
    void SetUp() override
    {
        // The virtual key goes in first, because creating the container below needs a device to
        // hold it.
        serial = csptest::Insert(GetParam());
        peer = csptest::Rsaenh();
        ASSERT_NE(0u, peer);
        // CRYPT_NEWKEYSET creates "k17" without key pairs. Tests add the pairs they need, and some
        // open the container again by this name.
        ASSERT_TRUE(CryptAcquireContextA(&ours, "k17", kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    }
    void TearDown() override
    {
        // The contexts are released before the virtual keys are removed, so the provider can still
        // reach its device while it closes them.
        CryptReleaseContext(ours, 0);
        CryptReleaseContext(peer, 0);
        csptest::RemoveAll();
    }

    HCRYPTKEY PeerPair(DWORD keySpec)
    {
        HCRYPTKEY key = 0;
        // The upper 16 bits of the flags carry the modulus length: 1024 << 16 is 0x04000000.
        // CRYPT_EXPORTABLE is needed because some tests export the pair as a PRIVATEKEYBLOB.
        EXPECT_TRUE(CryptGenKey(peer, keySpec, (1024u << 16) | CRYPT_EXPORTABLE, &key));
        return key;
    }

    // With flags 0 the pair has 1024 bits, as the 148-byte public blob in the exchange test shows;
    // 0x08000000 asks for 2048.
    HCRYPTKEY GenPair(DWORD keySpec, DWORD flags = 0)
    {
        return WithPin([&] {
            HCRYPTKEY key = 0;
            // The lambda returns a value, so a fatal ASSERT cannot be used here. A failed
            // generation returns 0, and callers check for that before using the handle.
            EXPECT_TRUE(CryptGenKey(ours, keySpec, flags, &key)) << std::hex << GetLastError();
            return key;
        });
    }

    std::string serial;
    HCRYPTPROV peer = 0;
    HCRYPTPROV ours = 0;
};

TEST_P(CspKeyPairs, ExchangePairWorksWithRsaenh)
{
    const HCRYPTKEY exchange = GenPair(AT_KEYEXCHANGE);
    ASSERT_NE(0u, exchange);
    const Bytes publicBlob = csptest::ExportBlob(exchange, 0, PUBLICKEYBLOB);
    // 8 bytes of BLOBHEADER, 12 of RSAPUBKEY and a 128-byte modulus make 148.
    ASSERT_EQ(148u, publicBlob.size());
    const HCRYPTKEY inPeer = csptest::ImportBlob(peer, publicBlob);
    ASSERT_NE(0u, inPeer);

    // RSA output needs the modulus length: a smaller buffer learns it.
    Bytes buffer(kMessage.size() + 16);
    std::copy(kMessage.begin(), kMessage.end(), buffer.begin());
    DWORD length = static_cast<DWORD>(kMessage.size());
    // The buffer holds 14 + 16 = 30 bytes, less than the 128 of one RSA block. The call must fail
    // and still report the needed size in length.
    EXPECT_FALSE(CryptEncrypt(exchange, 0, TRUE, 0, buffer.data(), &length, static_cast<DWORD>(buffer.size())));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(128u, length);
    // Encrypted on the key to our own pair, and decrypted there.
    const Bytes own = csptest::EncryptWith(exchange, kMessage);
    ASSERT_EQ(128u, own.size());
    // The public-key operation above runs without a watcher; the private-key operation asks for
    // the PIN and so goes through WithPin.
    EXPECT_EQ(kMessage, WithPin([&] { return csptest::DecryptWith(exchange, own); }));

    // rsaenh encrypts to our pair; the key decrypts.
    const Bytes sealed = csptest::EncryptWith(inPeer, kMessage);
    EXPECT_EQ(kMessage, WithPin([&] { return csptest::DecryptWith(exchange, sealed); }));

    // rsaenh wraps its session keys under our public key; the key unwraps them.
    for (ALG_ID algId : {CALG_AES_128, CALG_AES_256, CALG_3DES, CALG_RC4}) {
        SCOPED_TRACE(algId);
        HCRYPTKEY theirs = 0;
        ASSERT_TRUE(CryptGenKey(peer, algId, CRYPT_EXPORTABLE, &theirs));
        const Bytes blob = csptest::ExportBlob(theirs, inPeer, SIMPLEBLOB);
        // 8 bytes of BLOBHEADER, 4 for the wrapping ALG_ID and one 128-byte RSA block make 140.
        // The size is the same for the four algorithms, because the padding fills the block
        // whatever the session key's length.
        ASSERT_EQ(140u, blob.size());
        const HCRYPTKEY unwrapped = WithPin([&] { return csptest::ImportBlob(ours, blob, exchange); });
        ASSERT_NE(0u, unwrapped) << std::hex << GetLastError();
        // rsaenh encrypts and our provider decrypts, so the round trip fails unless the key bytes
        // and also the default mode, IV and padding agree.
        EXPECT_EQ(kMessage, csptest::DecryptWith(unwrapped, csptest::EncryptWith(theirs, kMessage)));
    }

    // A wrapped key that does not decrypt is bad data; a cancelled PIN keeps its code.
    HCRYPTKEY theirs = 0;
    ASSERT_TRUE(CryptGenKey(peer, CALG_AES_128, CRYPT_EXPORTABLE, &theirs));
    Bytes blob = csptest::ExportBlob(theirs, inPeer, SIMPLEBLOB);
    Bytes broken = blob;
    // The encrypted key starts at offset 12, so this damages its ninth byte and leaves both
    // headers valid. The fault can show only after the RSA decryption, which is why the PIN is
    // still asked for.
    broken[20] ^= 0xFF;
    EXPECT_EQ(0u, WithPin([&] { return csptest::ImportBlob(ours, broken, exchange); }));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_DATA), GetLastError());
    {
        csptest::CDialogWatcher watcher({PinStep("", IDCANCEL)});
        // The undamaged blob is used, so the cancelled dialog is the one reason for failure. The
        // error is read before Finish(), which could overwrite it.
        EXPECT_EQ(0u, csptest::ImportBlob(ours, blob, exchange));
        EXPECT_EQ(0x90001001u, GetLastError());
        watcher.Finish();
    }
    // The wrapping ALG_ID must be the key's.
    HCRYPTKEY session = 0;
    ASSERT_TRUE(CryptGenKey(ours, CALG_AES_128, 0, &session));
    // Bytes 8 to 11 hold the wrapping ALG_ID in little-endian order. CALG_RSA_KEYX, 0xA400, is
    // stored as 00 A4; writing 00 24 makes it 0x2400. No watcher runs for the import below, so the
    // mismatch must be refused before a PIN dialog opens.
    blob[8] = 0x00;
    blob[9] = 0x24;  // CALG_RSA_SIGN
    EXPECT_EQ(0u, csptest::ImportBlob(ours, blob, exchange));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_ALGID), GetLastError());

    // Our session key wrapped on the key under our own public key comes back.
    const Bytes ownBlob = csptest::ExportBlob(session, exchange, SIMPLEBLOB);
    ASSERT_EQ(140u, ownBlob.size());
    const HCRYPTKEY back = WithPin([&] { return csptest::ImportBlob(ours, ownBlob, exchange); });
    ASSERT_NE(0u, back);
    EXPECT_EQ(kMessage, csptest::DecryptWith(back, csptest::EncryptWith(session, kMessage)));
}

TEST_P(CspKeyPairs, PrivateBlobOfRsaenhGoesOntoTheKey)
{
    const HCRYPTKEY peerSignature = PeerPair(AT_SIGNATURE);
    const Bytes privateBlob = csptest::ExportBlob(peerSignature, 0, PRIVATEKEYBLOB);
    // The 20 header bytes are followed by the modulus and private exponent of 128 bytes each and
    // five values of 64 bytes (two primes, two exponents, one coefficient): 256 + 320 = 576, or
    // 9/16 of the bit length, 596 in total.
    ASSERT_EQ(20u + 9 * 1024 / 16, privateBlob.size());
    // No key specification is passed. The blob's own algorithm field decides that this becomes the
    // signature pair, which CryptGetUserKey(AT_SIGNATURE) then finds.
    const HCRYPTKEY imported = WithPin([&] { return csptest::ImportBlob(ours, privateBlob); });
    ASSERT_NE(0u, imported) << std::hex << GetLastError();

    // The key holds rsaenh's modulus, and verifies rsaenh's signature on the key.
    EXPECT_EQ(ToHex(csptest::ExportBlob(peerSignature, 0, PUBLICKEYBLOB)),
              ToHex(csptest::ExportBlob(imported, 0, PUBLICKEYBLOB)));
    HCRYPTKEY user = 0;
    ASSERT_TRUE(CryptGetUserKey(ours, AT_SIGNATURE, &user));
    const Bytes signature = csptest::SignWith(peer, AT_SIGNATURE, kMessage);
    // VerifyWith gives 0 for a good signature and the error code otherwise.
    EXPECT_EQ(0u, csptest::VerifyWith(ours, user, kMessage, signature));
    Bytes flipped = signature;
    // CryptoAPI signatures are little-endian, so this flips a bit in the least significant byte.
    // The signature keeps its length and fails on its value.
    flipped[0] ^= 0x80;
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_SIGNATURE), csptest::VerifyWith(ours, user, kMessage, flipped));

    // Signed on the key with rsaenh's pair: the very same bytes (PKCS#1 v1.5 is
    // deterministic).
    EXPECT_EQ(ToHex(signature), ToHex(WithPin([&] { return csptest::SignWith(ours, AT_SIGNATURE, kMessage); })));

    // No exchange pair in the container.
    EXPECT_FALSE(CryptGetUserKey(ours, AT_KEYEXCHANGE, &user));
    EXPECT_EQ(static_cast<DWORD>(NTE_NO_KEY), GetLastError());
}

TEST_P(CspKeyPairs, PrivateBlobTable)
{
    const Bytes good = csptest::ExportBlob(PeerPair(AT_KEYEXCHANGE), 0, PRIVATEKEYBLOB);
    ASSERT_EQ(596u, good.size());
    const DWORD badData = static_cast<DWORD>(NTE_BAD_DATA);
    // Each row changes one byte of a valid blob: offset, new value, expected error. Offset 5 is
    // the high byte of the key's ALG_ID, offset 11 the last character of the "RSA2" magic. Offset
    // 13 turns the bit length 0x0400 into 0x0600, which is 1536, and offset 16 turns the exponent
    // 0x00010001 into 0x00010003.
    const csptest::BlobEdit rows[] = {
        {"Version3", 1, 3, static_cast<DWORD>(NTE_BAD_VER)},
        {"Reserved", 3, 1, badData},
        {"NotRsa", 5, 0x66, badData},
        {"MagicRsa1", 11, '1', badData},
        {"Bits1536", 13, 0x06, badData},
        {"PublicExponent3", 16, 3, badData},
    };
    // Reading the log also empties it. Without this call the traffic from creating the container
    // would still be there at the final check.
    const std::vector<std::string> before = csptest::Apdus(serial);
    for (const csptest::BlobEdit& r : rows) {
        SCOPED_TRACE(r.name);
        // No watcher runs here, so a row that got as far as the PIN dialog would block the test.
        EXPECT_EQ(0u, csptest::ImportBlob(ours, csptest::Edited(good, r)));
        EXPECT_EQ(r.error, GetLastError());
    }
    // 595 bytes: the headers are intact, but the last private value is one byte short of what the
    // bit length requires.
    EXPECT_EQ(0u, csptest::ImportBlob(ours, Bytes(good.begin(), good.end() - 1)));
    EXPECT_EQ(badData, GetLastError());
    // Refused before anything was sent.
    EXPECT_TRUE(csptest::Apdus(serial).empty());
}

// A cancelled generation leaves the context's key-size code as it was; a container key
// taken into a context without a key reaches no key from there.
TEST_P(CspKeyPairs, FailuresKeepTheContext)
{
    // The provider's exports are called directly, without CryptoAPI in between. That gives access
    // to the records behind the handles and allows a key of one context to be passed together with
    // another context.
    csptest::CKeyExports csp;
    HCRYPTPROV raw = 0;
    ASSERT_TRUE(csp.acquire(&raw, "k17", 0, nullptr));
    const auto* context = csptest::RecordOf<CSP_CONTEXT>(raw);
    const std::uint8_t before = context->container.keySize2;
    HCRYPTKEY key = 0;
    {
        csptest::CDialogWatcher watcher({PinStep("", IDCANCEL)});
        // 2048 bits are requested because the container has no pair of that size: a size code
        // stored before the PIN was accepted would show up in keySize2 below.
        EXPECT_FALSE(csp.genKey(raw, AT_SIGNATURE, 0x08000000, &key));
        EXPECT_EQ(0x90001001u, GetLastError());
        watcher.Finish();
    }
    EXPECT_EQ(before, context->container.keySize2);
    // Bit 0x02 of the container flags must also still be clear after the cancelled attempt.
    EXPECT_EQ(0, context->container.flags & 0x02);

    ASSERT_TRUE(WithPin([&] { return csp.genKey(raw, AT_KEYEXCHANGE, 0, &key); }));
    // The virtual key must be gone before the next acquire, so that the verify-only context finds
    // no device. The handle in key outlives the removal and is what gets duplicated.
    csptest::RemoveAll();
    HCRYPTPROV keyless = 0;
    ASSERT_TRUE(csp.acquire(&keyless, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
    ASSERT_EQ(nullptr, csptest::RecordOf<CSP_CONTEXT>(keyless)->device);
    HCRYPTKEY copy = 0;
    // The duplicate is made in the keyless context from a key of the other one. The four calls
    // below therefore see a container key but no device, and each must answer NTE_NO_KEY.
    ASSERT_TRUE(csp.duplicateKey(keyless, key, nullptr, 0, &copy));
    BYTE out[300] = {};
    DWORD length = sizeof out;
    EXPECT_FALSE(csp.exportKey(keyless, copy, 0, PUBLICKEYBLOB, 0, out, &length));
    EXPECT_EQ(static_cast<DWORD>(NTE_NO_KEY), GetLastError());
    // length is set again before each call, because it is both input and output and the previous
    // call may have changed it.
    length = sizeof out;
    EXPECT_FALSE(csp.getKeyParam(keyless, copy, KP_CERTIFICATE, out, &length, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_NO_KEY), GetLastError());
    // 16 bytes of data in a 300-byte buffer leave room for a whole RSA block, so a short buffer
    // cannot be the reason for the refusal. The 128 bytes for decryption below are likewise one
    // full block of the 1024-bit pair.
    length = 16;
    EXPECT_FALSE(csp.encrypt(keyless, copy, 0, TRUE, 0, out, &length, sizeof out));
    EXPECT_EQ(static_cast<DWORD>(NTE_NO_KEY), GetLastError());
    length = 128;
    EXPECT_FALSE(csp.decrypt(keyless, copy, 0, TRUE, 0, out, &length));
    EXPECT_EQ(static_cast<DWORD>(NTE_NO_KEY), GetLastError());
    csp.release(keyless, 0);
    csp.release(raw, 0);
}

TEST_P(CspKeyPairs, SignaturePairOf2048Bits)
{
    // 2048 << 16 is 0x08000000.
    const HCRYPTKEY signature = GenPair(AT_SIGNATURE, 0x08000000);
    ASSERT_NE(0u, signature);
    DWORD bits = 0;
    DWORD size = sizeof bits;
    ASSERT_TRUE(CryptGetKeyParam(signature, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &size, 0));
    EXPECT_EQ(2048u, bits);
    const Bytes publicBlob = csptest::ExportBlob(signature, 0, PUBLICKEYBLOB);
    // The same 20 header bytes as for 1024 bits, now with a 256-byte modulus.
    ASSERT_EQ(276u, publicBlob.size());

    // The context's pair is 2048 bits now: signing asks for 256 bytes, and rsaenh
    // verifies the signature with our exported public key.
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(ours, CALG_SHA1, 0, 0, &hash));
    DWORD length = 0;
    // A null buffer asks only for the size, which depends on the pair and not on the data. No
    // watcher is running, so this query must not open the PIN dialog.
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &length));
    EXPECT_EQ(256u, length);
    CryptDestroyHash(hash);
    const Bytes signed2048 = WithPin([&] { return csptest::SignWith(ours, AT_SIGNATURE, kMessage); });
    ASSERT_EQ(256u, signed2048.size());
    const HCRYPTKEY inPeer = csptest::ImportBlob(peer, publicBlob);
    ASSERT_NE(0u, inPeer);
    EXPECT_EQ(0u, csptest::VerifyWith(peer, inPeer, kMessage, signed2048));
    EXPECT_EQ(0u, csptest::VerifyWith(ours, signature, kMessage, signed2048));
    HCRYPTKEY refused = 0;
    // 1536 << 16 is 0x06000000, a length the provider does not generate. The refusal has to come
    // before the PIN dialog, since no watcher is there to answer it.
    EXPECT_FALSE(CryptGenKey(ours, AT_SIGNATURE, 0x06000000, &refused));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
}

// Builds a DER SEQUENCE of exactly length bytes in total, with a correct head and 0x5A as filler.
// For 40 the head is 30 26, as 38 bytes follow it; for 1200 it is 30 82 04 AC, as 1196 bytes
// follow. The content is no real certificate; the tests rely on the head and on the bytes coming
// back unchanged.
Bytes Certificate(std::size_t length)
{
    Bytes der(length, 0x5A);
    der[0] = 0x30;
    if (length - 2 < 0x80) {
        der[1] = static_cast<std::uint8_t>(length - 2);
    } else {
        der[1] = 0x82;
        der[2] = static_cast<std::uint8_t>((length - 4) >> 8);
        der[3] = static_cast<std::uint8_t>(length - 4);
    }
    return der;
}

TEST_P(CspKeyPairs, CertificateWriteKeepsOneContainerAndSignals)
{
    const HCRYPTKEY exchange = GenPair(AT_KEYEXCHANGE);
    ASSERT_NE(0u, exchange);
    HCRYPTPROV other = 0;
    // A second container is put on the key so that its removal by the certificate write can be
    // seen. Its context is closed at once; only the container matters.
    ASSERT_TRUE(CryptAcquireContextA(&other, "k17-other", kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    CryptReleaseContext(other, 0);
    // The event is opened, not created, so the assertion also requires that it already exists. The
    // reset makes sure that a signal seen later comes from the writes in this test.
    HANDLE event = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, "Global\\ZEUK_EVENT_CERT_CHANGE_X64");
    ASSERT_NE(nullptr, event);
    ResetEvent(event);

    // Longer than the key stores: nothing is sent.
    csptest::Apdus(serial);
    const Bytes tooLong = Certificate(4097);
    // CryptSetKeyParam passes no length for the certificate. The provider has to take the size
    // from the DER head: here 4 + 4093 = 4097.
    EXPECT_FALSE(CryptSetKeyParam(exchange, KP_CERTIFICATE, tooLong.data(), 0));
    EXPECT_EQ(0x90000009u, GetLastError());
    EXPECT_TRUE(csptest::Apdus(serial).empty());
    Bytes badHead = Certificate(300);
    // 0x83 announces three length bytes instead of two, a form of head that is refused as bad
    // data.
    badHead[1] = 0x83;
    EXPECT_FALSE(CryptSetKeyParam(exchange, KP_CERTIFICATE, badHead.data(), 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_DATA), GetLastError());
    DWORD length = 0;
    // NTE_BAD_UID means there is no certificate to read, which also shows that the two refused
    // writes left nothing behind.
    EXPECT_FALSE(CryptGetKeyParam(exchange, KP_CERTIFICATE, nullptr, &length, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_UID), GetLastError());

    // A short-form head, then a long one; each reads back as written.
    for (std::size_t size : {std::size_t{40}, std::size_t{1200}}) {
        const Bytes der = Certificate(size);
        ASSERT_TRUE(CryptSetKeyParam(exchange, KP_CERTIFICATE, der.data(), 0)) << std::hex << GetLastError();
        length = 0;
        ASSERT_TRUE(CryptGetKeyParam(exchange, KP_CERTIFICATE, nullptr, &length, 0));
        ASSERT_EQ(size, length);
        Bytes read(length);
        ASSERT_TRUE(CryptGetKeyParam(exchange, KP_CERTIFICATE, read.data(), &length, 0));
        EXPECT_EQ(der, read);
    }
    // A timeout of 0 tests the state without waiting. The second process must still find the event
    // set after this wait, so it has to be a manual-reset event, and ResetEvent may come only
    // after that process has finished.
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event, 0));
    // Another process sees the event set.
    EXPECT_EQ(0u, csptest::RunSecondProcess("CspCertEvent.*", "event"));
    ResetEvent(event);
    CloseHandle(event);

    // The other container is gone; ours stays.
    HCRYPTPROV gone = 0;
    EXPECT_FALSE(CryptAcquireContextA(&gone, "k17-other", kProviderName, PROV_RSA_FULL, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_KEYSET_NOT_DEF), GetLastError());
    HCRYPTPROV kept = 0;
    ASSERT_TRUE(CryptAcquireContextA(&kept, "k17", kProviderName, PROV_RSA_FULL, 0));
    CryptReleaseContext(kept, 0);

    // A verify-only context writes no certificate.
    csptest::CKeyExports csp;
    HCRYPTPROV verifyOnly = 0;
    ASSERT_TRUE(csp.acquire(&verifyOnly, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
    const Bytes imported = csptest::ExportBlob(exchange, 0, PUBLICKEYBLOB);
    HCRYPTKEY key = 0;
    // Importing a public blob works without a container and gives a valid key handle, so the
    // refusal below concerns the write and not the key.
    ASSERT_TRUE(csp.importKey(verifyOnly, imported.data(), static_cast<DWORD>(imported.size()), 0, 0, &key));
    EXPECT_FALSE(csp.setKeyParam(verifyOnly, key, KP_CERTIFICATE, Certificate(40).data(), 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_PERM), GetLastError());
    csp.release(verifyOnly, 0);
}

// CryptoAPI hands a provider the handles of another provider's keys and hashes as they
// are, as wrapping keys, public keys, optional hashes and base data: rsaenh's are
// refused with the code of their kind, and the provider goes on working.
TEST_P(CspKeyPairs, RsaenhHandlesAreRefused)
{
    const HCRYPTKEY theirKey = PeerPair(AT_KEYEXCHANGE);
    HCRYPTHASH theirHash = 0;
    ASSERT_TRUE(CryptCreateHash(peer, CALG_SHA1, 0, 0, &theirHash));
    HCRYPTKEY session = 0;
    ASSERT_TRUE(CryptGenKey(ours, CALG_DES, 0, &session));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(ours, CALG_SHA1, 0, 0, &hash));
    Bytes blob(140);
    // A well-formed head: version 2, session key algorithm 0x6601 (CALG_DES), wrapped with 0xA400
    // (CALG_RSA_KEYX). The other 128 bytes stay zero. With a valid head, the foreign wrapping key
    // is what the import has to refuse.
    const BYTE head[] = {SIMPLEBLOB, 2, 0, 0, 0x01, 0x66, 0, 0, 0x00, 0xA4, 0, 0};
    std::copy(std::begin(head), std::end(head), blob.begin());
    Bytes buffer(300);
    DWORD length = 0;
    // Sets the in/out length at the moment a row runs, so no row inherits a value left by the one
    // before.
    const auto room = [&](DWORD n) {
        length = n;
        return &length;
    };
    HCRYPTKEY made = 0;
    const DWORD badKey = static_cast<DWORD>(NTE_BAD_KEY);
    const DWORD badHash = static_cast<DWORD>(NTE_BAD_HASH);
    csptest::ExpectRefused({
        {"ImportUnderTheirKey", [&] { return CryptImportKey(ours, blob.data(), 140, theirKey, 0, &made); }, badKey},
        {"ExportUnderTheirKey",
         [&] { return CryptExportKey(session, theirKey, SIMPLEBLOB, 0, buffer.data(), room(300)); }, badKey},
        {"VerifyWithTheirKey",
         [&] { return CryptVerifySignatureA(hash, buffer.data(), 128, theirKey, nullptr, 0); }, badKey},
        {"EncryptIntoTheirHash",
         [&] { return CryptEncrypt(session, theirHash, TRUE, 0, buffer.data(), room(8), 300); }, badHash},
        {"DecryptIntoTheirHash", [&] { return CryptDecrypt(session, theirHash, TRUE, 0, buffer.data(), room(8)); },
         badHash},
        {"DeriveFromTheirHash", [&] { return CryptDeriveKey(ours, CALG_DES, theirHash, 0, &made); }, badHash},
        {"HashTheirKey", [&] { return CryptHashSessionKey(hash, theirKey, 0); }, badKey},
    });
    // None of the refused calls may have handed out a key.
    EXPECT_EQ(0u, made);
    // The same session key and hash now work together, so the refusals neither damaged nor
    // finished them. rsaenh's hash must also still be valid when it is destroyed below.
    EXPECT_TRUE(CryptHashSessionKey(hash, session, 0));
    EXPECT_TRUE(CryptEncrypt(session, hash, TRUE, 0, buffer.data(), room(8), 300));
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_TRUE(CryptDestroyHash(theirHash));
}

// Another program holds the device past the wait: every call that needs the key answers
// SCARD_E_TIMEOUT (never a verdict on the signature, the data or the container), sends
// the key nothing, and works again once the device is free.
class CspBusyDevice : public CspKeyPairs {};

TEST_P(CspBusyDevice, EveryCallOnTheKeyAnswersTheTimeOut)
{
    // Everything that needs the device or the PIN is prepared before the device is held: the pair,
    // the wrapped key and the hash with its data.
    const HCRYPTKEY exchange = GenPair(AT_KEYEXCHANGE);
    ASSERT_NE(0u, exchange);
    const HCRYPTKEY inPeer = csptest::ImportBlob(peer, csptest::ExportBlob(exchange, 0, PUBLICKEYBLOB));
    ASSERT_NE(0u, inPeer);
    HCRYPTKEY theirs = 0;
    ASSERT_TRUE(CryptGenKey(peer, CALG_AES_128, CRYPT_EXPORTABLE, &theirs));
    const Bytes simpleBlob = csptest::ExportBlob(theirs, inPeer, SIMPLEBLOB);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(ours, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, kMessage.data(), static_cast<DWORD>(kMessage.size()), 0));
    // This is no valid signature. A provider that reported a verdict would answer
    // NTE_BAD_SIGNATURE, so the expected timeout shows that none was given.
    const Bytes signature(128, 0x5A);
    csptest::Apdus(serial);

    const DWORD timeOut = static_cast<DWORD>(SCARD_E_TIMEOUT);
    BYTE buffer[300] = {};
    DWORD length = 0;
    auto room = [&length](DWORD size) {
        length = size;
        return &length;
    };
    HCRYPTKEY key = 0;
    HCRYPTPROV other = 0;
    {
        devicewait::CBusyDevice busy;
        // If the device were not really held, the calls would reach the key and the table below
        // would prove nothing.
        ASSERT_TRUE(busy.Held());
        // No watcher runs during the table. Signing and key generation must therefore time out
        // before they open the PIN dialog.
        csptest::ExpectRefused({
            {"CPGetUserKey", [&] { return CryptGetUserKey(ours, AT_KEYEXCHANGE, &key); }, timeOut},
            {"PP_ENUMCONTAINERS",
             [&] { return CryptGetProvParam(ours, PP_ENUMCONTAINERS, buffer, room(sizeof buffer), CRYPT_FIRST); },
             timeOut},
            {"CPVerifySignature",
             [&] { return CryptVerifySignatureA(hash, signature.data(), 128, exchange, nullptr, 0); }, timeOut},
            {"SIMPLEBLOB import",
             [&] {
                 return CryptImportKey(ours, simpleBlob.data(), static_cast<DWORD>(simpleBlob.size()), exchange, 0,
                                       &key);
             },
             timeOut},
            {"PUBLICKEYBLOB export",
             [&] { return CryptExportKey(exchange, 0, PUBLICKEYBLOB, 0, buffer, room(sizeof buffer)); }, timeOut},
            {"RSA encryption", [&] { return CryptEncrypt(exchange, 0, TRUE, 0, buffer, room(16), sizeof buffer); },
             timeOut},
            {"CPSignHash", [&] { return CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, buffer, room(sizeof buffer)); },
             timeOut},
            {"CPGenKey", [&] { return CryptGenKey(ours, AT_SIGNATURE, 0, &key); }, timeOut},
            {"CPAcquireContext by name",
             [&] { return CryptAcquireContextA(&other, "k17", kProviderName, PROV_RSA_FULL, 0); }, timeOut},
        });
    }
    EXPECT_TRUE(csptest::Apdus(serial).empty());

    // The device was released at the end of the block above. Two calls that timed out are repeated
    // with the same context and must succeed without any reset or new acquire.
    ASSERT_TRUE(CryptGetUserKey(ours, AT_KEYEXCHANGE, &key)) << std::hex << GetLastError();
    EXPECT_TRUE(CryptDestroyKey(key));
    ASSERT_TRUE(CryptAcquireContextA(&other, "k17", kProviderName, PROV_RSA_FULL, 0)) << std::hex << GetLastError();
    EXPECT_TRUE(CryptReleaseContext(other, 0));
    EXPECT_TRUE(CryptDestroyHash(hash));
}

// The busy-device suite runs for type 20 alone, while the other key-pair tests also run for type
// 36. The lambda names the instances, for example Type20.
INSTANTIATE_TEST_SUITE_P(Hid, CspBusyDevice, ::testing::Values(20),
                         [](const auto& info) { return "Type" + std::to_string(info.param); });

INSTANTIATE_TEST_SUITE_P(Types, CspKeyPairs, ::testing::Values(20, 36),
                         [](const auto& info) { return "Type" + std::to_string(info.param); });

// Run as a second process by the certificate test: the event as another process sees it.
TEST(CspCertEvent, SetForOtherProcesses)
{
    // In an ordinary run there is no role and nobody has set the event, so the test skips itself
    // instead of failing.
    if (csptest::SecondProcessRole() == nullptr)
        GTEST_SKIP() << "run by CspKeyPairs.CertificateWriteKeepsOneContainerAndSignals";
    // SYNCHRONIZE alone permits waiting but not resetting, so this process cannot change the state
    // for the test that started it.
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, "Global\\ZEUK_EVENT_CERT_CHANGE_X64");
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event, 0));
    CloseHandle(event);
}

}  // namespace
