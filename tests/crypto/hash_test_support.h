// The hash tests' common driver: each algorithm behind one signature that feeds a message
// in parts of a given size, so the same tables run over SHA-1, SHA-256 and MD5 (plain and
// through the provider's Ex entry points).
#pragma once
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace hashtest {

using Bytes = std::vector<std::uint8_t>;

// Calls update(pointer, length) over msg in parts of `part` bytes; 0 feeds it whole. An
// empty message is fed as a null pointer with length 0.
template <typename Update>
void Feed(const Bytes& msg, std::size_t part, Update update)
{
    if (msg.empty()) {
        update(nullptr, 0u);
        return;
    }
    if (part == 0)
        part = msg.size();
    for (std::size_t done = 0; done < msg.size(); done += part)
        update(msg.data() + done, static_cast<std::uint32_t>(std::min(part, msg.size() - done)));
}

inline Bytes Sha1(const Bytes& msg, std::size_t part = 0)
{
    WNR_SHA1_CTX ctx;
    wnrSha1Init(&ctx);
    Feed(msg, part, [&](const std::uint8_t* p, std::uint32_t n) { wnrSha1Update(&ctx, p, n); });
    Bytes digest(20);
    wnrSha1Final(digest.data(), &ctx);
    return digest;
}

inline Bytes Sha256(const Bytes& msg, std::size_t part = 0)
{
    WNR_SHA256_CTX ctx;
    EXPECT_EQ(1, wnrSha256Init(&ctx));
    Feed(msg, part, [&](const std::uint8_t* p, std::uint32_t n) { EXPECT_EQ(1, wnrSha256Update(&ctx, p, n)); });
    Bytes digest(32);
    EXPECT_EQ(1, wnrSha256Final(digest.data(), &ctx));
    return digest;
}

inline Bytes Md5(const Bytes& msg, std::size_t part = 0)
{
    WNR_MD5_CTX ctx;
    wnrMd5Init(&ctx);
    Feed(msg, part, [&](const std::uint8_t* p, std::uint32_t n) { wnrMd5Update(&ctx, p, n); });
    Bytes digest(16);
    wnrMd5Final(digest.data(), &ctx);
    return digest;
}

inline Bytes Md5Ex(const Bytes& msg, std::size_t part = 0)
{
    WNR_MD5_CTX ctx;
    EXPECT_EQ(0, wnrMd5InitEx(&ctx));
    Feed(msg, part, [&](const std::uint8_t* p, std::uint32_t n) { EXPECT_EQ(0, wnrMd5UpdateEx(&ctx, p, n)); });
    Bytes digest(16);
    EXPECT_EQ(0, wnrMd5FinalEx(&ctx, digest.data()));
    return digest;
}

// A CAVP message field: Len is in bits, and an empty message is written as "00".
inline Bytes RspMessage(const std::string& lenBits, const std::string& msgHex)
{
    Bytes msg = testdata::FromHex(msgHex);
    const std::size_t length = std::stoul(lenBits) / 8;
    EXPECT_GE(msg.size(), length) << "Len " << lenBits;
    msg.resize(length);
    return msg;
}

// The published messages every algorithm lists a digest for.
enum class Message { Empty, Abc, TwoBlocks, MillionA };

inline Bytes MakeMessage(Message m)
{
    switch (m) {
    case Message::Empty: return {};
    case Message::Abc: return {'a', 'b', 'c'};
    case Message::TwoBlocks: {
        const std::string s = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
        return Bytes(s.begin(), s.end());
    }
    case Message::MillionA: return Bytes(1000000, 'a');
    }
    return {};
}

// Part sizes that matter: whole, one byte at a time, and around the 64-byte block.
inline const std::size_t kPartSizes[] = {0, 1, 55, 56, 63, 64, 65, 127, 4096};

}  // namespace hashtest
