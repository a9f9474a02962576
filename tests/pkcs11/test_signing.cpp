// Signatures on the virtual key through the session's signing functions: the block the
// key receives for each mechanism, the key pair an ID chooses, verification with the public
// key the token holds, the button confirmation (pressed, cancelled, timed out) and the
// batch mechanisms, and RSA encryption and decryption.
#include "signing_fixture.h"

#include "CI_confirm.h"
#include "CI_interface.h"
#include "wnr_enc.h"

#include <thread>

namespace p11test {
namespace {

TEST_F(SigningTest, KeySignsTheDigestInfoAndTheModuleVerifies)
{
    Open(20);
    CKey key = Key(CKO_PRIVATE_KEY);
    const Bytes abc = TextBytes("abc");
    Bytes signature;
    ASSERT_EQ(CKR_OK, Sign(CKM_SHA1_RSA_PKCS, key, abc, signature));
    EXPECT_EQ(128u, signature.size());
    std::vector<std::string> sent;
    for (const std::string& apdu : Trace(m_serial)) {
        if (apdu.compare(0, 4, "004a") == 0)
            sent.push_back(apdu);
        // The signature is checked with the public key the object records, not read for it.
        EXPECT_NE("0046", apdu.substr(0, 4)) << apdu;
    }
    ASSERT_EQ(1u, sent.size());
    // Pair 1 of the first container, 1024 bits, no confirmation: the DigestInfo to pad.
    EXPECT_EQ("004a1000", sent[0].substr(0, 8));
    EXPECT_NE(std::string::npos, sent[0].find(kSha1AbcInfo));
    EXPECT_EQ(CKR_OK, Verify(CKM_SHA1_RSA_PKCS, abc, signature));
    Bytes tampered = signature;
    tampered[5] ^= 1;
    EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(CKM_SHA1_RSA_PKCS, abc, tampered));
    tampered.pop_back();
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, Verify(CKM_SHA1_RSA_PKCS, abc, tampered));

    for (CK_MECHANISM_TYPE type : {CKM_MD5_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS}) {
        ASSERT_EQ(CKR_OK, Sign(type, key, abc, signature)) << type;
        EXPECT_EQ(CKR_OK, Verify(type, abc, signature)) << type;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(type == CKM_RSA_PKCS ? CKM_MD5_RSA_PKCS : CKM_RSA_PKCS, abc, signature));
    }
    SignCommands();

    // Multi-part: the same signature as single-part (PKCS#1 v1.5 is deterministic).
    CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, Sign(CKM_SHA256_RSA_PKCS, key, abc, signature));
    ASSERT_EQ(CKR_OK, CI_SignInit(&m_session, &sha256, key.Template(), key.Stored()));
    EXPECT_EQ(CKR_OK, CI_SignUpdate(&m_session, abc.data(), 1));
    EXPECT_EQ(CKR_OK, CI_SignUpdate(&m_session, abc.data() + 1, 2));
    Bytes multi(128);
    CK_ULONG length = 0;
    EXPECT_EQ(CKR_OK, CI_SignFinal(&m_session, nullptr, &length));
    EXPECT_EQ(128u, length);
    length = 127;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, CI_SignFinal(&m_session, multi.data(), &length));
    length = 128;
    EXPECT_EQ(CKR_OK, CI_SignFinal(&m_session, multi.data(), &length));
    EXPECT_EQ(signature, multi);
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, CI_Sign(&m_session, abc.data(), 3, multi.data(), &length));

    // Sign-recover gives the raw signature; verify-recover returns the data.
    CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, CI_SignRecoverInit(&m_session, &raw, key.Template(), key.Stored()));
    length = 128;
    ASSERT_EQ(CKR_OK, CI_SignRecover(&m_session, abc.data(), 3, multi.data(), &length));
    CKey pub = Key(CKO_PUBLIC_KEY);
    ASSERT_EQ(CKR_OK, CI_VerifyRecoverInit(&m_session, &raw, pub.Template(), pub.Stored()));
    Bytes recovered(128);
    length = 2;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, CI_VerifyRecover(&m_session, multi.data(), 128, recovered.data(), &length));
    EXPECT_EQ(3u, length);
    EXPECT_EQ(0u, m_session.operations.verify.active);
}

