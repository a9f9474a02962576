// A key's whole state as bytes and back. The format is private to the virtual key and
// versioned: "ZEVK", a 16-bit version, then the fields in a fixed order, big-endian, with
// 32-bit lengths before variable parts. Version 2 adds the PIN objects' changed flags,
// the security state, the display language and a keypad of several entries; version 3 the
// maker card's secret keys and its cipher and hash contexts; version 4 the RSA keys kept
// with key files and the signing state (card_keys_persist.cpp); version 5 the display
// key's factory state (its session refused while the user PIN is the factory's). A version-1
// state loads with its PINs at their factory values and nothing verified. Load trusts nothing: every length is bounded,
// every flag must be 0 or 1, the file tree must be one a card could hold, the selection
// must name files that exist, the key pair must be a consistent RSA-1024 key, and the
// input must end exactly where the state does.
#include "card_keys.h"
#include "key_state.h"
#include "model_table.h"

#include <algorithm>

namespace vkey::detail {

namespace {

constexpr uint8_t kMagic[4] = {'Z', 'E', 'V', 'K'};
constexpr uint16_t kVersion = 5;

void PutNode(CByteWriter& w, const FileNode& n)
{
    w.U16(n.fid);
    w.U8(n.isDf);
    w.U8(n.activated);
    w.Blob(n.attrs);
    w.Blob(n.content);
    w.U16(uint16_t(n.children.size()));
    for (const auto& c : n.children)
        PutNode(w, *c);
}

struct TreeBudget {
    size_t files = 0;
    size_t bytes = 0;
};

bool Flag(CByteReader& r, bool& v)
{
    uint8_t b = 0;
    if (!r.U8(b) || b > 1)
        return false;
    v = b == 1;
    return true;
}

std::unique_ptr<FileNode> GetNode(CByteReader& r, size_t depth, TreeBudget& budget)
{
    auto n = std::make_unique<FileNode>();
    uint16_t children = 0;
    if (++budget.files > kMaxFiles || !r.U16(n->fid) || !Flag(r, n->isDf) || !Flag(r, n->activated) ||
        !r.Blob(n->attrs, 16) || !r.Blob(n->content, kCardMemory) || !r.U16(children))
        return nullptr;
    budget.bytes += n->content.size();
    if (budget.bytes > kCardMemory || (n->isDf && !n->content.empty()) || (!n->isDf && children != 0) ||
        (n->isDf && depth > kMaxDfDepth))
        return nullptr;
    for (uint16_t i = 0; i < children; ++i) {
        std::unique_ptr<FileNode> c = GetNode(r, depth + 1, budget);
        if (c == nullptr || c->fid == n->fid || c->fid == 0x3F00 || n->Child(c->fid) != nullptr)
            return nullptr;
        n->AddChild(std::move(c));
    }
    return n;
}

}  // namespace

Bytes SaveState(const KeyState& k)
{
    CByteWriter w;
    w.Raw(kMagic, sizeof kMagic);
    w.U16(kVersion);
    w.U8(k.identity.deviceType);
    w.Text(k.identity.model);
    w.Text(k.identity.serial);

    const CCard& c = *k.card;
    w.U8(c.root != nullptr);
    if (c.root)
        PutNode(w, *c.root);
    w.U8(c.appletSelected);
    w.U8(c.curDf != nullptr);
    const std::vector<uint16_t> path = c.CurrentDfPath();
    w.U8(uint8_t(path.size()));
    for (uint16_t fid : path)
        w.U16(fid);
    w.U8(c.curEf != nullptr);
    w.U16(c.curEf != nullptr ? c.curEf->fid : 0);
    w.Blob(c.pendingResponse);
    w.U8(uint8_t(c.pins.size()));
    for (const PinObject& p : c.pins) {
        w.U8(p.ref);
        w.U8(p.maxTries);
        w.U8(p.triesLeft);
        w.Blob(p.value);
        w.U8(p.changed);
    }
    w.U8(uint8_t(c.verified.size()));
    for (const Verified& v : c.verified) {
        w.U16(v.df);
        w.U8(v.ref);
    }
    w.U8(c.language);
    w.Blob(c.sessionPair ? c.sessionPair->ToDer() : Bytes{});
    w.U8(c.session.challengePending);
    w.Raw(c.session.challenge.data(), c.session.challenge.size());
    w.U8(c.session.keySet);
    w.Raw(c.session.key.data(), c.session.key.size());
    SaveSymmetric(w, c.symmetric);

    w.U32(k.commandCount);
    w.U16(uint16_t(k.scripts.size()));
    for (const ScriptEntry& s : k.scripts) {
        w.U32(s.target);
        w.U8(uint8_t(s.kind));
        w.U16(s.sw);
    }
    w.U8(k.removed);
    w.U8(k.user.buttonPressed);
    w.U32(uint32_t(k.user.pressAfterPolls));
    w.U8(uint8_t(k.user.display));
    w.U8(uint8_t(k.user.keypad.size()));
    for (const Bytes& entry : k.user.keypad)
        w.Blob(entry);
    w.Blob(k.hid.frame);
    w.U32(k.hid.needed);
    w.U8(k.hid.refused);
    w.U16(uint16_t(k.hid.input.size()));
    for (const auto& report : k.hid.input)
        w.Raw(report.data(), report.size());
    w.U8(k.scsiPending);
    w.Blob(k.scsiAnswerWire);
    w.Blob(k.scsiAnswerClear);
    SaveKeys(w, c);
    w.U8(c.sessionNeedsChangedPin);
    return std::move(w.Out());
}

bool LoadState(const Bytes& in, KeyState& k, std::string& error)
{
    error = "not a saved key state";
    CByteReader r(in);
    uint8_t magic[4] = {};
    uint16_t version = 0;
    uint8_t type = 0;
    std::string model, serial;
    if (!r.Raw(4, magic) || !std::equal(magic, magic + 4, kMagic) || !r.U16(version))
        return false;
    if (version < 1 || version > kVersion) {
        error = "saved key state of unknown version " + std::to_string(version);
        return false;
    }
    error = "damaged key state";
    if (!r.U8(type) || !r.Text(model, 64) || !r.Text(serial, 64))
        return false;
    std::string buildError;
    if (!BuildKey(k, type, model, serial, buildError)) {
        error = "damaged key state: " + buildError;
        return false;
    }
    CCard& c = *k.card;
    bool hasRoot = false, hasDf = false, hasEf = false;
    if (!Flag(r, hasRoot))
        return false;
    if (hasRoot) {
        TreeBudget budget;
        c.root = GetNode(r, 0, budget);
        if (c.root == nullptr || !c.root->isDf || c.root->fid != 0x3F00)
            return false;
    }
    uint8_t pathLen = 0;
    uint16_t efFid = 0;
    if (!Flag(r, c.appletSelected) || !Flag(r, hasDf) || !r.U8(pathLen) || pathLen > kMaxDfDepth)
        return false;
    std::vector<uint16_t> path(pathLen);
    for (uint16_t& fid : path)
        if (!r.U16(fid))
            return false;
    if (!Flag(r, hasEf) || !r.U16(efFid))
        return false;
    // Where the card stands: the maker's card in some DF of its file system whenever it has
    // one; the display key in the applet's file system only while the applet is selected.
    const bool dfExpected = c.family == Family::Maker ? hasRoot : c.appletSelected;
    if (hasDf != dfExpected || (c.appletSelected && (c.family != Family::Display || !hasRoot)) ||
        (!hasDf && (pathLen != 0 || hasEf)))
        return false;
    if (hasDf && !c.SelectPath(path, hasEf, efFid))
        return false;

    uint8_t pinCount = 0;
    Bytes der;
    if (!r.Blob(c.pendingResponse, 65536) || !r.U8(pinCount) || pinCount > 8)
        return false;
    c.pins.resize(pinCount);
    for (PinObject& p : c.pins)
        if (!r.U8(p.ref) || !r.U8(p.maxTries) || !r.U8(p.triesLeft) || !r.Blob(p.value, 64) ||
            (version >= 2 && !Flag(r, p.changed)))
            return false;
    if (version >= 2) {
        uint8_t verifiedCount = 0;
        if (!r.U8(verifiedCount) || verifiedCount > 16)
            return false;
        c.verified.resize(verifiedCount);
        for (Verified& v : c.verified)
            if (!r.U16(v.df) || !r.U8(v.ref))
                return false;
        if (!r.U8(c.language) || c.language > 2)
            return false;
    }
    if (!r.Blob(der, 4096))
        return false;
    if (!der.empty()) {
        c.sessionPair = CRsaPair::FromDer(der);
        Wipe(der.data(), der.size());
        if (c.sessionPair == nullptr)
            return false;
    }
    if (!Flag(r, c.session.challengePending) || !r.Raw(8, c.session.challenge.data()) ||
        !Flag(r, c.session.keySet) || !r.Raw(16, c.session.key.data()))
        return false;
    if (version >= 3 && !LoadSymmetric(r, c.symmetric))
        return false;

    uint16_t scriptCount = 0;
    if (!r.U32(k.commandCount) || !r.U16(scriptCount) || scriptCount > 1024)
        return false;
    k.scripts.resize(scriptCount);
    for (ScriptEntry& s : k.scripts) {
        uint8_t kind = 0;
        if (!r.U32(s.target) || !r.U8(kind) || kind < 1 || kind > 4 || !r.U16(s.sw))
            return false;
        s.kind = ScriptKind(kind);
    }
    uint32_t polls = 0;
    uint8_t display = 0;
    if (!Flag(r, k.removed) || !Flag(r, k.user.buttonPressed) || !r.U32(polls) || !r.U8(display) || display > 3)
        return false;
    uint8_t entries = 1;
    if (version >= 2 && (!r.U8(entries) || entries > kMaxKeypadEntries))
        return false;
    for (uint8_t i = 0; i < entries; ++i) {
        Bytes entry;
        if (!r.Blob(entry, kMaxKeypadDigits))
            return false;
        // Version 1 kept one entry, empty when nothing was typed.
        if (version >= 2 || !entry.empty())
            k.user.keypad.push_back(std::move(entry));
    }
    k.user.pressAfterPolls = int32_t(polls);
    k.user.display = DisplayEvent(display);

    uint16_t reports = 0;
    if (!r.Blob(k.hid.frame, 8 + kMaxHidData) || !r.U32(k.hid.needed) || !Flag(r, k.hid.refused) ||
        !r.U16(reports) || reports > 1024)
        return false;
    // A frame being gathered has its header and misses exactly what the header announces.
    const Bytes& f = k.hid.frame;
    if (k.hid.refused) {
        if (!f.empty() || k.hid.needed == 0 || k.hid.needed > 0xFFFF)
            return false;
    } else if (f.empty()) {
        if (k.hid.needed != 0)
            return false;
    } else if (f.size() < 8 || k.hid.needed == 0 ||
               f.size() - 8 + k.hid.needed != (size_t(f[5]) << 8 | f[6])) {
        return false;
    }
    for (uint16_t i = 0; i < reports; ++i) {
        std::array<uint8_t, 8> report{};
        if (!r.Raw(8, report.data()))
            return false;
        k.hid.input.push_back(report);
    }
    if (!Flag(r, k.scsiPending) || !r.Blob(k.scsiAnswerWire, 2 * kMaxTenXFrame) ||
        !r.Blob(k.scsiAnswerClear, 2 * kMaxTenXFrame) ||
        (version >= 4 && !LoadKeys(r, c)) || (version >= 5 && !Flag(r, c.sessionNeedsChangedPin)) || !r.AtEnd())
        return false;
    if (c.sessionNeedsChangedPin && c.family != Family::Display)
        return false;
    if (!IsHidType(type) && !k.hid.frame.empty())
        return false;
    error.clear();
    return true;
}

}  // namespace vkey::detail
