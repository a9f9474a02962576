// Attribute templates: the default templates of the five classes, copying, changing and
// matching, and the data-object chain walker over generated indexes.
#include "CI_interface.h"
#include "wnr_attribute.h"
#include "wnr_mutex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(TemplateTest, DefaultTemplatesOfEachClass)
{
    struct Row {
        CK_OBJECT_CLASS objectClass;
        CK_ULONG count;
        CK_ATTRIBUTE_TYPE boolType;
        bool boolValue;
    };
    const Row rows[] = {
        {CKO_DATA, 9, CKA_MODIFIABLE, true},
        {CKO_CERTIFICATE, 21, CKA_TRUSTED, true},
        {CKO_PUBLIC_KEY, 24, CKA_LOCAL, true},
        {CKO_PRIVATE_KEY, 34, CKA_SENSITIVE, true},
        {CKO_SECRET_KEY, 31, CKA_NEVER_EXTRACTABLE, true},
    };
    const std::size_t before = CI_AllocatedBlocks();
    for (const Row& row : rows) {
        CI_TEMPLATE t{};
        ASSERT_EQ(CKR_OK, CI_Add_ObjAttr(t, row.objectClass));
        EXPECT_EQ(row.count, t.count);
        CK_ULONG value = 99;
        const CK_ATTRIBUTE* cls = CI_LookupAttribute(t.attributes, t.count, CKA_CLASS);
        ASSERT_NE(nullptr, cls);
        EXPECT_EQ(sizeof(CK_ULONG), cls->ulValueLen) << "a class is read at the width applications pass";
        ASSERT_TRUE(CI_AttributeUlong(cls, value));
        EXPECT_EQ(row.objectClass, value);
        EXPECT_EQ(row.boolValue, CI_AttributeBool(CI_LookupAttribute(t.attributes, t.count, row.boolType), !row.boolValue));
        const CK_ATTRIBUTE* index = CI_LookupAttribute(t.attributes, t.count, CKA_SEC_KEY_INDEX);
        if (row.objectClass != CKO_PUBLIC_KEY || index != nullptr) {
            ASSERT_NE(nullptr, index);
            EXPECT_EQ(0u, index->ulValueLen);
            EXPECT_EQ(nullptr, index->pValue);
        }
        CI_FreeTemplate(t);
    }
    CI_TEMPLATE none{};
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, CI_Add_ObjAttr(none, CKO_SECRET_KEY + 1));
    EXPECT_EQ(before, CI_AllocatedBlocks());
}

TEST(TemplateTest, ModulusBitsOfAPublicKeyIs1024)
{
    CI_TEMPLATE t{};
    ASSERT_EQ(CKR_OK, CI_Add_ObjAttr(t, CKO_PUBLIC_KEY));
    CK_ULONG bits = 0;
    ASSERT_TRUE(CI_AttributeUlong(CI_LookupAttribute(t.attributes, t.count, CKA_MODULUS_BITS), bits));
    EXPECT_EQ(1024u, bits);
    CI_FreeTemplate(t);
}

TEST(TemplateTest, ModifyReplacesOnlyWhatTheTargetHas)
{
    const std::size_t before = CI_AllocatedBlocks();
    CI_TEMPLATE t{};
    ASSERT_EQ(CKR_OK, CI_Add_ObjAttr(t, CKO_DATA));
    char label[] = "report";
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_ATTRIBUTE changes[] = {
        {CKA_LABEL, label, 6},
        {CKA_TOKEN, &yes, 1},
        {CKA_MODULUS_BITS, &bits, sizeof bits},  // not an attribute of a data object
        {CKA_APPLICATION, nullptr, 5},            // a null value empties it
    };
    ASSERT_EQ(CKR_OK, CI_Modify_ATTRIBUTE_Temp(t, changes, 4));
    EXPECT_EQ(9u, t.count) << "the template never grows";
    EXPECT_EQ(nullptr, CI_LookupAttribute(t.attributes, t.count, CKA_MODULUS_BITS));
    const CK_ATTRIBUTE* own = CI_LookupAttribute(t.attributes, t.count, CKA_LABEL);
    ASSERT_NE(nullptr, own);
    EXPECT_NE(static_cast<void*>(label), own->pValue) << "a copy is kept";
    EXPECT_TRUE(CI_CompareAttribute(changes[0], *own));
    EXPECT_TRUE(CI_AttributeBool(CI_LookupAttribute(t.attributes, t.count, CKA_TOKEN), false));
    EXPECT_EQ(0u, CI_LookupAttribute(t.attributes, t.count, CKA_APPLICATION)->ulValueLen);

    EXPECT_TRUE(CI_MatchTemplate(nullptr, 0, t.attributes, t.count)) << "an empty search matches";
    EXPECT_TRUE(CI_MatchTemplate(changes, 2, t.attributes, t.count));
    EXPECT_FALSE(CI_MatchTemplate(changes, 3, t.attributes, t.count)) << "an attribute the object lacks";
    char other[] = "repor";
    CK_ATTRIBUTE shorter{CKA_LABEL, other, 5};
    EXPECT_FALSE(CI_MatchTemplate(&shorter, 1, t.attributes, t.count));

    CI_TEMPLATE copy{};
    ASSERT_EQ(CKR_OK, CI_Copy_ATTRIBUTE_Temp(t.attributes, t.count, copy));
    EXPECT_TRUE(CI_MatchTemplate(copy.attributes, copy.count, t.attributes, t.count));
    CI_TEMPLATE empty{};
    EXPECT_EQ(CKR_OK, CI_Copy_ATTRIBUTE_Temp(nullptr, 3, empty));
    EXPECT_EQ(nullptr, empty.attributes);
    CI_FreeTemplate(copy);
    CI_FreeTemplate(t);
    CI_FreeTemplate(empty);
    EXPECT_EQ(before, CI_AllocatedBlocks());
}

