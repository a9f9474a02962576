// Certificates in the user's "My" store: the key-provider property written with each, one
// entry however often a certificate is registered, removal, a certificate the store does
// not hold, and an entry of the same certificate bound to another provider or to none,
// which registering replaces and unregistering removes.
#include "client/certificate.h"
#include "client/device.h"
#include "client_vkey_fixture.h"
#include "store_entries.h"
#include "test_certificates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using clienttest::Entries;
using clienttest::kEncoding;
using clienttest::StoreEntry;

// An entry of the certificate as another program would add it: no key, or a software key.
void AddForeign(const std::uint8_t* der, std::size_t length, const wchar_t* provider)
{
    // The ASSERTs here leave this helper only; the calling test goes on and meets the failure in
    // its own checks.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"My");
    ASSERT_NE(nullptr, store);
    PCCERT_CONTEXT added = nullptr;
    // Replacing drops an earlier entry together with its properties, so a null provider really
    // leaves an entry with no key, even after one that had a provider.
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, kEncoding, der, static_cast<DWORD>(length),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, &added));
    if (provider) {
        // The structure wants pointers to non-const text, hence the casts; the call only reads the
        // names and the store keeps its own copy of the property.
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = const_cast<wchar_t*>(L"software key");
        info.pwszProvName = const_cast<wchar_t*>(provider);
        info.dwProvType = PROV_RSA_FULL;
        info.dwKeySpec = AT_KEYEXCHANGE;
        EXPECT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    }
    CertFreeCertificateContext(added);
    CertCloseStore(store, 0);
}

// Removes each entry of this certificate from the user's real "My" store, whichever provider it
// names; other certificates are not touched.
void RemoveAll(const std::uint8_t* der, std::size_t length)
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"My");
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(kEncoding, der, static_cast<DWORD>(length));
    // Deleting frees the found context even when it fails, so it must not be passed on as the
    // previous one. Each pass therefore searches from the start, until nothing is found.
    while (PCCERT_CONTEXT found = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, wanted, nullptr))
        CertDeleteCertificateFromStore(found);
    CertFreeCertificateContext(wanted);
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, 0);
}

// A certificate of a container named "store test", as if read from a key.
class CertificateStore : public ::testing::Test {
protected:
    // The container keeps to the address of m_device, so the device must be built first. Members
    // are built in the order of their declaration, which puts m_device ahead of m_container below.
    CertificateStore() : m_device(WNR_DEVICE_INFO{}), m_container(&m_device, Record()) {}

    static WNR_CONTAINER_INFO Record()
    {
        // Zeroed first, so the fields other than the name do not hold chance values.
        WNR_CONTAINER_INFO record{};
        std::strcpy(record.name, "store test");
        return record;
    }
    // Cleared before as well as after each test: an entry left by a run that was cut short would
    // upset the counts.
    void SetUp() override { RemoveAll(clienttest::kAliceDer, sizeof(clienttest::kAliceDer)); }
    void TearDown() override { RemoveAll(clienttest::kAliceDer, sizeof(clienttest::kAliceDer)); }

    // The index picks the certificate's place in the container, and the tests expect it to decide
    // the key pair: index 0 gives keySpec 1 (AT_KEYEXCHANGE), index 1 gives keySpec 2
    // (AT_SIGNATURE).
    CCertificate& Alice(std::size_t index = 0)
    {
        CCertificate& certificate = *m_container.GetCertificate(index);
        EXPECT_TRUE(certificate.SetDer(clienttest::kAliceDer, sizeof(clienttest::kAliceDer)));
        return certificate;
    }
    std::vector<StoreEntry> AliceEntries() { return Entries(clienttest::kAliceDer, sizeof(clienttest::kAliceDer)); }

    CWenraDevice m_device;
    CContainer m_container;
};

