// What the card keeps for the personalisation commands, in RAM only (a power-up ends it,
// as it ends a real card's authentication state): the maker family's management-key
// authentication, which opens the erase, and the display family's secure channel to its
// card manager (GlobalPlatform SCP01), which opens DELETE, INSTALL and SET STATUS.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vkey::detail {

// The card manager's static keys (ENC and MAC) and the applet's load file and module,
// which the card carries from the factory.
extern const uint8_t kCardManagerEncKey[16];
extern const uint8_t kCardManagerMacKey[16];
extern const uint8_t kAppletLoadFileAid[16];
extern const uint8_t kAppletModuleAid[16];

struct ManagementAuth {
    std::array<uint8_t, 8> challenge{};   // the last GET CHALLENGE's bytes
    bool challengeSet = false;            // taken by the next EXTERNAL AUTHENTICATE
    bool authenticated = false;
};

struct SecureChannel {
    std::array<uint8_t, 8> hostChallenge{};
    std::array<uint8_t, 8> cardChallenge{};
    std::array<uint8_t, 16> encKey{};     // session keys
    std::array<uint8_t, 16> macKey{};
    bool initialized = false;             // INITIALIZE UPDATE answered, EXTERNAL AUTHENTICATE awaited
    bool open = false;
};

// Compares MACs and cryptograms without an early way out.
bool EqualInConstantTime(const uint8_t* a, const uint8_t* b, size_t n);

struct PersoState {
    ManagementAuth management;
    SecureChannel channel;
    void Clear();                         // wipes the keys and challenges
};

}  // namespace vkey::detail
