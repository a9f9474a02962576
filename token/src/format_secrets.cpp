// The personalisation's settings and their built-in defaults.
#include "format_secrets.h"

#include "platform/secure_wipe.h"
#include "platform/settings.h"

#include <cstddef>
#include <cstring>

namespace {

// Fills one WnrFormatSecrets record from machine settings, with the constants here standing in for
// settings that cannot be used. The constructor passes the sixteen-byte values through Read, which
// insists on the exact length, and handles the default PIN itself because its length may vary.
// Nothing is cached between objects: each construction reads the settings again, and the
// destructor wipes the record.
constexpr std::uint8_t kManagementKey[16] = {0x3C, 0x8E, 0x51, 0xA0, 0x9F, 0x27, 0xD4, 0x6B,
                                             0x0E, 0x73, 0xC2, 0x5A, 0x98, 0xB1, 0xF0, 0x4D};
constexpr std::uint8_t kKeyRecord1[16] = {0x7B, 0x31, 0xC8, 0xA4, 0x50, 0x2E, 0x96, 0xDF,
                                          0x0B, 0x74, 0xA1, 0x3E, 0x2C, 0x65, 0xF8, 0x19};
// Sixteen digit characters each; the seventeenth element is the terminating NUL, which stays
// behind because the records are copied with a size of 16.
constexpr char kFixedPinRecords[3][17] = {"7061938452716094", "5182047396528104", "2960385174639028"};
constexpr char kDefaultPin[] = "50936042";
constexpr std::uint8_t kCardManagerEncKey[16] = {0x4D, 0x2A, 0x91, 0x6C, 0x05, 0xE7, 0xB3, 0x58,
                                                 0xC1, 0x7F, 0x24, 0x9E, 0x63, 0x0B, 0xD8, 0x3A};
constexpr std::uint8_t kCardManagerMacKey[16] = {0xA6, 0x13, 0x5F, 0xE2, 0x8C, 0x47, 0x39, 0xD0,
                                                 0x72, 0xBE, 0x0D, 0x94, 0x1B, 0xC5, 0x68, 0xF3};

// The setting when it is present with exactly size bytes, else the default.
void Read(const char* registryValue, const char* environmentName, const void* fallback, std::uint8_t* out,
          std::size_t size)
{
    std::size_t length = 0;
    // The fallback covers all size bytes, so nothing a refused setting may have put in out
    // survives.
    if (!platform::ReadMachineSetting(registryValue, environmentName, out, size, length) || length != size)
        std::memcpy(out, fallback, size);
}

}  // namespace

CFormatSecrets::CFormatSecrets()
{
    std::memset(&m_values, 0, sizeof m_values);
    Read("ManagementKey", "ZEUK_MANAGEMENT_KEY", kManagementKey, m_values.managementKey, 16);
    Read("KeyRecord1", "ZEUK_KEY_RECORD_1", kKeyRecord1, m_values.keyRecord1, 16);
    Read("FixedPinRecord1", "ZEUK_FIXED_PIN_RECORD_1", kFixedPinRecords[0], m_values.fixedPinRecords[0], 16);
    Read("FixedPinRecord2", "ZEUK_FIXED_PIN_RECORD_2", kFixedPinRecords[1], m_values.fixedPinRecords[1], 16);
    Read("FixedPinRecord3", "ZEUK_FIXED_PIN_RECORD_3", kFixedPinRecords[2], m_values.fixedPinRecords[2], 16);
    Read("CardManagerEncKey", "ZEUK_CARD_MANAGER_ENC_KEY", kCardManagerEncKey, m_values.cardManagerEncKey, 16);
    Read("CardManagerMacKey", "ZEUK_CARD_MANAGER_MAC_KEY", kCardManagerMacKey, m_values.cardManagerMacKey, 16);
    std::size_t length = 0;
    // Lengths from 1 up to the eight-byte field are accepted; a setting that is present but empty
    // takes the default branch.
    if (platform::ReadMachineSetting("DefaultPin", "ZEUK_DEFAULT_PIN", m_values.defaultPin,
                                     sizeof m_values.defaultPin, length) &&
        length != 0) {
        m_values.defaultPinLength = static_cast<std::uint32_t>(length);
    } else {
        // The size of the field, not of the constant, bounds the copy: the eight digits fit
        // exactly and the NUL is left out.
        std::memcpy(m_values.defaultPin, kDefaultPin, sizeof m_values.defaultPin);
        m_values.defaultPinLength = sizeof m_values.defaultPin;
    }
}

CFormatSecrets::~CFormatSecrets()
{
    platform::SecureWipe(&m_values, sizeof m_values);
}