TEST_F(CertificateStore, RegisteredEntryNamesProviderContainerAndPair)
{
    // Nothing is removed between the two passes. The second registers the same certificate from
    // index 1 over the entry of index 0, so a count of one also shows that the pair was replaced
    // and not added beside the first.
    for (std::uint32_t keySpec : {1u, 2u}) {
        CCertificate& certificate = Alice(keySpec - 1);
        ASSERT_EQ(0u, certificate.Register());
        const std::vector<StoreEntry> entries = AliceEntries();
        ASSERT_EQ(1u, entries.size());
        EXPECT_TRUE(entries[0].hasProvider);
        EXPECT_EQ(L"store test", entries[0].container);
        EXPECT_EQ(L"ZEUK for 372 Cryptographic Service Provider", entries[0].provider);
        // The type 1 is PROV_RSA_FULL.
        EXPECT_EQ(1u, entries[0].providerType);
        EXPECT_EQ(0u, entries[0].flags);
        EXPECT_EQ(0u, entries[0].parameters);
        EXPECT_EQ(keySpec, entries[0].keySpec);
    }
}

TEST_F(CertificateStore, TwoAddsLeaveOneEntryAndRemovalTakesIt)
{
    CCertificate& certificate = Alice();
    EXPECT_EQ(L"alice test", certificate.GetSubject());
    EXPECT_EQ(L"alice test", certificate.GetIssuer());
    EXPECT_FALSE(certificate.GetValidFrom().empty());
    EXPECT_FALSE(certificate.GetValidTo().empty());
    ASSERT_EQ(0u, certificate.Register());
    ASSERT_EQ(0u, certificate.Register());
    EXPECT_EQ(1u, AliceEntries().size());
    EXPECT_EQ(0u, certificate.Unregister());
    EXPECT_EQ(0u, AliceEntries().size());
    // With the entry gone, a second removal reports that nothing was found instead of success. The
    // cast is needed because the constant is a signed HRESULT and the result is unsigned.
    EXPECT_EQ(static_cast<std::uint32_t>(CRYPT_E_NOT_FOUND), certificate.Unregister());
}

TEST_F(CertificateStore, AnEntryOfAnotherProviderIsReplacedThenRemoved)
{
    // nullptr stands for an entry with no key-provider property at all, the other for a software
    // key.
    const wchar_t* const others[] = {nullptr, L"Microsoft Enhanced Cryptographic Provider v1.0"};
    for (const wchar_t* provider : others) {
        AddForeign(clienttest::kAliceDer, sizeof(clienttest::kAliceDer), provider);
        CCertificate& certificate = Alice();
        EXPECT_EQ(0u, certificate.Register());
        const std::vector<StoreEntry> entries = AliceEntries();
        ASSERT_EQ(1u, entries.size());
        EXPECT_TRUE(entries[0].hasProvider);
        EXPECT_EQ(L"ZEUK for 372 Cryptographic Service Provider", entries[0].provider);
        EXPECT_EQ(L"store test", entries[0].container);
        EXPECT_EQ(0u, certificate.Unregister());
        EXPECT_EQ(0u, AliceEntries().size()) << "the key's entry leaves with the key";

        // The first half has emptied the store, so the foreign entry is added anew. Here
        // Unregister meets it directly and must still remove it, although its provider and
        // container are not the key's.
        AddForeign(clienttest::kAliceDer, sizeof(clienttest::kAliceDer), provider);
        EXPECT_EQ(0u, certificate.Unregister()) << "unregistered without registering first";
        EXPECT_EQ(0u, AliceEntries().size());
    }
}

// The key's own entry follows the certificate to another container and pair (the key was
// formatted and the certificate imported again, say); other certificates' entries stay.
TEST_F(CertificateStore, RegisteringAgainMovesTheEntryToTheNewContainerAlone)
{
    // The fixture clears only Alice's entries, so the test clears Bob's itself, at the start and
    // at the end.
    RemoveAll(clienttest::kBobDer, sizeof(clienttest::kBobDer));
    AddForeign(clienttest::kBobDer, sizeof(clienttest::kBobDer), L"Microsoft Enhanced Cryptographic Provider v1.0");
    ASSERT_EQ(0u, Alice(0).Register());
    WNR_CONTAINER_INFO record{};
    std::strcpy(record.name, "moved");
    CContainer moved(&m_device, record);
    // Both the container and the pair change: index 0 of "store test" becomes index 1 of "moved",
    // so the entry must end with keySpec 2.
    CCertificate& again = *moved.GetCertificate(1);
    ASSERT_TRUE(again.SetDer(clienttest::kAliceDer, sizeof(clienttest::kAliceDer)));
    ASSERT_EQ(0u, again.Register());
    const std::vector<StoreEntry> entries = AliceEntries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(L"moved", entries[0].container);
    EXPECT_EQ(2u, entries[0].keySpec);
    const std::vector<StoreEntry> bob = Entries(clienttest::kBobDer, sizeof(clienttest::kBobDer));
    ASSERT_EQ(1u, bob.size());
    // The container name that AddForeign wrote is still there, so registering Alice's certificate
    // neither removed nor rewrote Bob's entry.
    EXPECT_EQ(L"software key", bob[0].container);
    RemoveAll(clienttest::kBobDer, sizeof(clienttest::kBobDer));
}

