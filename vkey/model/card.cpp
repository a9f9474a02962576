// The card's command dispatch, one table per family keyed by instruction byte, and the
// commands that belong to no group of their own: GET RESPONSE, the model probe and the
// display key's session set-up (files: card_files.cpp; PINs: card_pins.cpp; what the key
// says about itself: card_info.cpp). Status words follow ISO 7816-4: 6E00 for a class the card does not
// know, 6D00 for an instruction its family does not have, 6A86 for wrong P1-P2.
#include "card.h"

#include <algorithm>

namespace vkey::detail {

const uint8_t kAppletAid[16] = {0xA0, 0x00, 0x00, 0x00, 0x77, 0x01, 0x03, 0x03,
                                0x00, 0x00, 0x00, 0xF1, 0x00, 0x00, 0x00, 0x02};
const uint8_t kCardManagerAid[8] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};

Bytes EncodeApdu(const Apdu& a)
{
    Bytes out = {a.cla, a.ins, a.p1, a.p2};
    const bool extended = a.data.size() > 255 || a.le > 256;
    if (!a.data.empty()) {
        if (extended) {
            out.push_back(0x00);
            out.push_back(uint8_t(a.data.size() >> 8));
        }
        out.push_back(uint8_t(a.data.size()));
        out.insert(out.end(), a.data.begin(), a.data.end());
    }
    if (a.le != 0) {
        if (extended) {
            if (a.data.empty())
                out.push_back(0x00);
            out.push_back(uint8_t(a.le >> 8));   // 65536 wraps to 00 00, as on the wire
        }
        out.push_back(uint8_t(a.le));
    }
    return out;
}

FileNode* FileNode::Child(uint16_t id) const
{
    for (const auto& c : children)
        if (c->fid == id)
            return c.get();
    return nullptr;
}

FileNode* FileNode::AddChild(std::unique_ptr<FileNode> node)
{
    node->parent = this;
    children.push_back(std::move(node));
    return children.back().get();
}

const CCard::Command CCard::kMakerCommands[] = {
    {0xA4, 0x00, &CCard::Select},        {0xB0, 0x00, &CCard::ReadBinary},
    {0xD6, 0x00, &CCard::UpdateBinary},  {0xE0, 0x00, &CCard::CreateFile},
    {0x44, 0x00, &CCard::ActivateFile},  {0xC0, 0x00, &CCard::GetResponse},
    {0xF7, 0x00, &CCard::ModelProbe},    {0x20, 0x00, &CCard::Verify},
    {0x28, 0x00, &CCard::ChangeMakerPin}, {0x2C, 0x00, &CCard::ResetRetryCounter},
    {0x2A, 0x00, &CCard::UnblockMakerPin},
    {0xF0, 0x00, &CCard::GetSerial},     {0xFA, 0x00, &CCard::GetCosVersion},
    {0x80, 0x00, &CCard::GetMakerInfo},  {0x84, 0x00, &CCard::GetChallenge},
    {0x72, 0x00, &CCard::ShowText},
    {0x82, 0x00, &CCard::ManagementAuthenticate}, {0xD8, 0x00, &CCard::EraseCard},
    {0x46, 0x00, &CCard::GenerateKey},   {0x48, 0x00, &CCard::PublicKeyOp},
    {0x4A, 0x00, &CCard::PrivateKeyOp},  {0x4C, 0x00, &CCard::ImportKeyPart},
    {0x50, 0x00, &CCard::FinishSignature}, {0x52, 0x00, &CCard::CancelSignature},
    {0xA8, 0x00, &CCard::GenerateSecretKey}, {0xAA, 0x00, &CCard::ImportSecretKey},
    {0xFB, 0x00, &CCard::ReadSecretKey}, {0x22, 0x00, &CCard::SetCipherEnvironment},
    {0x2B, 0x00, &CCard::CipherStep},    {0xBA, 0x00, &CCard::Hash},
};

