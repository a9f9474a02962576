// sign_demo: the key's part of a signature, through the token library's public interface
// alone. It lists the keys, connects the first, selects its PKI DF, verifies the user PIN,
// takes the container "main-job" (creating it when the key has none of that name),
// generates the container's signature key pair, signs the SHA-256 DigestInfo of a digest
// and writes the signature and the modulus read back from the key.
//
//   sign_demo DIGEST SIGNATURE MODULUS PIN [BITS]
//     DIGEST     file with the 32-byte SHA-256 digest to sign
//     SIGNATURE  file the signature goes to (k bytes, big-endian)
//     MODULUS    file the public modulus goes to (k bytes, big-endian; e = 65537)
//     PIN        the user PIN
//     BITS       1024 or 2048 (default 2048)
// Exit status: 0 signed, 1 a step failed (its status in words on stderr), 2 bad usage.
#include "status_text.h"
#include "wnr_token.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kContainerName[] = "main-job";
const std::uint32_t kSignaturePair = 2;
// The DER head of a SHA-256 DigestInfo (PKCS#1 v1.5): the digest's 32 bytes follow it.
const std::uint8_t kSha256Head[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

bool Step(const char* what, WNR_STATUS status, int tries = -1)
{
    if (status == WNR_OK) {
        std::printf("%-28s ok\n", what);
        return true;
    }
    std::fprintf(stderr, "%-28s failed: %s\n", what, StatusText(status, tries).c_str());
    return false;
}

// Where the keys were looked for, for a listing that failed or found none: the virtual
// key's daemon when ZEUK_VKEY names one, the machine's devices otherwise.
void SayWhereKeysWereSought()
{
    const char* address = std::getenv("ZEUK_VKEY");
    if (address != nullptr && *address != '\0')
        std::fprintf(stderr, "(keys were sought at the virtual key daemon ZEUK_VKEY=%s)\n", address);
    else
        std::fprintf(stderr, "(keys were sought among the machine's devices; ZEUK_VKEY is not set)\n");
}

// The context is released on every way out.
struct ContextGuard {
    ~ContextGuard() { wnrTokenReleaseContext(); }
};

bool ReadFile(const char* path, std::vector<std::uint8_t>& out)
{
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr)
        return false;
    std::uint8_t buffer[256];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) != 0)
        out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
    return true;
}

bool WriteFile(const char* path, const std::uint8_t* data, std::size_t length)
{
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(data, 1, length, f) == length;
    return std::fclose(f) == 0 && ok;
}

int Run(const char* digestPath, const char* signaturePath, const char* modulusPath, const std::string& pin,
        unsigned bits)
{
    std::vector<std::uint8_t> digest;
    if (!ReadFile(digestPath, digest) || digest.size() != 32) {
        std::fprintf(stderr, "%s: not a 32-byte SHA-256 digest\n", digestPath);
        return 2;
    }
    if (!Step("establish context", wnrTokenEstablishContext()))
        return 1;
    ContextGuard context;
    std::vector<WNR_DEVICE_INFO> devices(WNR_MAX_DEVICES);
    std::memset(devices.data(), 0, devices.size() * sizeof(WNR_DEVICE_INFO));
    std::uint32_t count = WNR_MAX_DEVICES;
    if (!Step("list keys", wnrTokenListDevices(WNR_MODEL_FILTER, devices.data(), &count))) {
        SayWhereKeysWereSought();
        return 1;
    }
    if (count == 0) {
        std::fprintf(stderr, "no key present\n");
        SayWhereKeysWereSought();
        return 1;
    }
    WNR_DEVICE_INFO& key = devices[0];
    std::printf("key                          %s (type %u)\n", key.name, static_cast<unsigned>(key.type));
    std::uint8_t tries = 0;
    if (!Step("connect", wnrTokenConnect(&key, 1)) || !Step("select PKI DF", wnrTokenSelectPkiWorkDF(&key, 0)))
        return 1;
    const WNR_STATUS verified = wnrTokenVerifyUserPin(&key, reinterpret_cast<const std::uint8_t*>(pin.data()),
                                                      static_cast<std::uint32_t>(pin.size()), &tries);
    if (!Step("verify user PIN", verified, tries))
        return 1;

    WNR_CONTAINER_INFO container;
    std::memset(&container, 0, sizeof container);
    WNR_STATUS status = wnrTokenGetContainerByName(&key, &container, kContainerName);
    if (status == WNR_NTE_NOT_FOUND) {
        std::memset(&container, 0, sizeof container);
        std::memcpy(container.name, kContainerName, sizeof kContainerName);
        status = wnrTokenNewContainer(&key, &container);
    }
    if (!Step("container \"main-job\"", status))
        return 1;
    container.keySize2 = bits == 1024 ? 1 : 2;
    if (!Step("generate key pair", wnrTokenGenRsaKeyPair(&key, &container, kSignaturePair)))
        return 1;

    std::uint8_t info[sizeof kSha256Head + 32];
    std::memcpy(info, kSha256Head, sizeof kSha256Head);
    std::memcpy(info + sizeof kSha256Head, digest.data(), 32);
    std::uint8_t signature[256];
    std::uint32_t signatureLength = sizeof signature;
    if (!Step("sign SHA-256 DigestInfo", wnrTokenRsaPriEncrypt(&key, &container, info, sizeof info, signature,
                                                                &signatureLength, kSignaturePair, 0)))
        return 1;
    WNR_RSA_PUBLIC_KEY publicKey;
    if (!Step("read public key", wnrTokenReadRsaPubKey(&key, &container, &publicKey, kSignaturePair)))
        return 1;
    const std::uint32_t k = publicKey.bits / 8;
    if (!WriteFile(signaturePath, signature, signatureLength) ||
        !WriteFile(modulusPath, publicKey.modulus + sizeof publicKey.modulus - k, k)) {
        std::fprintf(stderr, "cannot write the results\n");
        return 1;
    }
    std::printf("signature                    %lu bytes, modulus %lu bits\n",
                static_cast<unsigned long>(signatureLength), static_cast<unsigned long>(publicKey.bits));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // One line at a time, so that the steps and a failure after them keep their order when
    // both streams go to one file or pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr, "usage: sign_demo DIGEST SIGNATURE MODULUS PIN [BITS]\n");
        return 2;
    }
    const std::string pin = argv[4];
    const unsigned bits = argc > 5 ? static_cast<unsigned>(std::atoi(argv[5])) : 2048;
    if (bits != 1024 && bits != 2048) {
        std::fprintf(stderr, "BITS is 1024 or 2048\n");
        return 2;
    }
    return Run(argv[1], argv[2], argv[3], pin, bits);
}
