// The file systems a key leaves the factory with and the ones its personalisation leaves
// behind, written straight into the card as the format commands of each family would.
//
// Blank: the maker's card has no file system at all (SELECT MF fails, which is how the
// personalisation recognises a blank key); the display key has its card manager and no
// PKI applet (selecting the applet answers 6A82) and therefore no session key pair.
//
// Formatted with the library's defaults: default PINs, default tries, default label,
// four free containers. The maker's files are activated, as the last format steps do.
// Both families keep their containers in the same four 272-byte slots of AB99 (slot
// marker, "O", in-use byte, flags, six file identifiers, name, ID and key-size codes);
// the display key's slots name the key files AB(i)1 to AB(i)4 and certificates CB(i)1,
// CB(i)2, which its key operations create when they are needed.
#include "card.h"

#include "virtual_key.h"

#include <cstring>

namespace vkey::detail {

namespace {

constexpr char kDefaultPin[] = "50936042";

Bytes Padded(const char* text, size_t len, uint8_t fill)
{
    Bytes b(text, text + std::strlen(text));
    b.resize(len, fill);
    return b;
}

FileNode* AddEf(FileNode* df, uint16_t fid, const Bytes& attrs, size_t size)
{
    auto f = std::make_unique<FileNode>();
    f->fid = fid;
    f->attrs = attrs;
    f->content.assign(size, 0x00);
    return df->AddChild(std::move(f));
}

FileNode* AddDf(FileNode* df, uint16_t fid, const Bytes& attrs)
{
    auto f = std::make_unique<FileNode>();
    f->fid = fid;
    f->isDf = true;
    f->attrs = attrs;
    return df->AddChild(std::move(f));
}

void Put(FileNode* f, size_t offset, const Bytes& b)
{
    std::copy(b.begin(), b.end(), f->content.begin() + offset);
}

void ActivateAll(FileNode& n)
{
    n.activated = true;
    for (auto& c : n.children)
        ActivateAll(*c);
}

}  // namespace

void CCard::MakeBlank()
{
    root.reset();
    curDf = nullptr;
    curEf = nullptr;
    appletSelected = false;
    pins.clear();
    verified.clear();
    sessionPair.reset();
    session = SessionState{};
    language = 0;
    symmetric.Clear();
}

void CCard::PowerUp()
{
    curEf = nullptr;
    verified.clear();
    perso.Clear();
    symmetric.ClearCipher();   // the environment and a running hash do not survive a reset
    symmetric.ClearHash();
    if (family == Family::Maker) {
        curDf = root.get();
        return;
    }
    appletSelected = root != nullptr;
    curDf = root.get();
    if (FileNode* pki = root ? root->Child(0xABAB) : nullptr; pki != nullptr && pki->isDf)
        curDf = pki;
}

bool CCard::MakeFormatted(const std::array<uint8_t, 16>& lineKey)
{
    MakeBlank();
    if (family == Family::Maker) {
        // Attribute bytes: kind (01 DF, 05 EF), then read, update and use conditions.
        const Bytes keyFile = {0x05, 0xFF, 0xFF, 0xFF};
        const Bytes open = {0x05, 0x00, 0x00, 0x00};
        const Bytes privateKey = {0x05, 0xFF, 0x01, 0x01};
        root = std::make_unique<FileNode>();
        root->fid = 0x3F00;
        root->isDf = true;
        root->attrs = {0x01, 0x00, 0x00, 0x02};

        FileNode* mfKeys = AddEf(root.get(), 0xFF02, keyFile, 48);
        Bytes rec(kManagementKey, kManagementKey + 16);
        const Bytes tail1 = {0x0F, 0x0F, 0xFF, 0xFF, 0x5A, 0, 0, 0};
        const Bytes tail2 = {0xFF, 0xFF, 0xFF, 0xFF, 0xA5, 0, 0, 0};
        Bytes r1 = rec, r2 = rec;
        r1.insert(r1.end(), tail1.begin(), tail1.end());
        r2.insert(r2.end(), tail2.begin(), tail2.end());
        Put(mfKeys, 0, r1);
        Put(mfKeys, 24, r2);

        // DF01: read and update need the user PIN; its use condition is free (00).
        FileNode* pki = AddDf(root.get(), 0xDF01, {0x01, 0x01, 0x01, 0x00});
        FileNode* keys = AddEf(pki, 0xFF01, keyFile, 128);
        const uint8_t keyRecord1[16] = {0x7B, 0x31, 0xC8, 0xA4, 0x50, 0x2E, 0x96, 0xDF,
                                        0x0B, 0x74, 0xA1, 0x3E, 0x2C, 0x65, 0xF8, 0x19};
        Bytes k1 = {0x85, 0x10}, k2 = {0x85, 0x10};
        k1.insert(k1.end(), keyRecord1, keyRecord1 + 16);
        k2.insert(k2.end(), lineKey.begin(), lineKey.end());
        Put(keys, 0, k1);
        Put(keys, 18, k2);

        FileNode* pinFile = AddEf(pki, 0xFF02, keyFile, 192);
        const uint8_t tries = 10;
        Bytes user = Padded(kDefaultPin, 16, 0xFF);
        user.insert(user.end(), {tries, tries, 0x05, 0x05, 0x5A, 0, 0, 0});
        Put(pinFile, 0, user);
        const char* fixedPins[3] = {"7061938452716094", "5182047396528104", "2960385174639028"};
        const uint8_t fixedTails[3][8] = {{3, 3, 4, 5, 0x5A, 0, 0, 0}, {3, 3, 4, 5, 0x5A, 0, 0, 0},
                                          {3, 3, 0xFF, 5, 0x5A, 0, 0, 0}};
        for (int i = 0; i < 3; ++i) {
            Bytes p = Padded(fixedPins[i], 16, 0xFF);
            p.insert(p.end(), fixedTails[i], fixedTails[i] + 8);
            Put(pinFile, 24 * (i + 1), p);
        }
        Bytes so = Padded(kDefaultPin, 16, 0xFF);
        so.insert(so.end(), {tries, tries, 0xFF, 0xFF, 0x5A, 0, 0, 0});
        Put(pinFile, 96, so);

        AddEf(pki, 0xFE03, open, 112);
        AddEf(pki, 0xAB88, open, 2065);
        FileNode* containers = AddEf(pki, 0xAB99, open, 1088);
        for (int i = 0; i < 4; ++i) {
            const uint16_t ids[6] = {uint16_t(0xAB11 + 0x20 * i), uint16_t(0xFF11 + 0x20 * i),
                                     uint16_t(0xCB01 + 2 * i),    uint16_t(0xAB21 + 0x20 * i),
                                     uint16_t(0xFF21 + 0x20 * i), uint16_t(0xCB02 + 2 * i)};
            Bytes head = {uint8_t(0xF1 + i), 'O', 0x00, 0x00};
            for (uint16_t id : ids) {
                head.push_back(uint8_t(id >> 8));
                head.push_back(uint8_t(id));
            }
            Put(containers, 272 * size_t(i), head);
        }
        for (int i = 0; i < 4; ++i) {
            AddEf(pki, uint16_t(0xFF11 + 0x20 * i), privateKey, 1536);
            AddEf(pki, uint16_t(0xCB01 + 2 * i), open, 2048);
            AddEf(pki, uint16_t(0xFF21 + 0x20 * i), privateKey, 1536);
            AddEf(pki, uint16_t(0xCB02 + 2 * i), open, 2048);
        }
        FileNode* label = AddEf(pki, 0xEF01, open, 256);
        Put(label, 0, Padded("ZE UKey", 128, 0x00));
        FileNode* objects = AddEf(pki, 0xAB77, open, 8192);
        Put(objects, 64, Padded("This's not Init....by kvt", 25, 0x00));

        ActivateAll(*root);
    } else {
        // Display applet: FCP descriptor and data coding byte, then eight access bytes.
        root = std::make_unique<FileNode>();
        root->fid = 0x3F00;   // the applet's root DF answers to the MF's identifier
        root->isDf = true;
        root->attrs = {0x38, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
        AddEf(root.get(), 0xAA11, {0x12, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF}, 0x400);
        AddEf(root.get(), 0xAA12, {0x14, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xFF}, 0x400);
        sessionPair = CRsaPair::Generate();
        if (sessionPair == nullptr)
            return false;
        FileNode* pki = AddDf(root.get(), 0xABAB, {0x38, 0x00, 0x00, 0x25, 0x00, 0x00, 0x00, 0x00, 0x24, 0xFF});
        const Bytes open = {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
        FileNode* marker = AddEf(pki, 0xBB11, open, 8);
        marker->content[0] = 0xFA;
        FileNode* containers = AddEf(pki, 0xAB99, open, 4 * 272);
        for (int i = 0; i < 4; ++i) {
            Bytes head = {uint8_t(0xF1 + i), 'O', 0x00, 0x00};
            const uint8_t lo[6] = {0x01, 0x02, 0x01, 0x03, 0x04, 0x02};
            const uint8_t hi[6] = {0xAB, 0xAB, 0xCB, 0xAB, 0xAB, 0xCB};
            for (int k = 0; k < 6; ++k) {
                head.push_back(hi[k]);
                head.push_back(uint8_t((i << 4) | lo[k]));
            }
            Put(containers, 272 * size_t(i), head);
        }
        FileNode* label = AddEf(pki, 0xEF01, open, 0x40);
        Put(label, 0, Padded("opTiva 370", 16, 0x00));
        // PIN objects as 00 24 01 04 / 00 24 01 01 leave them: SO in a 16-byte field, user
        // in a 64-byte field, each with the template's three tries.
        pins.push_back(PinObject{0x04, 3, 3, Padded(kDefaultPin, 16, 0xFF), false});
        pins.push_back(PinObject{0x01, 3, 3, Padded(kDefaultPin, 64, 0xFF), false});
    }
    dirty = true;
    return true;
}

}  // namespace vkey::detail