TEST_F(CertificateStore, AbsentOrBrokenCertificates)
{
    CCertificate& absent = *m_container.GetCertificate(1);
    EXPECT_TRUE(absent.IsAbsent());
    // An absent certificate is no error: both calls answer 0 with nothing to do.
    EXPECT_EQ(0u, absent.Register());
    EXPECT_EQ(0u, absent.Unregister());
    const std::uint8_t broken[] = {0x30, 0x82, 0x01};
    EXPECT_FALSE(absent.SetDer(broken, sizeof(broken)));
    EXPECT_TRUE(absent.GetSubject().empty());
    // A failed SetDer does not bring back the absent state: Register answered 0 above and must now
    // answer an error, and still add no entry.
    EXPECT_NE(0u, absent.Register());
    EXPECT_EQ(0u, AliceEntries().size());
    // Only the stated length goes past the limit, by one; the data is the same array, so the
    // refusal has to come from the length before the bytes are read that far.
    EXPECT_FALSE(absent.SetDer(clienttest::kAliceDer, CCertificate::kMaxDer + 1));
}

TEST_F(CertificateStore, RootStorePresence)
{
    // The answer is an error code, not a truth value. The test counts on the user's root store not
    // holding this certificate, as the fixture clears "My" alone.
    EXPECT_EQ(static_cast<std::uint32_t>(CRYPT_E_NOT_FOUND),
              IsCertificateInRootStore(clienttest::kAliceDer, sizeof(clienttest::kAliceDer)));
}

// A key's certificates go into the store with their container and pair, and leave it again.
class KeyCertificates : public clienttest::CVkeyClientTest {};

TEST_F(KeyCertificates, RegisterAllAndUnregisterAll)
{
    // This fixture does not share the clearing of CertificateStore, so both certificates are
    // removed here first.
    RemoveAll(clienttest::kAliceDer, sizeof(clienttest::kAliceDer));
    RemoveAll(clienttest::kBobDer, sizeof(clienttest::kBobDer));
    const std::string serial = Insert();
    WNR_DEVICE_INFO key = Open(serial);
    WNR_CONTAINER_INFO container = NewContainer(key, "bank");
    // The number given when writing to the key returns as the keySpec in the store: Alice's 1 and
    // Bob's 2, under one container name.
    WriteCert(key, container, clienttest::kAliceDer, sizeof(clienttest::kAliceDer), 1);
    WriteCert(key, container, clienttest::kBobDer, sizeof(clienttest::kBobDer), 2);
    // The devices are enumerated once both certificates are on the key, and before registering,
    // which works on the devices the list holds.
    ASSERT_TRUE(m_list.EnumDevices());
    m_list.RegisterAllDevices();
    const auto alice = Entries(clienttest::kAliceDer, sizeof(clienttest::kAliceDer));
    const auto bob = Entries(clienttest::kBobDer, sizeof(clienttest::kBobDer));
    ASSERT_EQ(1u, alice.size());
    ASSERT_EQ(1u, bob.size());
    EXPECT_EQ(L"bank", alice[0].container);
    EXPECT_EQ(1u, alice[0].keySpec);
    EXPECT_EQ(L"bank", bob[0].container);
    EXPECT_EQ(2u, bob[0].keySpec);
    // This must run while the list still holds the devices; TearDown releases them afterwards.
    m_list.UnregisterAllDevices();
    EXPECT_EQ(0u, Entries(clienttest::kAliceDer, sizeof(clienttest::kAliceDer)).size());
    EXPECT_EQ(0u, Entries(clienttest::kBobDer, sizeof(clienttest::kBobDer)).size());
}

}  // namespace
