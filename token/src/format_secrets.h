// The values the personalisation writes to a key or authenticates with: machine settings
// of the library (on Windows values under the product key, on Linux environment variables;
// see platform/settings.h), each with the value the keys ship with as its default. They
// are read afresh for every personalisation and held in a record that wipes itself.
//
//   setting (Windows / Linux)                          bytes   used by
//   ManagementKey      ZEUK_MANAGEMENT_KEY             16      maker: MF key file, erase
//   KeyRecord1         ZEUK_KEY_RECORD_1               16      maker: key record 1 of FF01
//   FixedPinRecord1-3  ZEUK_FIXED_PIN_RECORD_1 to _3   16      maker: PIN records 2 to 4
//   DefaultPin         ZEUK_DEFAULT_PIN                1 to 8  both: PIN when none is given
//   CardManagerEncKey  ZEUK_CARD_MANAGER_ENC_KEY       16      display: SCP01 static key
//   CardManagerMacKey  ZEUK_CARD_MANAGER_MAC_KEY       16      display: SCP01 static key
// A setting that is absent or of another length leaves the default in force. The line
// key (key record 2) is the line key setting of line_key.h.
#pragma once

#include <cstdint>

struct WnrFormatSecrets {
    std::uint8_t managementKey[16];
    std::uint8_t keyRecord1[16];
    std::uint8_t fixedPinRecords[3][16];
    std::uint8_t defaultPin[8];
    std::uint32_t defaultPinLength;
    std::uint8_t cardManagerEncKey[16];
    std::uint8_t cardManagerMacKey[16];
};

// Holds the secrets in force, read when it is made, and wipes them when it goes.
class CFormatSecrets {
public:
    CFormatSecrets();
    ~CFormatSecrets();
    CFormatSecrets(const CFormatSecrets&) = delete;
    CFormatSecrets& operator=(const CFormatSecrets&) = delete;

    const WnrFormatSecrets& values() const { return m_values; }

private:
    WnrFormatSecrets m_values;
};
