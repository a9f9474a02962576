// The fixture of the signing tests: a formatted virtual key of a type with its slot's
// PIN cached, a 1024-bit pair 1 in the container "sig", a user session record, and helpers
// that sign and verify through the session's functions and read what the key received.
#pragma once

#include "p11_fixture.h"

#include "CI_confirm.h"
#include "CI_interface.h"
#include "wnr_session.h"
#include "wnr_sign.h"

#include "vkey/protocol/vkey_protocol.h"

#include <chrono>
#include <functional>
#include <thread>

namespace p11test {

namespace proto = vkey::protocol;

constexpr char kSha1AbcInfo[] = "3021300906052b0e03021a05000414a9993e364706816aba3e25717850c26c9cd0d89d";

class SigningTest : public CModuleTest {
protected:
    // A formatted key of the type with a logged-in slot (the PIN cached) and a 1024-bit
    // pair 1 in the container "sig".
    void Open(std::uint8_t type)
    {
        m_serial = Insert(type);
        ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
        const std::vector<CK_SLOT_ID> slots = Slots();
        ASSERT_EQ(1u, slots.size());
        ASSERT_EQ(CKR_OK, CI_GetSlotData(slots[0], m_slot));
        m_session.slotID = slots[0];
        m_session.device = m_slot->device;
        m_session.state = CKS_RW_USER_FUNCTIONS;
        ASSERT_EQ(CKR_OK, CI_I_Login(m_slot->device, CKU_USER, Bytes8(kUserPin), 8));
        m_slot->loginState = CI_LOGIN_USER;
        ASSERT_EQ(0u, CI_I_GenRSAKeyPair(m_slot->device, 1024, Bytes8("sig"), 3, Bytes8("sig"), 3));
        Trace(m_serial);
    }

    void TearDown() override
    {
        CI_ReleaseOperations(&m_session);
        CModuleTest::TearDown();
    }

    static const std::uint8_t* Bytes8(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }
    static const std::uint8_t* Bytes8(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

    // A key object of the container; a private key as listed from the key.
    CKey Key(CK_OBJECT_CLASS cls, const std::string& label = "sig", const std::string& id = "sig")
    {
        CKey key;
        key.Ulong(CKA_CLASS, cls).Value(CKA_LABEL, TextBytes(label)).Value(CKA_ID, TextBytes(id));
        key.Value(CKA_PRIVATE, Bytes{1});
        if (cls == CKO_PRIVATE_KEY)
            key.ListedPair(PublicKey(label, id));
        return key;
    }

    // The public key of the container's pair as the key holds it now (bits 0 without one).
    WNR_RSA_PUBLIC_KEY PublicKey(const std::string& label = "sig", const std::string& id = "sig")
    {
        WNR_RSA_PUBLIC_KEY key{};
        if (CI_I_GetPubKey(m_slot->device, Bytes8(label), static_cast<std::uint32_t>(label.size()), Bytes8(id),
                           static_cast<std::uint32_t>(id.size()), key) != 0)
            key = WNR_RSA_PUBLIC_KEY{};
        Trace(m_serial);  // the read is no part of what a test looks at
        return key;
    }

    CK_RV Sign(CK_MECHANISM_TYPE type, CKey& key, const Bytes& data, Bytes& signature, CK_ULONG parameterLen = 0)
    {
        CK_MECHANISM mechanism{type, nullptr, parameterLen};
        CK_RV rv = CI_SignInit(&m_session, &mechanism, key.Template(), key.Stored());
        if (rv != CKR_OK)
            return rv;
        return SignNext(data, signature);
    }

    CK_RV SignNext(const Bytes& data, Bytes& signature)
    {
        signature.assign(256, 0);
        CK_ULONG length = signature.size();
        const CK_RV rv = CI_Sign(&m_session, data.data(), data.size(), signature.data(), &length);
        signature.resize(rv == CKR_OK ? length : 0);
        return rv;
    }

    CK_RV Verify(CK_MECHANISM_TYPE type, const Bytes& data, const Bytes& signature)
    {
        CKey pub = Key(CKO_PUBLIC_KEY);
        CK_MECHANISM mechanism{type, nullptr, 0};
        const CK_RV rv = CI_VerifyInit(&m_session, &mechanism, pub.Template(), pub.Stored());
        if (rv != CKR_OK)
            return rv;
        return CI_Verify(&m_session, data.data(), data.size(), signature.data(), signature.size());
    }

    // The signing commands (00 4A) the key received since the last look.
    std::vector<std::string> SignCommands()
    {
        std::vector<std::string> out;
        for (const std::string& apdu : Trace(m_serial))
            if (apdu.compare(0, 4, "004a") == 0)
                out.push_back(apdu);
        return out;
    }

    // Runs action on another thread once the confirmation waits for the user.
    std::thread WhenPending(std::function<void()> action)
    {
        return std::thread([action] {
            for (int i = 0; i < 6000 && !CI_ConfirmPending(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            action();
        });
    }

    std::string m_serial;
    CI_SLOT* m_slot = nullptr;
    CI_SESSION m_session{};
};

}  // namespace p11test