// A private-key object names the one pair it was listed for: another pair in its place
// (same container, same name) signs and deciphers nothing through it. A pair of another
// size is refused before anything is sent to it; one of the same size signs, and its
// signature, which the recorded key does not open, is no answer.
TEST_F(SigningTest, AnotherPairInThePlaceOfTheObjectsIsNotUsed)
{
    Open(20);
    ASSERT_EQ(0u, CI_I_GenRSAKeyPair(m_slot->device, 1024, Bytes8("other"), 5, Bytes8("other"), 5));
    WNR_RSA_PUBLIC_KEY wider = PublicKey();
    wider.bits = 2048;
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    Bytes signature, cipher(256, 0x11), plain(256);
    for (const WNR_RSA_PUBLIC_KEY& recorded : {wider, PublicKey("other", "other")}) {
        // The object of "sig", recorded with another pair's public key.
        CKey stale;
        stale.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Value(CKA_LABEL, TextBytes("sig")).Value(CKA_ID, TextBytes("sig"));
        stale.ListedPair(recorded);
        SignCommands();
        CK_ULONG plainLen = plain.size();
        EXPECT_EQ(CKR_KEY_HANDLE_INVALID, Sign(CKM_SHA1_RSA_PKCS, stale, TextBytes("abc"), signature)) << recorded.bits;
        EXPECT_EQ(recorded.bits == 2048 ? 0u : 1u, SignCommands().size()) << recorded.bits;
        ASSERT_EQ(CKR_OK, CI_DecryptInit(&m_session, &rsa, stale.Template(), stale.Stored())) << recorded.bits;
        EXPECT_EQ(CKR_KEY_HANDLE_INVALID, CI_Decrypt(&m_session, cipher.data(), recorded.bits / 8, plain.data(), &plainLen))
            << recorded.bits;
        EXPECT_TRUE(SignCommands().empty()) << "nothing deciphered";
    }
}

TEST_F(SigningTest, KeyClassSessionAndIdChooseWhatSigns)
{
    Open(20);
    ASSERT_EQ(0u, CI_I_GenRSAKeyPair(m_slot->device, 1024, Bytes8("sig"), 3, Bytes8("sig#3"), 5));
    SignCommands();
    CKey pair2 = Key(CKO_PRIVATE_KEY, "sig", "sig#3");
    Bytes signature;
    ASSERT_EQ(CKR_OK, Sign(CKM_SHA1_RSA_PKCS, pair2, TextBytes("abc"), signature));
    EXPECT_EQ("004a2000", SignCommands().at(0).substr(0, 8));
    // A 2048-bit pair in the second container: the block goes with an extended length.
    ASSERT_EQ(0u, CI_I_GenRSAKeyPair(m_slot->device, 2048, Bytes8("big"), 3, Bytes8("big"), 3));
    SignCommands();
    CKey big = Key(CKO_PRIVATE_KEY, "big", "big");
    big.Value(CKA_MODULUS, Bytes(256, 0xC5));
    ASSERT_EQ(CKR_OK, Sign(CKM_SHA1_RSA_PKCS, big, TextBytes("abc"), signature));
    EXPECT_EQ(256u, signature.size());
    const std::string command = SignCommands().at(0);
    EXPECT_EQ("004a", command.substr(0, 4));
    EXPECT_EQ("00000100", command.substr(6, 8));  // P2 0, then Lc 256 in three bytes

    // Only a private key signs, and only in a user session.
    CKey pub = Key(CKO_PUBLIC_KEY);
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, Sign(CKM_SHA1_RSA_PKCS, pub, TextBytes("abc"), signature));
    CKey key = Key(CKO_PRIVATE_KEY);
    m_session.state = CKS_RW_PUBLIC_SESSION;
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Sign(CKM_SHA1_RSA_PKCS, key, TextBytes("abc"), signature));
    m_session.state = CKS_RW_USER_FUNCTIONS;
    // Mechanisms the key does not sign with, and private-key objects that stand for no key
    // pair on the key, whatever their label and ID name: one the application made, and
    // one without a label.
    EXPECT_EQ(CKR_MECHANISM_INVALID, Sign(CKM_RSA_X_509, key, TextBytes("abc"), signature));
    EXPECT_EQ(CKR_MECHANISM_INVALID, Sign(CI_BATCH_BIT | CKM_RSA_X_509, key, TextBytes("abc"), signature));
    CKey made;
    made.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Value(CKA_LABEL, TextBytes("sig")).Value(CKA_ID, TextBytes("sig"));
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, Sign(CKM_RSA_PKCS, made, TextBytes("abc"), signature));
    CKey unnamed;
    unnamed.Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, Sign(CKM_RSA_PKCS, unnamed, TextBytes("abc"), signature));
    unnamed.ListedPair();
    EXPECT_EQ(CKR_GENERAL_ERROR, Sign(CKM_RSA_PKCS, unnamed, TextBytes("abc"), signature));
    EXPECT_TRUE(SignCommands().empty());

    // Without a cached PIN nothing is sent to sign.
    CI_ForgetPin(m_slot->device);
    EXPECT_EQ(CKR_DEVICE_ERROR, Sign(CKM_RSA_PKCS, key, TextBytes("abc"), signature));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, m_session.deviceError);
    EXPECT_TRUE(SignCommands().empty());
}

