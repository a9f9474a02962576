// Machine-wide settings of the deliverables that an administrator may change, read where
// each system keeps them: on Windows a value under the key HKEY_LOCAL_MACHINE\SOFTWARE\ZE
// MALVEK IT Co.,Ltd.\UKey Client (its 64-bit view, so that the 32-bit and the 64-bit
// builds read one value); on Linux an environment variable. A caller supplies both names
// and keeps its own default for a setting that is absent or malformed.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// A binary setting: on Windows the REG_BINARY value registryValue; on Linux the variable
// environmentName holding the bytes as hex digits (blanks between them are ignored).
// Returns true with the bytes in out and their number in length when the setting is
// present, well-formed and at most capacity bytes long; otherwise false with length 0.
bool ReadMachineSetting(const char* registryValue, const char* environmentName, std::uint8_t* out,
                        std::size_t capacity, std::size_t& length) noexcept;

// A number setting: on Windows the REG_DWORD value registryValue; on Linux the variable
// environmentName holding it in decimal digits. Returns true with the number in value
// when the setting is present and well-formed; otherwise false with value 0.
bool ReadMachineNumber(const char* registryValue, const char* environmentName, std::uint32_t& value) noexcept;

}  // namespace platform
