// The library's small cipher wrappers over the software DES and triple DES: one call sets
// up a context on the stack, runs the whole buffer and wipes the context. Modes are the
// cipher contexts' own numbering (WNR_DES_MODE_ECB 1, WNR_DES_MODE_CBC 2); lengths must be
// whole 8-byte blocks, as the block operations require.
#pragma once

#include "wnr_token.h"

#include <cstdint>

// Single-DES decryption with an 8-byte key. outLen receives len before the operation; the
// result is the block operation's status (the set-up's status is not examined: a bad mode
// or a missing IV shows in the block operation).
WNR_STATUS wnrDesDecryptBuffer(const std::uint8_t* in, std::uint32_t len, const std::uint8_t* key,
                               const std::uint8_t* iv, std::uint32_t mode, std::uint8_t* out,
                               std::uint32_t* outLen) noexcept;

// Triple-DES decryption or encryption: keyLen 24 gives a three-key context, 16 a two-key
// context (K3 = K1); any other length returns WNR_ERROR_BAD_KEY_LENGTH at once. Then outLen
// receives len and the block operation's status is returned.
WNR_STATUS wnr3DesDecryptBuffer(const std::uint8_t* in, std::uint32_t len, const std::uint8_t* key,
                                std::uint32_t keyLen, const std::uint8_t* iv, std::uint32_t mode,
                                std::uint8_t* out, std::uint32_t* outLen) noexcept;
WNR_STATUS wnr3DesEncryptBuffer(const std::uint8_t* in, std::uint32_t len, const std::uint8_t* key,
                                std::uint32_t keyLen, const std::uint8_t* iv, std::uint32_t mode,
                                std::uint8_t* out, std::uint32_t* outLen) noexcept;
