// The device model's writes of the certificate import on the current container that the
// container picker made current: each one locked sequence, but the key pair and its
// certificate, which go in the sequence that verifies the user PIN.
#include "client/device.h"
#include "client/device_lock.h"

#include <functional>

namespace {

// Locks, connects, runs the write and disconnects after success; a failing token status
// becomes the last token error.
bool LockedWrite(CWenraDevice& device, const std::function<WNR_STATUS()>& write)
{
    DeviceLock lock;
    if (!lock.Acquired() || !device.Connect())
        return false;
    const WNR_STATUS status = write();
    if (status != WNR_OK) {
        SetLastTokenError(status);
        return false;
    }
    device.Disconnect();
    return true;
}

}  // namespace

bool CWenraDevice::DeleteCurrentContainer()
{
    return LockedWrite(*this, [this] {
        const WNR_STATUS status = wnrTokenSelectPkiWorkDF(&m_record, 0);
        return status != WNR_OK ? status : wnrTokenDeleteContainer(&m_record, &m_currentContainer);
    });
}

void CWenraDevice::SetCurrentKeySize(std::uint32_t keyPair, std::uint32_t bits)
{
    (keyPair == 1 ? m_currentContainer.keySize1 : m_currentContainer.keySize2) = static_cast<std::uint8_t>(bits / 1024);
}

WNR_STATUS CWenraDevice::WritePairAndCertificate(const WNR_RSA_PUBLIC_KEY& publicKey,
                                                 const WNR_RSA_PRIVATE_KEY& privateKey, const std::uint8_t* der,
                                                 std::uint32_t length, std::uint32_t keyPair)
{
    WNR_STATUS status = wnrTokenWriteRsaKeyPair(&m_record, &m_currentContainer, &publicKey, &privateKey, keyPair);
    // The certificate is chosen in the PKI directory as it is when written alone.
    if (status == WNR_OK)
        status = wnrTokenSelectPkiWorkDF(&m_record, 0);
    return status != WNR_OK ? status : wnrTokenWriteCert(&m_record, &m_currentContainer, der, length, keyPair);
}

bool CWenraDevice::WriteCert(const std::uint8_t* der, std::uint32_t length, std::uint32_t keyPair)
{
    return LockedWrite(*this, [&] {
        const WNR_STATUS status = wnrTokenSelectPkiWorkDF(&m_record, 0);
        return status != WNR_OK ? status : wnrTokenWriteCert(&m_record, &m_currentContainer, der, length, keyPair);
    });
}
