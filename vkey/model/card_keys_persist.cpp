// The keys kept with key files, and the signing state, in the saved state of a key: each
// key by the path of file identifiers from the root to its file, then the security
// environment, the held signature and a type-39 text being received.
#include "card_keys.h"

namespace vkey::detail {

namespace {

constexpr size_t kMaxRecord = 4096;
constexpr size_t kMaxPath = kMaxDfDepth + 2;   // root, DFs, the file

void Collect(const FileNode& n, std::vector<uint16_t>& path, std::vector<std::pair<std::vector<uint16_t>, const Bytes*>>& out)
{
    path.push_back(n.fid);
    if (!n.key.empty())
        out.emplace_back(path, &n.key);
    for (const auto& c : n.children)
        Collect(*c, path, out);
    path.pop_back();
}

}  // namespace

void SaveKeys(CByteWriter& w, const CCard& card)
{
    std::vector<std::pair<std::vector<uint16_t>, const Bytes*>> keys;
    std::vector<uint16_t> path;
    if (card.root)
        Collect(*card.root, path, keys);
    w.U16(uint16_t(keys.size()));
    for (const auto& [at, record] : keys) {
        w.U8(uint8_t(at.size()));
        for (uint16_t fid : at)
            w.U16(fid);
        w.Blob(*record);
    }
    const SigningState& s = card.signing;
    w.U8(s.mseP1);
    w.U8(s.mseTag);
    w.U16(s.mseFid);
    w.U8(s.pending);
    w.U8(s.ref);
    w.Blob(s.result);
    w.Blob(s.text);
}

bool LoadKeys(CByteReader& r, CCard& card)
{
    uint16_t count = 0;
    if (!r.U16(count) || count > kMaxFiles)
        return false;
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t length = 0;
        if (!r.U8(length) || length < 2 || length > kMaxPath)
            return false;
        std::vector<uint16_t> path(length);
        for (uint16_t& fid : path)
            if (!r.U16(fid))
                return false;
        FileNode* node = card.root && card.root->fid == path[0] ? card.root.get() : nullptr;
        for (size_t k = 1; node != nullptr && k < path.size(); ++k)
            node = node->Child(path[k]);
        Bytes record;
        if (node == nullptr || node->isDf || !node->key.empty() || !r.Blob(record, kMaxRecord) || record.empty() ||
            !KeyRecordLoadable(record))
            return false;
        node->key = std::move(record);
    }
    SigningState& s = card.signing;
    if (!r.U8(s.mseP1) || !r.U8(s.mseTag) || !r.U16(s.mseFid) || !r.U8(s.pending) || !r.U8(s.ref) ||
        !r.Blob(s.result, 256) || !r.Blob(s.text, 16384))
        return false;
    return (s.mseP1 == 0 || s.mseP1 == 0x41 || s.mseP1 == 0x81) && s.pending <= 2 &&
           (s.pending == 0) == s.result.empty();
}

}  // namespace vkey::detail
