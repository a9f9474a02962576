// Attribute templates: the default templates of the five classes, copying, changing and
// matching, and the data-object chain walker over generated indexes.
#include "CI_interface.h"
#include "wnr_attribute.h"
#include "wnr_mutex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

// Exercises two separate parts of the module by direct calls: attribute templates and the walk
// over a chained block index. Each template test builds a CI_TEMPLATE with CI_Add_ObjAttr and must
// release it with CI_FreeTemplate; where CI_AllocatedBlocks is compared before and after, a
// forgotten block fails the test. The chain tests build an index with one link byte for each
// block. One test packs that index with a start block and a length and hands it to the fuzz entry
// point declared here; the other passes chosen indexes straight to CI_DataChain.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Every default of the five classes, in the order each template lists them: empty (no
// value), a one-byte boolean or a number at the width applications pass.
TEST(TemplateTest, DefaultTemplatesOfEachClass)
{
    enum Kind { E, B, U };
    struct Row {
        CK_OBJECT_CLASS objectClass;
        CK_ATTRIBUTE_TYPE type;
        Kind kind;
        // Compared for B and U rows; an E row is checked for a null pointer and a zero length
        // instead.
        CK_ULONG value;
    };
    const CK_OBJECT_CLASS D = CKO_DATA, C = CKO_CERTIFICATE, P = CKO_PUBLIC_KEY, K = CKO_PRIVATE_KEY,
                          S = CKO_SECRET_KEY;
    // Within one class the order of the rows is part of the test, because the loop below pairs
    // them with the template's attributes by position. The order of the classes does not matter,
    // as rows of other classes are skipped.
    const Row rows[] = {
        {D, CKA_CLASS, U, CKO_DATA}, {D, CKA_TOKEN, B, 0}, {D, CKA_PRIVATE, B, 0}, {D, CKA_MODIFIABLE, B, 1},
        {D, CKA_LABEL, E, 0}, {D, CKA_APPLICATION, E, 0}, {D, CKA_OBJECT_ID, E, 0}, {D, CKA_VALUE, E, 0},
        {D, CKA_SEC_KEY_INDEX, E, 0},

        {C, CKA_CLASS, U, CKO_CERTIFICATE}, {C, CKA_CERTIFICATE_TYPE, U, CKC_X_509}, {C, CKA_ID, E, 0},
        {C, CKA_LABEL, E, 0}, {C, CKA_SERIAL_NUMBER, E, 0}, {C, CKA_VALUE, E, 0}, {C, CKA_TOKEN, B, 1},
        {C, CKA_PRIVATE, B, 0}, {C, CKA_MODIFIABLE, B, 0}, {C, CKA_SEC_KEY_INDEX, E, 0}, {C, CKA_TRUSTED, B, 1},
        {C, CKA_CERTIFICATE_CATEGORY, U, 0}, {C, CKA_CHECK_VALUE, E, 0}, {C, CKA_START_DATE, E, 0},
        {C, CKA_END_DATE, E, 0}, {C, CKA_SUBJECT, E, 0}, {C, CKA_ISSUER, E, 0}, {C, CKA_URL, E, 0},
        {C, CKA_HASH_OF_SUBJECT_PUBLIC_KEY, E, 0}, {C, CKA_HASH_OF_ISSUER_PUBLIC_KEY, E, 0},
        {C, CKA_JAVA_MIDP_SECURITY_DOMAIN, E, 0},

        {P, CKA_CLASS, U, CKO_PUBLIC_KEY}, {P, CKA_KEY_TYPE, U, CKK_RSA}, {P, CKA_LABEL, E, 0}, {P, CKA_ID, E, 0},
        {P, CKA_SEC_KEY_INDEX, E, 0}, {P, CKA_MODULUS, E, 0}, {P, CKA_MODULUS_BITS, U, 1024},
        {P, CKA_PUBLIC_EXPONENT, E, 0}, {P, CKA_TOKEN, B, 1}, {P, CKA_PRIVATE, B, 0}, {P, CKA_MODIFIABLE, B, 0},
        {P, CKA_ENCRYPT, B, 1}, {P, CKA_VERIFY, B, 1}, {P, CKA_VERIFY_RECOVER, B, 1}, {P, CKA_WRAP, B, 1},
        {P, CKA_START_DATE, E, 0}, {P, CKA_END_DATE, E, 0}, {P, CKA_DERIVE, B, 0}, {P, CKA_LOCAL, B, 1},
        {P, CKA_KEY_GEN_MECHANISM, E, 0}, {P, CKA_ALLOWED_MECHANISMS, E, 0}, {P, CKA_SUBJECT, E, 0},
        {P, CKA_TRUSTED, B, 0}, {P, CKA_WRAP_TEMPLATE, E, 0},

        {K, CKA_CLASS, U, CKO_PRIVATE_KEY}, {K, CKA_KEY_TYPE, U, CKK_RSA}, {K, CKA_ID, E, 0}, {K, CKA_LABEL, E, 0},
        {K, CKA_SEC_KEY_INDEX, E, 0}, {K, CKA_TOKEN, B, 1}, {K, CKA_PRIVATE, B, 1}, {K, CKA_MODIFIABLE, B, 0},
        {K, CKA_DECRYPT, B, 1}, {K, CKA_SIGN, B, 1}, {K, CKA_SIGN_RECOVER, B, 1}, {K, CKA_UNWRAP, B, 1},
        {K, CKA_EXTRACTABLE, B, 0}, {K, CKA_START_DATE, E, 0}, {K, CKA_END_DATE, E, 0}, {K, CKA_DERIVE, B, 0},
        {K, CKA_LOCAL, B, 0}, {K, CKA_KEY_GEN_MECHANISM, E, 0}, {K, CKA_ALLOWED_MECHANISMS, E, 0},
        {K, CKA_SUBJECT, E, 0}, {K, CKA_SENSITIVE, B, 1}, {K, CKA_ALWAYS_SENSITIVE, B, 1},
        {K, CKA_NEVER_EXTRACTABLE, B, 0}, {K, CKA_WRAP_WITH_TRUSTED, B, 0}, {K, CKA_UNWRAP_TEMPLATE, E, 0},
        {K, CKA_ALWAYS_AUTHENTICATE, B, 0}, {K, CKA_MODULUS, E, 0}, {K, CKA_PUBLIC_EXPONENT, E, 0},
        {K, CKA_PRIVATE_EXPONENT, E, 0}, {K, CKA_PRIME_1, E, 0}, {K, CKA_PRIME_2, E, 0}, {K, CKA_EXPONENT_1, E, 0},
        {K, CKA_EXPONENT_2, E, 0}, {K, CKA_COEFFICIENT, E, 0},

        {S, CKA_CLASS, U, CKO_SECRET_KEY}, {S, CKA_KEY_TYPE, E, 0}, {S, CKA_ID, E, 0}, {S, CKA_LABEL, E, 0},
        {S, CKA_SEC_KEY_INDEX, E, 0}, {S, CKA_TOKEN, B, 0}, {S, CKA_PRIVATE, B, 0}, {S, CKA_MODIFIABLE, B, 1},
        {S, CKA_VALUE, E, 0}, {S, CKA_VALUE_LEN, E, 0}, {S, CKA_EXTRACTABLE, B, 1}, {S, CKA_LOCAL, B, 0},
        {S, CKA_ENCRYPT, B, 1}, {S, CKA_DECRYPT, B, 1}, {S, CKA_SIGN, B, 1}, {S, CKA_VERIFY, B, 1},
        {S, CKA_WRAP, B, 1}, {S, CKA_UNWRAP, B, 1}, {S, CKA_START_DATE, E, 0}, {S, CKA_END_DATE, E, 0},
        {S, CKA_DERIVE, B, 0}, {S, CKA_KEY_GEN_MECHANISM, E, 0}, {S, CKA_ALLOWED_MECHANISMS, E, 0},
        {S, CKA_SENSITIVE, B, 0}, {S, CKA_ALWAYS_SENSITIVE, B, 0}, {S, CKA_NEVER_EXTRACTABLE, B, 1},
        {S, CKA_CHECK_VALUE, E, 0}, {S, CKA_WRAP_WITH_TRUSTED, B, 0}, {S, CKA_TRUSTED, B, 0},
        {S, CKA_WRAP_TEMPLATE, E, 0}, {S, CKA_UNWRAP_TEMPLATE, E, 0},
    };
    // One term for each class in the order D, C, P, K, S, 119 rows in all. A row added or dropped
    // by accident stops the build, so a new default needs both its row and its term.
    static_assert(sizeof rows / sizeof rows[0] == 9 + 21 + 24 + 34 + 31, "every default of the five classes");

    // Taken before the first template exists, so that equality at the end covers the five freed
    // templates and the refused class alike.
    const std::size_t before = CI_AllocatedBlocks();
    for (CK_OBJECT_CLASS objectClass : {D, C, P, K, S}) {
        CI_TEMPLATE t{};
        ASSERT_EQ(CKR_OK, CI_Add_ObjAttr(t, objectClass));
        // Serves as the index into the template and, after the loop, as the number of rows the
        // class has.
        CK_ULONG at = 0;
        for (const Row& row : rows) {
            if (row.objectClass != objectClass)
                continue;
            // Fatal on purpose: a template shorter than its rows must stop here, before the next
            // line reads past its end.
            ASSERT_LT(at, t.count) << "class " << objectClass;
            const CK_ATTRIBUTE& a = t.attributes[at++];
            EXPECT_EQ(row.type, a.type) << "class " << objectClass << ", attribute " << at;
            switch (row.kind) {
            case E:
                EXPECT_EQ(nullptr, a.pValue) << "class " << objectClass << ", type " << row.type;
                EXPECT_EQ(0u, a.ulValueLen) << "class " << objectClass << ", type " << row.type;
                break;
            case B:
                // Also fatal, since the next check reads one byte through pValue, which an empty
                // attribute leaves null.
                ASSERT_EQ(sizeof(CK_BBOOL), a.ulValueLen) << "class " << objectClass << ", type " << row.type;
                EXPECT_EQ(row.value, *static_cast<const CK_BBOOL*>(a.pValue))
                    << "class " << objectClass << ", type " << row.type;
                break;
            case U: {
                CK_ULONG value = 0;
                // Read through the helper into a CK_ULONG, whose size depends on the platform, so
                // the row's number is compared rather than its bytes.
                ASSERT_TRUE(CI_AttributeUlong(&a, value))
                    << "class " << objectClass << ", type " << row.type << ": read at the width applications pass";
                EXPECT_EQ(row.value, value) << "class " << objectClass << ", type " << row.type;
                break;
            }
            }
        }
        // The loop alone would accept a longer template: a data object with a tenth attribute
        // would match its 9 rows and be noticed only here.
        EXPECT_EQ(at, t.count) << "class " << objectClass << " carries no more than its defaults";
        CI_FreeTemplate(t);
    }
    CI_TEMPLATE none{};
    // CKO_SECRET_KEY is the highest of the five classes, so one more is the first value beyond
    // them. The template is not freed afterwards, so the block count below also shows that the
    // refusal left nothing allocated.
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, CI_Add_ObjAttr(none, CKO_SECRET_KEY + 1));
    EXPECT_EQ(before, CI_AllocatedBlocks());
}

