// Which processor instructions the hashes and AES may use, decided once per process from
// CPUID: the SHA extensions for SHA-1 and SHA-256, AES-NI for AES. Every build is x86 and
// compiled for the baseline instruction set; only the functions that use the extensions
// are compiled for them (per-function target attributes), and they run only when these
// answer true. The environment variable ZEUK_CRYPTO_PORTABLE, set to anything but "" or
// "0", keeps every algorithm on its portable code, for tests and for comparison.
#pragma once

#if !defined(__GNUC__) || !(defined(__x86_64__) || defined(__i386__))
#error "the crypto code expects GCC on x86 (native, win64 and win32 builds)"
#endif

namespace cpufeatures {

// SHA extensions, with the SSSE3 and SSE4.1 shuffles the SHA code needs.
bool UseShaExtensions();
// AES-NI, with the SSSE3 shuffle that turns the context's big-endian round-key words into
// the byte order of the instructions.
bool UseAesNi();

}  // namespace cpufeatures
