// The display key's card manager (GlobalPlatform), as far as its personalisation uses it,
// and the applet's own commands that make it a PKI applet ready for use.
//
// Card manager, selected by its AID (SELECT, card_files.cpp, ends any secure channel):
//   80 50 kv 00 08 <host challenge>   INITIALIZE UPDATE (SCP01): key version 00 (any) or 01.
//       Answer (28 bytes): key diversification data (10), key information 01 01 (version,
//       protocol), card challenge (8), card cryptogram (8).
//   84 82 00 00 10 <host cryptogram> <C-MAC>
//       EXTERNAL AUTHENTICATE at security level 0 (the only level this card manager
//       offers): the host's cryptogram and the C-MAC over the command must match, else
//       6300 and the channel is closed; 6985 without a preceding INITIALIZE UPDATE.
//   Session keys: derivation data = card challenge 4..7, host challenge 0..3, card
//   challenge 0..3, host challenge 4..7, two-key triple DES in ECB mode under the static
//   ENC and MAC keys. Cryptograms and C-MAC: full triple-DES CBC with a zero IV over the
//   data padded with 80 00.., the last block; the card's over host then card challenge,
//   the host's over card then host challenge, both under the session ENC key; the C-MAC
//   under the session MAC key over the header (CLA 84, Lc 10) and the host cryptogram.
//   With the channel open:
//   80 E4 00 00 Lc 4F len <AID>        DELETE of the applet: its file system, PIN objects
//       and session key pair go with it; 6A88 when no applet of that AID is installed.
//   80 E6 0C 00 Lc <load file> <module> <applet> <privileges> <parameters> <token>
//       INSTALL for install and make selectable, each part with a length byte; the card
//       holds one load file with one module, which installs under the applet's AID. The
//       new applet has an empty root DF and no PIN objects; 6985 when it is installed.
//   80 F0 40 sc 10 <AID>               SET STATUS of the applet (accepted, see below).
//   Any command of the card manager without the open channel: 6982.
// Applet, selected:
//   80 F0 40 sc 00                     SET STATUS of the applet itself. The applet keeps no
//       life-cycle state that its other commands consult, so this is accepted and kept
//       nowhere.
//   00 24 01 ref Lc <tries> <field> <PIN padded with FF to the field>
//       creates PIN object ref: 04 the SO PIN in a 16-byte field, 01 the user PIN in a
//       64-byte field; tries 1 to 15. An existing object is never replaced (6A89): only a
//       freshly installed applet takes its PINs this way. The user PIN keeps its factory
//       mark until its holder changes it.
#include "card.h"

#include <algorithm>
#include <cstring>

