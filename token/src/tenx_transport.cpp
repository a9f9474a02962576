// The 10X transport. Each command APDU is dumped to the run log before it is framed (by
// its length alone when it carries a secret), and a failing step logs its name and
// status.
#include "tenx_transport.h"

#include "mass_route.h"
#include "run_log.h"
#include "secret_buffer.h"
#include "tenx_frame.h"

namespace {

WNR_STATUS Logged(const char* step, WNR_STATUS status)
{
    wnrLogLine(step);
    wnrLogCode(status);
    return status;
}

}  // namespace

WNR_STATUS wnrMassTransmit(platform::DeviceHandle handle, const WnrCommand& command, std::uint8_t* answer,
                           std::uint32_t* answerLength)
{
    wnrLogBuffer(command.apdu, command.length, (command.secrets & kWnrSecretCommand) != 0);
    CWipedBuffer<kWnrTenXBuffer> frame;
    std::uint32_t frameLength = frame.size();
    WNR_STATUS status = Gen10XSendbuf(command.apdu, command.length, frame.data(), &frameLength, command.lineFlag);
    if (status != WNR_OK)
        return Logged("---->Gen10XSendbuf....", status);
    CWipedBuffer<kWnrTenXBuffer> raw;
    std::uint32_t rawLength = raw.size();
    status = sendAndRecv4R7304(handle, frame.data(), frameLength, raw.data(), &rawLength, command.timeout,
                               command.lineFlag);
    if (status != WNR_OK)
        return Logged("---->sendAndRecv4R7304....", status);
    status = Parse10XRecvbuf(raw.data(), rawLength, answer, answerLength, command.lineFlag);
    if (status != WNR_OK)
        return Logged("---->Parse10XRecvbuf....", status);
    return WNR_OK;
}

WNR_STATUS wnrMassConnect(const WNR_DEVICE_INFO& device, std::uint32_t /*openSession*/, platform::DeviceHandle& handle)
{
    return wnrMassOpen(device.path, &handle);
}
