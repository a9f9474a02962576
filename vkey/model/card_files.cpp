// The file commands of both families: SELECT, READ BINARY, UPDATE BINARY, CREATE FILE,
// DELETE FILE (display family) and ACTIVATE FILE (maker family). A created file becomes
// the selected one (ISO 7816-9), which the personalisation relies on when it writes a
// file right after creating it.
//
// Where the library's side leaves the card's answer open, the card answers as an ISO
// 7816-4 card would: a read running past the end gives the bytes up to the end with 6282;
// a write running past the end 6700; no current EF 6986; a file that is not there 6A82;
// an identifier in use 6A89; no room left 6A84; a malformed creation template 6A80. An
// offset at or past the end of the file is 6A86 (wrong P1-P2) on the maker's OS, which
// the library takes for the end of a short label file, and 6B00 on the display applet.
#include "card.h"

#include <algorithm>
#include <cstring>

namespace vkey::detail {

namespace {

uint16_t Fid(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

bool ReservedFid(uint16_t fid)
{
    return fid == 0x3F00 || fid == 0x3FFF || fid == 0xFFFF;
}

size_t DfDepth(const FileNode* df)
{
    size_t depth = 0;
    for (const FileNode* n = df; n != nullptr && n->parent != nullptr; n = n->parent)
        ++depth;
    return depth;
}

size_t CountFiles(const FileNode& n)
{
    size_t count = 1;
    for (const auto& c : n.children)
        count += CountFiles(*c);
    return count;
}

size_t CountBytes(const FileNode& n)
{
    size_t bytes = n.content.size();
    for (const auto& c : n.children)
        bytes += CountBytes(*c);
    return bytes;
}

bool IsPrefixOf(const Bytes& data, const uint8_t* aid, size_t aidLen)
{
    return data.size() <= aidLen && std::equal(data.begin(), data.end(), aid);
}

}  // namespace

size_t CCard::FileCount() const
{
    return root ? CountFiles(*root) : 0;
}

size_t CCard::UsedMemory() const
{
    return root ? CountBytes(*root) : 0;
}

// Access rules, held once a maker file or a DF above it is activated (in creation state
// the personalisation writes freely) and always in the display applet.
// Maker: the attributes are kind, then the read, update and use conditions; 00 is free,
// FF never, any other value the reference of a PIN or key record that must have been
// verified in the file's DF or a DF above it (01 the user PIN, 05 the SO PIN).
// Display: the attributes are the descriptor, the coding byte and eight access bytes, of
// which the first governs update, the second the use of a private key, the third read;
// 00 is free, FF never, and 2x a set of PINs of the applet, any of which opens it (bit
// 01 the user PIN, 04 the SO PIN: 25 either, 24 the SO PIN alone).
uint16_t CCard::CheckAccess(const FileNode& f, int op) const
{
    if (family == Family::Maker) {
        bool active = false;
        for (const FileNode* n = &f; n != nullptr; n = n->parent)
            active = active || n->activated;
        const size_t at = op == kAccessRead ? 1 : op == kAccessUpdate ? 2 : 3;
        if (!active || f.attrs.size() <= at)
            return 0x9000;
        return ConditionMet(f, f.attrs[at]) ? 0x9000 : 0x6982;
    }
    const size_t at = 2 + (op == kAccessUpdate ? 0 : op == kAccessUse ? 1 : 2);
    if (f.attrs.size() <= at)
        return 0x9000;
    return ConditionMet(f, f.attrs[at]) ? 0x9000 : 0x6982;
}

// With the card manager selected the display key has no file system to work in.
bool CCard::FileSystemReachable(Answer& r) const
{
    if (family == Family::Display && !appletSelected) {
        r.sw = 0x6D00;
        return false;
    }
    return true;
}

FileNode* CCard::FindForSelect(uint16_t fid) const
{
    if (fid == 0x3F00)
        return root.get();
    if (curDf == nullptr)
        return nullptr;
    if (FileNode* c = curDf->Child(fid))
        return c;
    if (curDf->fid == fid)
        return curDf;
    if (curDf->parent != nullptr && curDf->parent->fid == fid)
        return curDf->parent;
    return nullptr;
}

// Maker: 00 A4 00 00 02 fid finds the MF, a file in the current DF, the current DF itself
// or its parent. Display: P1 04 by (right-truncated) AID, 01 a DF and 02 an EF in the
// current DF, 00 as the maker's. SELECT answers no data: the library never asks for FCI.
void CCard::Select(const Apdu& a, Answer& r)
{
    if (a.p2 != 0x00 && a.p2 != 0x0C) {
        r.sw = 0x6A86;
        return;
    }
    if (family == Family::Display && a.p1 == 0x04) {
        perso.Clear();   // a selection ends the card manager's channel
        if (a.data.size() < 5 || a.data.size() > 16) {
            r.sw = 0x6700;
        } else if (root && IsPrefixOf(a.data, kAppletAid, sizeof kAppletAid)) {
            appletSelected = true;
            curDf = root.get();
            curEf = nullptr;
        } else if (IsPrefixOf(a.data, kCardManagerAid, sizeof kCardManagerAid)) {
            // The applet guards the card until its holder has replaced the factory user
            // PIN: the card manager (and with it a new personalisation) stays closed.
            if (DisplayUserPinFactory()) {
                r.sw = 0x69FA;
                return;
            }
            // Leaving the applet ends its security state.
            appletSelected = false;
            curDf = nullptr;
            curEf = nullptr;
            verified.clear();
        } else {
            r.sw = 0x6A82;
        }
        return;
    }
    const bool p1Known = a.p1 == 0x00 || (family == Family::Display && (a.p1 == 0x01 || a.p1 == 0x02));
    if (!p1Known) {
        r.sw = 0x6A86;
        return;
    }
    if (a.data.size() != 2) {
        r.sw = 0x6700;
        return;
    }
    if (!root || (family == Family::Display && !appletSelected)) {
        r.sw = 0x6A82;
        return;
    }
    const uint16_t fid = Fid(a.data.data());
    FileNode* f = nullptr;
    if (a.p1 == 0x00) {
        f = FindForSelect(fid);
    } else if (curDf != nullptr) {
        FileNode* c = curDf->Child(fid);
        if (c != nullptr && c->isDf == (a.p1 == 0x01))
            f = c;
    }
    if (f == nullptr) {
        r.sw = 0x6A82;
        return;
    }
    if (f->isDf) {
        curDf = f;
        curEf = nullptr;
    } else {
        curDf = f->parent;
        curEf = f;
    }
}

// 00 B0 offHi offLo Le. P1 bit 8 (short EF identifier) is not supported.
void CCard::ReadBinary(const Apdu& a, Answer& r)
{
    if (!FileSystemReachable(r))
        return;
    if (a.p1 & 0x80) {
        r.sw = 0x6A86;
        return;
    }
    if (!a.data.empty()) {
        r.sw = 0x6700;
        return;
    }
    if (curEf == nullptr) {
        r.sw = 0x6986;
        return;
    }
    if ((r.sw = CheckAccess(*curEf, kAccessRead)) != 0x9000)
        return;
    const size_t offset = size_t(a.p1) << 8 | a.p2;
    const size_t size = curEf->content.size();
    if (offset >= size) {
        r.sw = family == Family::Maker ? 0x6A86 : 0x6B00;
        return;
    }
    const size_t avail = size - offset;
    size_t n;
    if (a.le != 0 && !a.leMax) {
        if (a.le > kMaxAnswerData) {
            r.sw = 0x6700;
            return;
        }
        n = std::min<size_t>(a.le, avail);
        if (n < a.le)
            r.sw = 0x6282;   // end of file reached before Le bytes
    } else {
        // Le 00 (or none): everything up to the end, within the short or extended maximum.
        n = std::min<size_t>({avail, a.le == 0 ? 256 : a.le, kMaxAnswerData});
    }
    r.data.assign(curEf->content.begin() + offset, curEf->content.begin() + offset + n);
}

// 00 D6 offHi offLo Lc data.
void CCard::UpdateBinary(const Apdu& a, Answer& r)
{
    if (!FileSystemReachable(r))
        return;
    if (a.p1 & 0x80) {
        r.sw = 0x6A86;
        return;
    }
    if (a.data.empty()) {
        r.sw = 0x6700;
        return;
    }
    if (curEf == nullptr) {
        r.sw = 0x6986;
        return;
    }
    if ((r.sw = CheckAccess(*curEf, kAccessUpdate)) != 0x9000)
        return;
    const size_t offset = size_t(a.p1) << 8 | a.p2;
    const size_t size = curEf->content.size();
    if (offset >= size) {
        r.sw = family == Family::Maker ? 0x6A86 : 0x6B00;
        return;
    }
    if (a.data.size() > size - offset) {
        r.sw = 0x6700;
        return;
    }
    std::copy(a.data.begin(), a.data.end(), curEf->content.begin() + offset);
    dirty = true;
}

uint16_t CCard::CanCreate(const FileNode* parent, uint16_t fid, bool isDf, size_t size) const
{
    if (parent->Child(fid) != nullptr || parent->fid == fid)
        return 0x6A89;
    if (FileCount() + 1 > kMaxFiles || UsedMemory() + size > kCardMemory ||
        (isDf && DfDepth(parent) + 1 > kMaxDfDepth))
        return 0x6A84;
    return 0x9000;
}

void CCard::PlaceNew(FileNode* parent, std::unique_ptr<FileNode> node)
{
    FileNode* placed = parent->AddChild(std::move(node));
    if (placed->isDf) {
        curDf = placed;
        curEf = nullptr;
    } else {
        curDf = parent;
        curEf = placed;
    }
    dirty = true;
}

// Maker: 00 E0 00 00 10 with fid(2) 00000000 kind(1) access(3) size(2) 00000000; kind 01
// a DF (the MF when the identifier is 3F00), 05 a transparent EF. The reserved bytes are
// not checked: the personalisation leaves leftovers of earlier commands in the DF01 data.
// Display: 00 E0 00 00 Lc 62 L {82 FDB DCB} {83 fid} {85 size} {86 access}; FDB 38 is a DF.
void CCard::CreateFile(const Apdu& a, Answer& r)
{
    if (!FileSystemReachable(r))
        return;
    if (a.p1 != 0 || a.p2 != 0) {
        r.sw = 0x6A86;
        return;
    }
    const Bytes& d = a.data;
    auto node = std::make_unique<FileNode>();
    size_t size = 0;
    if (family == Family::Maker) {
        if (d.size() != 16) {
            r.sw = 0x6700;
            return;
        }
        const uint8_t kind = d[6];
        if (kind != 0x01 && kind != 0x05) {
            r.sw = 0x6A80;
            return;
        }
        node->fid = Fid(d.data());
        node->isDf = kind == 0x01;
        node->attrs.assign(d.begin() + 6, d.begin() + 10);
        size = node->isDf ? 0 : Fid(d.data() + 10);
        if (node->fid == 0x3F00) {
            if (!node->isDf)
                r.sw = 0x6A80;
            else if (root)
                r.sw = 0x6A89;
            if (r.sw != 0x9000)
                return;
            root = std::move(node);
            curDf = root.get();
            curEf = nullptr;
            dirty = true;
            return;
        }
        if (!root) {
            r.sw = 0x6985;   // nothing can exist before the MF
            return;
        }
    } else {
        if (d.size() < 2) {
            r.sw = 0x6700;
            return;
        }
        if (d[0] != 0x62 || d[1] >= 0x80) {
            r.sw = 0x6A80;
            return;
        }
        if (size_t(d[1]) + 2 != d.size()) {
            r.sw = 0x6700;
            return;
        }
        bool has82 = false, has83 = false, has85 = false;
        Bytes access(8, 0x00);
        CByteReader in(d.data() + 2, d.size() - 2);
        while (!in.AtEnd()) {
            uint8_t tag = 0, len = 0;
            Bytes v;
            if (!in.U8(tag) || !in.U8(len) || len >= 0x80 || !in.Raw(len, v)) {
                r.sw = 0x6A80;
                return;
            }
            bool& seen = tag == 0x82 ? has82 : tag == 0x83 ? has83 : has85;
            const bool known = tag == 0x82 || tag == 0x83 || tag == 0x85;
            if (known && (seen || len != 2)) {
                r.sw = 0x6A80;
                return;
            }
            if (known)
                seen = true;
            if (tag == 0x82) {
                node->isDf = v[0] == 0x38;
                node->attrs = v;
            } else if (tag == 0x83) {
                node->fid = Fid(v.data());
            } else if (tag == 0x85) {
                size = Fid(v.data());   // the file's size in bytes (00 40: 64 bytes, 07 00: 1792)
            } else if (tag == 0x86) {
                if (len != 8) {
                    r.sw = 0x6A80;
                    return;
                }
                access = v;
            }   // other (proprietary) tags are passed over
        }
        if (!has82 || !has83 || (!node->isDf && !has85)) {
            r.sw = 0x6A80;
            return;
        }
        node->attrs.insert(node->attrs.end(), access.begin(), access.end());
        if (node->isDf)
            size = 0;
    }
    if (ReservedFid(node->fid)) {
        r.sw = 0x6A80;
        return;
    }
    if (curDf == nullptr) {
        r.sw = 0x6985;
        return;
    }
    if ((r.sw = CanCreate(curDf, node->fid, node->isDf, size)) != 0x9000)
        return;
    node->content.assign(size, 0x00);
    PlaceNew(curDf, std::move(node));
}

// Display family: 00 E4 P1 00 02 fid deletes a file of the current DF (P1 00 any, 01 a
// DF with everything in it, 02 an EF).
void CCard::DeleteFile(const Apdu& a, Answer& r)
{
    if (!FileSystemReachable(r))
        return;
    if (a.p2 != 0 || a.p1 > 0x02) {
        r.sw = 0x6A86;
        return;
    }
    if (a.data.size() != 2) {
        r.sw = 0x6700;
        return;
    }
    FileNode* f = curDf != nullptr ? curDf->Child(Fid(a.data.data())) : nullptr;
    if (f == nullptr || (a.p1 == 0x01 && !f->isDf) || (a.p1 == 0x02 && f->isDf)) {
        r.sw = 0x6A82;
        return;
    }
    if (curEf == f)
        curEf = nullptr;
    auto& siblings = curDf->children;
    siblings.erase(std::find_if(siblings.begin(), siblings.end(),
                                [f](const std::unique_ptr<FileNode>& c) { return c.get() == f; }));
    dirty = true;
}

// Maker family: 00 44 00 00 ends the creation state of the current EF, or of the current
// DF when no EF is selected; its access rules hold from then on. The personalisation sends
// it with P1 05, which the card takes the same way.
void CCard::ActivateFile(const Apdu& a, Answer& r)
{
    if ((a.p1 != 0x00 && a.p1 != 0x05) || a.p2 != 0) {
        r.sw = 0x6A86;
        return;
    }
    if (!a.data.empty()) {
        r.sw = 0x6700;
        return;
    }
    FileNode* target = curEf != nullptr ? curEf : curDf;
    if (target == nullptr) {
        r.sw = 0x6985;
        return;
    }
    if (!target->activated) {
        target->activated = true;
        dirty = true;
    }
}

std::vector<uint16_t> CCard::CurrentDfPath() const
{
    std::vector<uint16_t> path;
    for (const FileNode* n = curDf; n != nullptr && n->parent != nullptr; n = n->parent)
        path.insert(path.begin(), n->fid);
    return path;
}

bool CCard::SelectPath(const std::vector<uint16_t>& dfPath, bool hasEf, uint16_t efFid)
{
    curDf = nullptr;
    curEf = nullptr;
    if (!root)
        return dfPath.empty() && !hasEf;
    FileNode* n = root.get();
    for (uint16_t fid : dfPath) {
        n = n->Child(fid);
        if (n == nullptr || !n->isDf)
            return false;
    }
    curDf = n;
    if (hasEf) {
        curEf = n->Child(efFid);
        if (curEf == nullptr || curEf->isDf)
            return false;
    }
    return true;
}

}  // namespace vkey::detail