namespace vkey::detail {

const uint8_t kCardManagerEncKey[16] = {0x4D, 0x2A, 0x91, 0x6C, 0x05, 0xE7, 0xB3, 0x58,
                                        0xC1, 0x7F, 0x24, 0x9E, 0x63, 0x0B, 0xD8, 0x3A};
const uint8_t kCardManagerMacKey[16] = {0xA6, 0x13, 0x5F, 0xE2, 0x8C, 0x47, 0x39, 0xD0,
                                        0x72, 0xBE, 0x0D, 0x94, 0x1B, 0xC5, 0x68, 0xF3};
const uint8_t kAppletLoadFileAid[16] = {0xA0, 0x00, 0x00, 0x00, 0x77, 0x01, 0x03, 0x03,
                                        0x00, 0x20, 0x10, 0x00, 0x00, 0x00, 0x00, 0x02};
const uint8_t kAppletModuleAid[16] = {0xA0, 0x00, 0x00, 0x00, 0x77, 0x01, 0x03, 0x03,
                                      0x00, 0x20, 0x10, 0x01, 0x00, 0x00, 0x00, 0x02};

void PersoState::Clear()
{
    Wipe(management.challenge.data(), management.challenge.size());
    Wipe(channel.encKey.data(), channel.encKey.size());
    Wipe(channel.macKey.data(), channel.macKey.size());
    management = ManagementAuth{};
    channel = SecureChannel{};
}

bool EqualInConstantTime(const uint8_t* a, const uint8_t* b, size_t n)
{
    uint8_t difference = 0;
    for (size_t i = 0; i < n; ++i)
        difference = uint8_t(difference | (a[i] ^ b[i]));
    return difference == 0;
}

namespace {

constexpr uint8_t kUserPinRef = 0x01;
constexpr uint8_t kSoPinRef = 0x04;

// Full triple-DES CBC MAC with a zero IV over data padded with 80 00..: the last block.
bool Mac(const uint8_t key[16], Bytes data, std::array<uint8_t, 8>& mac)
{
    data.push_back(0x80);   // always padded, a whole block of it after aligned data
    data.resize((data.size() + 7) / 8 * 8, 0x00);
    std::array<uint8_t, 8> chain{};
    for (size_t at = 0; at < data.size(); at += 8) {
        for (size_t i = 0; i < 8; ++i)
            chain[i] = uint8_t(chain[i] ^ data[at + i]);
        if (!Tdes2Ecb(key, true, chain.data(), 8, chain.data()))
            return false;
    }
    mac = chain;
    return true;
}

bool Cryptogram(const uint8_t key[16], const std::array<uint8_t, 8>& first, const std::array<uint8_t, 8>& second,
                std::array<uint8_t, 8>& out)
{
    Bytes data(first.begin(), first.end());
    data.insert(data.end(), second.begin(), second.end());
    return Mac(key, data, out);
}

// One part of the INSTALL data: a length byte and its bytes.
bool Part(CByteReader& in, Bytes& out)
{
    uint8_t length = 0;
    return in.U8(length) && in.Raw(length, out);
}

bool Is(const Bytes& b, const uint8_t* aid, size_t n)
{
    return b.size() == n && std::equal(b.begin(), b.end(), aid);
}

}  // namespace

// The card manager's commands need it selected; a command with the channel not open 6982.
bool CCard::CardManagerOpen(Answer& r, bool channelNeeded) const
{
    if (family != Family::Display || appletSelected) {
        r.sw = 0x6D00;   // the applet has no such instruction
        return false;
    }
    if (channelNeeded && !perso.channel.open) {
        r.sw = 0x6982;
        return false;
    }
    return true;
}

void CCard::InitializeUpdate(const Apdu& a, Answer& r)
{
    if (!CardManagerOpen(r, false))
        return;
    if ((a.p1 != 0x00 && a.p1 != 0x01) || a.p2 != 0x00) {
        r.sw = 0x6A86;
        return;
    }
    if (a.data.size() != 8) {
        r.sw = 0x6700;
        return;
    }
    perso.Clear();
    SecureChannel& c = perso.channel;
    std::copy(a.data.begin(), a.data.end(), c.hostChallenge.begin());
    if (!RandomBytes(c.cardChallenge.data(), c.cardChallenge.size())) {
        r.sw = 0x6F00;
        return;
    }
    const uint8_t derivation[16] = {c.cardChallenge[4], c.cardChallenge[5], c.cardChallenge[6], c.cardChallenge[7],
                                    c.hostChallenge[0], c.hostChallenge[1], c.hostChallenge[2], c.hostChallenge[3],
                                    c.cardChallenge[0], c.cardChallenge[1], c.cardChallenge[2], c.cardChallenge[3],
                                    c.hostChallenge[4], c.hostChallenge[5], c.hostChallenge[6], c.hostChallenge[7]};
    std::array<uint8_t, 8> cryptogram{};
    if (!Tdes2Ecb(kCardManagerEncKey, true, derivation, 16, c.encKey.data()) ||
        !Tdes2Ecb(kCardManagerMacKey, true, derivation, 16, c.macKey.data()) ||
        !Cryptogram(c.encKey.data(), c.hostChallenge, c.cardChallenge, cryptogram)) {
        perso.Clear();
        r.sw = 0x6F00;
        return;
    }
    r.data.assign(10, 0x00);
    std::copy_n(serial.begin(), std::min<size_t>(serial.size(), 10), r.data.begin());
    r.data.push_back(0x01);   // key version
    r.data.push_back(0x01);   // SCP01
    r.data.insert(r.data.end(), c.cardChallenge.begin(), c.cardChallenge.end());
    r.data.insert(r.data.end(), cryptogram.begin(), cryptogram.end());
    c.initialized = true;
}

void CCard::OpenChannel(const Apdu& a, Answer& r)
{
    if (!CardManagerOpen(r, false))
        return;
    if (a.p1 != 0x00 || a.p2 != 0x00) {
        r.sw = 0x6A86;
        return;
    }
    if (a.data.size() != 16) {
        r.sw = 0x6700;
        return;
    }
    SecureChannel& c = perso.channel;
    if (!c.initialized) {
        r.sw = 0x6985;
        return;
    }
    std::array<uint8_t, 8> cryptogram{}, mac{};
    Bytes macData = {a.cla, a.ins, a.p1, a.p2, uint8_t(a.data.size())};
    macData.insert(macData.end(), a.data.begin(), a.data.begin() + 8);
    const bool good = Cryptogram(c.encKey.data(), c.cardChallenge, c.hostChallenge, cryptogram) &&
                      Mac(c.macKey.data(), macData, mac) && EqualInConstantTime(cryptogram.data(), a.data.data(), 8) &&
                      EqualInConstantTime(mac.data(), a.data.data() + 8, 8);
    if (!good) {
        perso.Clear();
        r.sw = 0x6300;
        return;
    }
    c.initialized = false;
    c.open = true;
}

void CCard::DeleteApplet(const Apdu& a, Answer& r)
{
    if (!CardManagerOpen(r, true))
        return;
    if (a.p1 != 0x00 || a.p2 != 0x00) {
        r.sw = 0x6A86;
        return;
    }
    const Bytes& d = a.data;
    if (d.size() < 2 || d[0] != 0x4F || size_t(d[1]) + 2 != d.size()) {
        r.sw = 0x6A80;
        return;
    }
    if (!root || !Is(Bytes(d.begin() + 2, d.end()), kAppletAid, sizeof kAppletAid)) {
        r.sw = 0x6A88;
        return;
    }
    root.reset();
    curDf = nullptr;
    curEf = nullptr;
    for (PinObject& p : pins)
        Wipe(p.value.data(), p.value.size());
    pins.clear();
    verified.clear();
    sessionPair.reset();
    dirty = true;
}

void CCard::InstallApplet(const Apdu& a, Answer& r)
{
    if (!CardManagerOpen(r, true))
        return;
    if (a.p1 != 0x0C || a.p2 != 0x00) {
        r.sw = 0x6A86;
        return;
    }
    CByteReader in(a.data.data(), a.data.size());
    Bytes loadFile, module, applet, privileges, parameters, token;
    if (!Part(in, loadFile) || !Part(in, module) || !Part(in, applet) || !Part(in, privileges) ||
        !Part(in, parameters) || !Part(in, token) || !in.AtEnd() || parameters.empty() || parameters[0] != 0xC9) {
        r.sw = 0x6A80;
        return;
    }
    if (!Is(loadFile, kAppletLoadFileAid, sizeof kAppletLoadFileAid) ||
        !Is(module, kAppletModuleAid, sizeof kAppletModuleAid) || !Is(applet, kAppletAid, sizeof kAppletAid)) {
        r.sw = 0x6A88;
        return;
    }
    if (root) {
        r.sw = 0x6985;
        return;
    }
    root = std::make_unique<FileNode>();
    root->fid = 0x3F00;   // the applet's root DF answers to the MF's identifier
    root->isDf = true;
    root->attrs = {0x38, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    pins.clear();
    sessionPair.reset();
    dirty = true;
}

void CCard::SetAppletStatus(const Apdu& a, Answer& r)
{
    if (family != Family::Display) {
        r.sw = 0x6D00;
        return;
    }
    if (a.p1 != 0x40) {
        r.sw = 0x6A86;
        return;
    }
    if (appletSelected) {
        if (!a.data.empty())
            r.sw = 0x6700;
        return;
    }
    if (!CardManagerOpen(r, true))
        return;
    if (!root || !Is(a.data, kAppletAid, sizeof kAppletAid))
        r.sw = 0x6A88;
}

void CCard::CreatePinObject(const Apdu& a, Answer& r)
{
    if (!FileSystemReachable(r))
        return;
    const size_t field = a.p2 == kUserPinRef ? 64 : a.p2 == kSoPinRef ? 16 : 0;
    if (field == 0) {
        r.sw = 0x6A86;
        return;
    }
    const Bytes& d = a.data;
    if (d.size() != 2 + field) {
        r.sw = 0x6700;
        return;
    }
    if (d[0] < 1 || d[0] > 15 || d[1] != field) {
        r.sw = 0x6A80;
        return;
    }
    if (DisplayPin(a.p2) != nullptr) {
        r.sw = 0x6A89;
        return;
    }
    pins.push_back(PinObject{a.p2, d[0], d[0], Bytes(d.begin() + 2, d.end()), false});
    dirty = true;
}

}  // namespace vkey::detail