TEST(TemplateTest, ModulusBitsOfAPublicKeyIs1024)
{
    CI_TEMPLATE t{};
    ASSERT_EQ(CKR_OK, CI_Add_ObjAttr(t, CKO_PUBLIC_KEY));
    CK_ULONG bits = 0;
    // Found by type and not by position, so this check holds even if the order of the template
    // changes.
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
    // The order matters further down: the first two entries are used again as a search that must
    // match, and the first three as one that must not.
    CK_ATTRIBUTE changes[] = {
        {CKA_LABEL, label, 6},
        {CKA_TOKEN, &yes, 1},
        {CKA_MODULUS_BITS, &bits, sizeof bits},  // not an attribute of a data object
        {CKA_APPLICATION, nullptr, 5},            // a null value empties it
    };
    // The call succeeds although one of the four types is foreign to the object: such a change is
    // passed over, not refused.
    ASSERT_EQ(CKR_OK, CI_Modify_ATTRIBUTE_Temp(t, changes, 4));
    EXPECT_EQ(9u, t.count) << "the template never grows";
    EXPECT_EQ(nullptr, CI_LookupAttribute(t.attributes, t.count, CKA_MODULUS_BITS));
    const CK_ATTRIBUTE* own = CI_LookupAttribute(t.attributes, t.count, CKA_LABEL);
    ASSERT_NE(nullptr, own);
    // The addresses must differ, while the next line requires equal content; otherwise the
    // template would depend on the caller's buffer.
    EXPECT_NE(static_cast<void*>(label), own->pValue) << "a copy is kept";
    EXPECT_TRUE(CI_CompareAttribute(changes[0], *own));
    EXPECT_TRUE(CI_AttributeBool(CI_LookupAttribute(t.attributes, t.count, CKA_TOKEN), false));
    // The change came with a null pointer and a length of 5. The stored length has to be 0, or a
    // reader would take five bytes from a null pointer.
    EXPECT_EQ(0u, CI_LookupAttribute(t.attributes, t.count, CKA_APPLICATION)->ulValueLen);

    // The search comes first and the object second; attributes of the object that the search does
    // not name play no part.
    EXPECT_TRUE(CI_MatchTemplate(nullptr, 0, t.attributes, t.count)) << "an empty search matches";
    EXPECT_TRUE(CI_MatchTemplate(changes, 2, t.attributes, t.count));
    EXPECT_FALSE(CI_MatchTemplate(changes, 3, t.attributes, t.count)) << "an attribute the object lacks";
    // A true prefix of "report": the first five bytes agree, so only the length tells the two
    // apart.
    char other[] = "repor";
    CK_ATTRIBUTE shorter{CKA_LABEL, other, 5};
    EXPECT_FALSE(CI_MatchTemplate(&shorter, 1, t.attributes, t.count));

    CI_TEMPLATE copy{};
    ASSERT_EQ(CKR_OK, CI_Copy_ATTRIBUTE_Temp(t.attributes, t.count, copy));
    // The copy still has empty attributes, such as the application cleared above, so this also
    // requires an empty value to match an empty value.
    EXPECT_TRUE(CI_MatchTemplate(copy.attributes, copy.count, t.attributes, t.count));
    CI_TEMPLATE empty{};
    // A null source counts as an empty template even with a count of 3, so the count must not lead
    // to a read.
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
    // The fixed seed gives the same numbers in each run, so a failing round can be repeated.
    std::mt19937 random(20240611);
    for (int round = 0; round < 20000; ++round) {
        // Zero marks a free block. The three extra bytes hold the start block and the length.
        std::vector<std::uint8_t> input(CI_DATA_BLOCKS + 3, 0);
        const std::uint32_t blocks = 1 + random() % 8;
        std::uint32_t at = 1 + random() % 50;
        const std::uint32_t start = at;
        for (std::uint32_t i = 0; i < blocks && at < CI_DATA_BLOCKS; ++i) {
            // A step of 1 to 3 leads forward, so a chain cannot loop before it is mutated, and
            // skipped blocks stay free as gaps.
            const std::uint32_t next = at + 1 + random() % 3;
            // 0x7F ends the chain, at the last block wanted or where the next would leave the
            // index. With two blocks from 10 and a step of 2, byte 10 holds 12 and byte 12 holds
            // 0x7F.
            input[at] = static_cast<std::uint8_t>(i + 1 == blocks || next >= CI_DATA_BLOCKS ? 0x7F : next);
            at = next;
        }
        // The high bit marks an object's first block. It is added to the link already there: 12
        // becomes 0x8C, and a chain of one block becomes 0xFF.
        input[start] |= 0x80;
        input[CI_DATA_BLOCKS] = static_cast<std::uint8_t>(start);
        // Up to 199 bytes more than the blocks can hold, so some walks reach the end mark with
        // bytes still wanted.
        const std::uint32_t length = random() % (blocks * CI_DATA_BLOCK + 200);
        input[CI_DATA_BLOCKS + 1] = static_cast<std::uint8_t>(length >> 8);
        input[CI_DATA_BLOCKS + 2] = static_cast<std::uint8_t>(length);
        // Every third round stays well formed. The others overwrite up to five bytes anywhere, the
        // start and length included.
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
        // Blocks walked, checked on refusal too: "ends early" wants 300 bytes, or three blocks,
        // but its chain stops after 2.
        std::uint32_t blocks;
    };
    // A chain byte is the first-block bit plus a link: 0x82 starts an object that goes on in block
    // 2. In "loop" block 2 links back to 1, so the walk ends after two blocks. 128 bytes need one
    // block and 129 need two, however long the chain is.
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
        // Block 0 never belongs to an object, so a chain without repeats fits in one entry fewer
        // than the index has.
        std::uint8_t blocks[CI_DATA_BLOCKS - 1];
        // A value no row expects, so the count has to be set even when the start block is refused.
        std::uint32_t count = 99;
        EXPECT_EQ(row.ok, CI_DataChain(index, row.start, row.bytes, blocks, count)) << row.name;
        EXPECT_EQ(row.blocks, count) << row.name;
    }
}

}  // namespace
