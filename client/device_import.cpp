// The device model's writes of the certificate import, each one locked sequence on the
// current container that the container picker made current.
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

bool CWenraDevice::WriteRsaKeyPair(const WNR_RSA_PUBLIC_KEY& publicKey, const WNR_RSA_PRIVATE_KEY& privateKey,
                                   std::uint32_t keyPair)
{
    // The key files are chosen in the PKI directory, selected in this sequence: another
    // program may have moved the key elsewhere since the PIN's.
    return LockedWrite(*this, [&] {
        const WNR_STATUS status = wnrTokenSelectPkiWorkDF(&m_record, 0);
        return status != WNR_OK ? status
                                : wnrTokenWriteRsaKeyPair(&m_record, &m_currentContainer, &publicKey, &privateKey, keyPair);
    });
}

bool CWenraDevice::WriteCert(const std::uint8_t* der, std::uint32_t length, std::uint32_t keyPair)
{
    return LockedWrite(*this, [&] {
        const WNR_STATUS status = wnrTokenSelectPkiWorkDF(&m_record, 0);
        return status != WNR_OK ? status : wnrTokenWriteCert(&m_record, &m_currentContainer, der, length, keyPair);
    });
}
