// The provider's algorithm table and name, as the provider parameters give them.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>

constexpr std::uint32_t kAlgorithmCount = 14;

// One row of the table for PP_ENUMALGS and PP_ENUMALGS_EX: 0, or 1 past the last row
// (nothing written).
DWORD GetAlgInfo(std::uint32_t index, PROV_ENUMALGS* row);
DWORD GetAlgInfoEx(std::uint32_t index, PROV_ENUMALGS_EX* row);
// The ANSI provider name with its NUL (44 bytes).
void GetProviderName(char* name);
