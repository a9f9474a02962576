// Wine's rsaenh as the peer of the provider's tests (see csp_rsaenh_peer.h).
#include "csp_rsaenh_peer.h"

namespace csptest {

HCRYPTPROV Rsaenh()
{
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextA(&provider, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        return 0;
    return provider;
}

// The first call has no buffer and only asks for the size; the second writes the blob. The size
// may be an upper bound, so the blob is cut to the length actually written.
Bytes ExportBlob(HCRYPTKEY key, HCRYPTKEY wrap, DWORD type)
{
    DWORD length = 0;
    if (!CryptExportKey(key, wrap, type, 0, nullptr, &length))
        return {};
    Bytes blob(length);
    if (!CryptExportKey(key, wrap, type, 0, blob.data(), &length))
        return {};
    blob.resize(length);
    return blob;
}

HCRYPTKEY ImportBlob(HCRYPTPROV provider, const Bytes& blob, HCRYPTKEY wrap, DWORD flags)
{
    HCRYPTKEY key = 0;
    if (!CryptImportKey(provider, blob.data(), static_cast<DWORD>(blob.size()), wrap, flags, &key))
        return 0;
    return key;
}

Bytes EncryptWith(HCRYPTKEY key, const Bytes& plain)
{
    // CryptEncrypt works in place and the final padding can make the message grow, so the buffer
    // needs room beyond the plain text. The length goes in as the plain size and comes out as the
    // cipher size.
    Bytes buffer(plain.size() + 512);
    std::copy(plain.begin(), plain.end(), buffer.begin());
    DWORD length = static_cast<DWORD>(plain.size());
    if (!CryptEncrypt(key, 0, TRUE, 0, buffer.data(), &length, static_cast<DWORD>(buffer.size())))
        return {};
    buffer.resize(length);
    return buffer;
}

Bytes DecryptWith(HCRYPTKEY key, const Bytes& cipher)
{
    Bytes buffer = cipher;
    DWORD length = static_cast<DWORD>(buffer.size());
    if (!CryptDecrypt(key, 0, TRUE, 0, buffer.data(), &length))
        return {};
    buffer.resize(length);
    return buffer;
}

Bytes SignWith(HCRYPTPROV provider, DWORD keySpec, const Bytes& data, DWORD flags)
{
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash))
        return {};
    // Holds the signature of an RSA key of up to 4096 bits, since a signature is as long as the
    // modulus.
    Bytes signature(512);
    DWORD length = static_cast<DWORD>(signature.size());
    const bool ok = CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0) &&
                    CryptSignHashA(hash, keySpec, nullptr, flags, signature.data(), &length);
    // The hash is destroyed before the result is looked at, so a failure does not leak it.
    CryptDestroyHash(hash);
    if (!ok)
        return {};
    signature.resize(length);
    return signature;
}

DWORD VerifyWith(HCRYPTPROV provider, HCRYPTKEY key, const Bytes& data, const Bytes& signature, DWORD flags)
{
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash))
        return GetLastError();
    DWORD status = 0;
    // The last error is read here because CryptDestroyHash below may replace it.
    if (!CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0) ||
        !CryptVerifySignatureA(hash, signature.data(), static_cast<DWORD>(signature.size()), key, nullptr, flags))
        status = GetLastError();
    CryptDestroyHash(hash);
    return status;
}

// Changes a copy, so one good blob can serve many rows. The offset is not checked and must lie
// inside the blob.
Bytes Edited(const Bytes& blob, const BlobEdit& edit)
{
    Bytes edited = blob;
    edited[edit.offset] = edit.value;
    return edited;
}

}  // namespace csptest
