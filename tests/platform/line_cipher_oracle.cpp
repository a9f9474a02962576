// See line_cipher_oracle.h.
#include "line_cipher_oracle.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#include <cstring>
#else
#include <openssl/evp.h>
#endif

namespace testoracle {

#ifdef _WIN32

// Works in place: data is overwritten with the result, and an empty vector succeeds once the key
// is set up.
bool TripleDesEcb(const std::array<std::uint8_t, 16>& key, bool encrypt, std::vector<std::uint8_t>& data)
{
    if (data.size() % 8 != 0)
        return false;
    HCRYPTPROV provider = 0;
    // CRYPT_VERIFYCONTEXT asks for no stored key container; the key lives only in this context.
    if (!CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return false;
    // Header, length and key lie back to back, 8 + 4 + 16 = 28 bytes, so sizeof blob is the import
    // length.
    struct {
        BLOBHEADER header;
        DWORD length;
        BYTE key[16];
    } blob{};
    blob.header.bType = PLAINTEXTKEYBLOB;
    blob.header.bVersion = CUR_BLOB_VERSION;
    blob.header.aiKeyAlg = CALG_3DES_112;
    blob.length = 16;
    std::memcpy(blob.key, key.data(), 16);
    HCRYPTKEY handle = 0;
    bool ok = CryptImportKey(provider, reinterpret_cast<const BYTE*>(&blob), sizeof blob, 0, 0, &handle) != FALSE;
    // The provider starts keys in CBC; without this, blocks after the first would be chained.
    DWORD mode = CRYPT_MODE_ECB;
    ok = ok && CryptSetKeyParam(handle, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0);
    // Not the final block: CryptoAPI then neither pads nor unpads.
    DWORD length = static_cast<DWORD>(data.size());
    if (ok && !data.empty())
        ok = encrypt ? CryptEncrypt(handle, 0, FALSE, 0, data.data(), &length, length) != FALSE
                     : CryptDecrypt(handle, 0, FALSE, 0, data.data(), &length) != FALSE;
    // The handle stays 0 when the import failed; a key must go before its provider.
    if (handle != 0)
        CryptDestroyKey(handle);
    CryptReleaseContext(provider, 0);
    return ok && length == data.size();
}

#else

bool TripleDesEcb(const std::array<std::uint8_t, 16>& key, bool encrypt, std::vector<std::uint8_t>& data)
{
    if (data.size() % 8 != 0)
        return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        return false;
    int length = 0;
    // With padding left on, decryption would hold back the last block: 8 bytes in would give 0 out
    // and fail the length check.
    bool ok = EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    // Whole blocks without padding all come out of the update, so no final call is needed.
    if (ok && !data.empty())
        ok = EVP_CipherUpdate(ctx, data.data(), &length, data.data(), static_cast<int>(data.size())) == 1 &&
             static_cast<std::size_t>(length) == data.size();
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

#endif

}  // namespace testoracle