// The display family deletes files (its library path does) and runs the session set-up,
// its device data and its language in class D0; the maker's OS erases only as a whole, so
// it has no DELETE FILE.
const CCard::Command CCard::kDisplayCommands[] = {
    {0xA4, 0x00, &CCard::Select},          {0xB0, 0x00, &CCard::ReadBinary},
    {0xD6, 0x00, &CCard::UpdateBinary},    {0xE0, 0x00, &CCard::CreateFile},
    {0xE4, 0x00, &CCard::DeleteFile},      {0xC0, 0x00, &CCard::GetResponse},
    {0xF7, 0x00, &CCard::ModelProbe},      {0x41, 0xD0, &CCard::SessionStart},
    {0x43, 0xD0, &CCard::SessionKey},      {0x20, 0x00, &CCard::Verify},
    {0x24, 0x00, &CCard::ChangeDisplayPin}, {0x2C, 0x00, &CCard::ResetRetryCounter},
    {0x2E, 0x80, &CCard::ForgetVerification}, {0x39, 0xD0, &CCard::GetDeviceData},
    {0x47, 0xD0, &CCard::SetLanguage},     {0x84, 0x00, &CCard::GetChallenge},
    {0x50, 0x80, &CCard::InitializeUpdate}, {0x82, 0x84, &CCard::OpenChannel},
    {0xE4, 0x80, &CCard::DeleteApplet},    {0xE6, 0x80, &CCard::InstallApplet},
    {0xF0, 0x80, &CCard::SetAppletStatus},
    {0x22, 0x00, &CCard::SetSecurityEnv},  {0x2A, 0x00, &CCard::SecurityOperation},
    {0x46, 0x00, &CCard::GenerateKey},     {0x34, 0xD0, &CCard::ConfirmSignature},
    {0x51, 0xD0, &CCard::FinishConfirmed}, {0x53, 0xD0, &CCard::CancelConfirmed},
    {0xB4, 0x80, &CCard::ReadPublicKey},   {0xD8, 0x80, &CCard::PutKeyPart},
};

CCard::CCard(Family f, const std::array<uint8_t, 16>& area, const std::string& serialNumber)
    : family(f), modelArea(area), serial(serialNumber)
{
}

CCard::~CCard()
{
    Wipe(session.key.data(), session.key.size());
    Wipe(session.challenge.data(), session.challenge.size());
    for (PinObject& p : pins)
        Wipe(p.value.data(), p.value.size());
}

Answer CCard::Execute(const Apdu& apdu)
{
    Answer r;
    // Data held for GET RESPONSE survive only until the next command, as on a T=0 card.
    m_heldResponse.swap(pendingResponse);
    pendingResponse.clear();

    const Command* table = family == Family::Maker ? kMakerCommands : kDisplayCommands;
    const size_t count = family == Family::Maker ? std::size(kMakerCommands) : std::size(kDisplayCommands);
    bool classKnown = false;
    bool insKnown = false;
    const Command* found = nullptr;
    for (size_t i = 0; i < count; ++i) {
        classKnown = classKnown || table[i].cla == apdu.cla;
        if (table[i].ins != apdu.ins)
            continue;
        insKnown = true;
        if (table[i].cla == apdu.cla)
            found = &table[i];
    }
    if (found != nullptr)
        (this->*found->run)(apdu, r);
    else
        r.sw = (classKnown && !insKnown) ? 0x6D00 : 0x6E00;
    m_heldResponse.clear();
    if (r.sw != 0x9000 && (r.sw >> 8) != 0x62 && (r.sw >> 8) != 0x61)
        r.data.clear();   // an error carries no data
    return r;
}

void CCard::GetResponse(const Apdu& a, Answer& r)
{
    if (a.p1 != 0 || a.p2 != 0) {
        r.sw = 0x6A86;
        pendingResponse.swap(m_heldResponse);
        return;
    }
    if (m_heldResponse.empty()) {
        r.sw = 0x6985;   // nothing to fetch
        return;
    }
    const size_t held = m_heldResponse.size();
    if (!a.leMax && a.le > held) {
        // T=0 rule: a wrong Le is answered with the length there is; the data stay.
        r.sw = uint16_t(0x6C00 | (held >= 256 ? 0 : held));
        pendingResponse.swap(m_heldResponse);
        return;
    }
    const size_t n = std::min<size_t>(held, a.le == 0 ? 256 : a.le);
    r.data.assign(m_heldResponse.begin(), m_heldResponse.begin() + n);
    pendingResponse.assign(m_heldResponse.begin() + n, m_heldResponse.end());
    if (!pendingResponse.empty())
        r.sw = uint16_t(0x6100 | (pendingResponse.size() >= 256 ? 0 : pendingResponse.size()));
}