TEST_F(SigningTest, ButtonKeyWaitsForThePressOrTheCancel)
{
    Open(21);
    CKey key = Key(CKO_PRIVATE_KEY);
    const Bytes abc = TextBytes("abc");
    Bytes signature;
    std::thread press = WhenPending([&] { EXPECT_EQ(0u, m_control.Person(proto::Op::Press, m_serial)); });
    EXPECT_EQ(CKR_OK, Sign(CKM_SHA1_RSA_PKCS, key, abc, signature));
    press.join();
    EXPECT_EQ(128u, signature.size());
    EXPECT_EQ("01", SignCommands().at(0).substr(6, 2));  // P2: confirm on the key
    EXPECT_EQ(CKR_OK, Verify(CKM_SHA1_RSA_PKCS, abc, signature));
    EXPECT_FALSE(CI_ConfirmPending());

    // Cancel: the key is told (00 52), C_Sign fails with device error 1.
    std::thread cancel = WhenPending([] { CI_ConfirmCancel(); });
    EXPECT_EQ(CKR_DEVICE_ERROR, Sign(CKM_SHA1_RSA_PKCS, key, abc, signature));
    cancel.join();
    EXPECT_EQ(1u, m_session.deviceError);
    bool cancelSent = false;
    for (const std::string& apdu : Trace(m_serial))
        cancelSent = cancelSent || apdu == "0052000000";
    EXPECT_TRUE(cancelSent);

    // The key's own time-out ends the wait with its status.
    std::thread timeout = WhenPending([&] { EXPECT_EQ(0u, m_control.Person(proto::Op::Timeout, m_serial)); });
    EXPECT_EQ(CKR_DEVICE_ERROR, Sign(CKM_SHA1_RSA_PKCS, key, abc, signature));
    timeout.join();
    EXPECT_EQ(WNR_SCARD_E_TIMEOUT, m_session.deviceError);
}

TEST_F(SigningTest, BatchConfirmsOnceForAllItems)
{
    Open(21);
    CKey key = Key(CKO_PRIVATE_KEY);
    const Bytes abc = TextBytes("abc");
    Bytes signature;
    std::thread press = WhenPending([&] { EXPECT_EQ(0u, m_control.Person(proto::Op::Press, m_serial)); });
    ASSERT_EQ(CKR_OK, Sign(CI_BATCH_BIT | CKM_SHA1_RSA_PKCS, key, abc, signature, 3));
    press.join();
    // The next two sign at once (mode 0), with no confirmation waiting.
    EXPECT_EQ(CKR_OK, SignNext(abc, signature));
    EXPECT_EQ(CKR_OK, Verify(CKM_SHA1_RSA_PKCS, abc, signature));
    EXPECT_EQ(CKR_OK, SignNext(abc, signature));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, SignNext(abc, signature));
    std::vector<std::string> sent = SignCommands();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ("01", sent[0].substr(6, 2));
    EXPECT_EQ("00", sent[1].substr(6, 2));
    EXPECT_EQ("00", sent[2].substr(6, 2));

    // A batch of none starts nothing.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, Sign(CI_BATCH_BIT | CKM_RSA_PKCS, key, abc, signature, 0));
}

TEST_F(SigningTest, RsaEncryptsInSoftwareAndDecryptsOnTheKey)
{
    Open(20);
    CKey pub = Key(CKO_PUBLIC_KEY);
    CKey key = Key(CKO_PRIVATE_KEY);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    Bytes data(117, 0x5A), cipher(128), plain(128);
    ASSERT_EQ(CKR_OK, CI_EncryptInit(&m_session, &rsa, pub.Template(), pub.Stored()));
    CK_ULONG length = cipher.size();
    Bytes tooLong(118, 0x5A);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, CI_Encrypt(&m_session, tooLong.data(), tooLong.size(), cipher.data(), &length));
    ASSERT_EQ(CKR_OK, CI_EncryptInit(&m_session, &rsa, pub.Template(), pub.Stored()));
    length = cipher.size();
    ASSERT_EQ(CKR_OK, CI_Encrypt(&m_session, data.data(), data.size(), cipher.data(), &length));
    EXPECT_EQ(128u, length);

    ASSERT_EQ(CKR_OK, CI_DecryptInit(&m_session, &rsa, key.Template(), key.Stored()));
    length = plain.size();
    ASSERT_EQ(CKR_OK, CI_DecryptUpdate(&m_session, cipher.data(), 100, plain.data(), &length));
    EXPECT_EQ(0u, length);
    ASSERT_EQ(CKR_OK, CI_DecryptUpdate(&m_session, cipher.data() + 100, 28, plain.data(), &length));
    length = plain.size();
    ASSERT_EQ(CKR_OK, CI_DecryptFinal(&m_session, plain.data(), &length));
    plain.resize(length);
    EXPECT_EQ(data, plain);
    // Encryption needs the public key, decryption the private one.
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, CI_EncryptInit(&m_session, &rsa, key.Template(), key.Stored()));
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, CI_DecryptInit(&m_session, &rsa, pub.Template(), pub.Stored()));
}

}  // namespace
}  // namespace p11test