// The fuzz target's inputs drawn from a fixed seed: well-formed chains, their mutations and noise.
TEST(DataChainTest, GeneratedIndexesKeepTheWalkInBounds)
{
    std::mt19937 random(20240611);
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint8_t> input(CI_DATA_BLOCKS + 3, 0);
        const std::uint32_t blocks = 1 + random() % 8;
        std::uint32_t at = 1 + random() % 50;
        const std::uint32_t start = at;
        for (std::uint32_t i = 0; i < blocks && at < CI_DATA_BLOCKS; ++i) {
            const std::uint32_t next = at + 1 + random() % 3;
            input[at] = static_cast<std::uint8_t>(i + 1 == blocks || next >= CI_DATA_BLOCKS ? 0x7F : next);
            at = next;
        }
        input[start] |= 0x80;
        input[CI_DATA_BLOCKS] = static_cast<std::uint8_t>(start);
        const std::uint32_t length = random() % (blocks * CI_DATA_BLOCK + 200);
        input[CI_DATA_BLOCKS + 1] = static_cast<std::uint8_t>(length >> 8);
        input[CI_DATA_BLOCKS + 2] = static_cast<std::uint8_t>(length);
        const int mutations = round % 3 == 0 ? 0 : static_cast<int>(random() % 6);
        for (int m = 0; m < mutations; ++m)
            input[random() % input.size()] = static_cast<std::uint8_t>(random());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
}

TEST(DataChainTest, BrokenChainsAreRefused)
{
    struct Row {
        const char* name;
        std::vector<std::pair<int, int>> links;  // block, chain byte
        std::uint32_t start;
        std::uint32_t bytes;
        bool ok;
        std::uint32_t blocks;
    };
    const Row rows[] = {
        {"one block", {{1, 0xFF}}, 1, 100, true, 1},
        {"two blocks", {{1, 0x82}, {2, 0x7F}}, 1, 128, true, 1},
        {"two blocks used", {{1, 0x82}, {2, 0x7F}}, 1, 129, true, 2},
        {"ends early", {{1, 0x82}, {2, 0x7F}}, 1, 300, false, 2},
        {"loop", {{1, 0x82}, {2, 0x01}}, 1, 1000, false, 2},
        {"self loop", {{5, 0x85}}, 5, 500, false, 1},
        {"link to block 0", {{1, 0x80}}, 1, 200, false, 1},
        {"link to a free block", {{1, 0x83}}, 1, 200, false, 1},
        {"start block 0", {}, 0, 10, false, 0},
        {"start past the file", {}, 64, 10, false, 0},
        {"start free", {}, 7, 10, false, 0},
    };
    for (const Row& row : rows) {
        std::uint8_t index[CI_DATA_BLOCKS] = {};
        for (const auto& link : row.links)
            index[link.first] = static_cast<std::uint8_t>(link.second);
        std::uint8_t blocks[CI_DATA_BLOCKS - 1];
        std::uint32_t count = 99;
        EXPECT_EQ(row.ok, CI_DataChain(index, row.start, row.bytes, blocks, count)) << row.name;
        EXPECT_EQ(row.blocks, count) << row.name;
    }
}

}  // namespace