// 00 F7 00 00 Le: the model text area, 16 bytes. A longer Le gets the whole area (the
// device service's probe asks for 32); a shorter one its first Le bytes.
void CCard::ModelProbe(const Apdu& a, Answer& r)
{
    if (a.p1 != 0 || a.p2 != 0 || !a.data.empty()) {
        r.sw = !a.data.empty() ? 0x6700 : 0x6A86;
        return;
    }
    size_t n = modelArea.size();
    if (a.le != 0 && !a.leMax && a.le < n)
        n = a.le;
    r.data.assign(modelArea.begin(), modelArea.begin() + n);
}

// D0 41 00 00: the key's random value R and its public modulus enciphered with single DES
// under R, as items 'R' (8 bytes) and 'K' (128 bytes). A new set-up ends the session in
// force. A key whose applet has not generated the pair yet (blank) has nothing to offer.
// A key in the factory state answers 69FA while its user PIN has the factory value (the
// caller then has the holder change it on the key, which the key takes in clear).
void CCard::SessionStart(const Apdu& a, Answer& r)
{
    if (a.p1 != 0 || a.p2 != 0) {
        r.sw = 0x6A86;
        return;
    }
    if (!a.data.empty()) {
        r.sw = 0x6700;
        return;
    }
    session.keySet = false;
    session.challengePending = false;
    Wipe(session.key.data(), session.key.size());
    dirty = true;
    if (sessionNeedsChangedPin && DisplayUserPinFactory()) {
        r.sw = 0x69FA;
        return;
    }
    std::array<uint8_t, 128> modulus{};
    if (sessionPair == nullptr || !sessionPair->Modulus(modulus)) {
        r.sw = 0x6A88;
        return;
    }
    std::array<uint8_t, 128> enciphered{};
    if (!RandomBytes(session.challenge.data(), session.challenge.size()) ||
        !DesEcb(session.challenge.data(), true, modulus.data(), modulus.size(), enciphered.data())) {
        r.sw = 0x6F00;
        return;
    }
    session.challengePending = true;
    r.data = {'R', 8};
    r.data.insert(r.data.end(), session.challenge.begin(), session.challenge.end());
    r.data.push_back('K');
    r.data.push_back(128);
    r.data.insert(r.data.end(), enciphered.begin(), enciphered.end());
}

// D0 43 00 00 80 <RSA block>: the session key under the key's public key, PKCS#1 v1.5
// block type 2. The key takes it only as the answer to its own R: bytes 0-3 and 8-11 of
// the session key must be R's two halves, so an old wrapped key cannot be replayed.
void CCard::SessionKey(const Apdu& a, Answer& r)
{
    if (a.p1 != 0 || a.p2 != 0) {
        r.sw = 0x6A86;
        return;
    }
    if (a.data.size() != 128) {
        r.sw = 0x6700;
        return;
    }
    if (!session.challengePending || sessionPair == nullptr) {
        r.sw = 0x6985;
        return;
    }
    session.challengePending = false;
    dirty = true;
    Bytes key;
    const bool unwrapped = sessionPair->DecryptPkcs1(a.data.data(), a.data.size(), key);
    const bool fits = unwrapped && key.size() == 16 &&
                      std::equal(key.begin(), key.begin() + 4, session.challenge.begin()) &&
                      std::equal(key.begin() + 8, key.begin() + 12, session.challenge.begin() + 4);
    if (fits) {
        std::copy(key.begin(), key.end(), session.key.begin());
        session.keySet = true;
    } else {
        r.sw = 0x6A80;
    }
    Wipe(key.data(), key.size());
    Wipe(session.challenge.data(), session.challenge.size());
}

}  // namespace vkey::detail
