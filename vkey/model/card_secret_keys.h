// The maker card's secret-key store and the state of its on-card cipher and hash: eight
// key slots (a DES-family or AES key each, with the mark its import gave it), the cipher
// context that MANAGE SECURITY ENVIRONMENT sets and the cipher steps carry on (CBC chaining
// across calls), and the running hash of the three-step 00 BA sequence. Key material is
// wiped when it is replaced, cleared or destroyed.
#pragma once

#include "byte_codec.h"
#include "card_sym_crypto.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace vkey::detail {

constexpr size_t kSecretSlots = 8;
constexpr size_t kMaxSecretKey = 32;
// The hash sequence keeps its input until the last step; a card has this much room for it.
constexpr size_t kMaxHashInput = 65536;

struct SecretKeySlot {
    SecretFamily family = SecretFamily::None;   // None: the slot holds no key
    uint8_t length = 0;                         // key bytes
    bool exportable = true;                     // false: imported with the mark FF, never read out
    std::array<uint8_t, kMaxSecretKey> value{};
};

struct CipherContext {
    bool active = false;
    uint8_t slot = 0;
    bool cbc = false;
    bool encrypt = false;
    std::array<uint8_t, 16> chain{};            // CBC: the block the next step chains on
};

struct HashContext {
    bool active = false;
    uint8_t algorithm = 0;                      // 0 SHA-1, 1 SHA-256, 2 MD5
    Bytes input;
};

struct SymmetricState {
    std::array<SecretKeySlot, kSecretSlots> keys{};
    CipherContext cipher;
    HashContext hash;

    SymmetricState() = default;
    SymmetricState(const SymmetricState&) = delete;
    SymmetricState& operator=(const SymmetricState&) = delete;
    ~SymmetricState() { Clear(); }

    void ClearKey(size_t slot);
    void ClearCipher();
    void ClearHash();
    void Clear();
};

// The saved form (key_persist.cpp): every slot, the cipher context and the hash context.
// Load refuses any value a card could not hold.
void SaveSymmetric(CByteWriter& w, const SymmetricState& s);
bool LoadSymmetric(CByteReader& r, SymmetricState& s);

}  // namespace vkey::detail
