// The provider's key entry points called straight through the loaded DLL (the module
// advapi32 also loads), so a test can look into the records its handles point to.
#pragma once

#include "csp_exports.h"

#include <windows.h>

namespace csptest {

// Loads the DLL once per object and looks up each entry by name; an entry the DLL does not export
// is left null.
class CKeyExports {
public:
    CKeyExports() = default;
    // Gives back this object's reference to the DLL, so the entry pointers must not be used after
    // it.
    ~CKeyExports() { FreeLibrary(module); }
    // A copy would free the same reference a second time.
    CKeyExports(const CKeyExports&) = delete;
    CKeyExports& operator=(const CKeyExports&) = delete;

    template <typename F>
    F* Get(const char* name) const
    {
        // The step through void* keeps compilers from warning about a cast between unlike function
        // types.
        return reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }

    // Must stay the first data member: members are initialized in the order they are declared, and
    // each Get below reads module.
    HMODULE module = LoadLibraryA("Kerno_ZEUK_csp64.dll");
    decltype(&CPAcquireContext) acquire = Get<decltype(CPAcquireContext)>("CPAcquireContext");
    decltype(&CPReleaseContext) release = Get<decltype(CPReleaseContext)>("CPReleaseContext");
    decltype(&CPGenKey) genKey = Get<decltype(CPGenKey)>("CPGenKey");
    decltype(&CPDeriveKey) deriveKey = Get<decltype(CPDeriveKey)>("CPDeriveKey");
    decltype(&CPDestroyKey) destroyKey = Get<decltype(CPDestroyKey)>("CPDestroyKey");
    decltype(&CPDuplicateKey) duplicateKey = Get<decltype(CPDuplicateKey)>("CPDuplicateKey");
    decltype(&CPGetUserKey) getUserKey = Get<decltype(CPGetUserKey)>("CPGetUserKey");
    decltype(&CPGenRandom) genRandom = Get<decltype(CPGenRandom)>("CPGenRandom");
    decltype(&CPImportKey) importKey = Get<decltype(CPImportKey)>("CPImportKey");
    decltype(&CPExportKey) exportKey = Get<decltype(CPExportKey)>("CPExportKey");
    decltype(&CPGetKeyParam) getKeyParam = Get<decltype(CPGetKeyParam)>("CPGetKeyParam");
    decltype(&CPSetKeyParam) setKeyParam = Get<decltype(CPSetKeyParam)>("CPSetKeyParam");
    decltype(&CPEncrypt) encrypt = Get<decltype(CPEncrypt)>("CPEncrypt");
    decltype(&CPDecrypt) decrypt = Get<decltype(CPDecrypt)>("CPDecrypt");
    decltype(&CPVerifySignature) verifySignature = Get<decltype(CPVerifySignature)>("CPVerifySignature");
};

}  // namespace csptest
