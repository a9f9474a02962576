// See status_text.h. The names are those of the Windows and smart-card headers, so that a
// code can be looked up there too; the status is always shown in hexadecimal beside them.
#include "status_text.h"

#include <cstdio>

namespace {

// One status the table can explain. Both texts are string literals in static storage, so a row
// owns nothing and can be copied freely.
struct Row {
    WNR_STATUS status;
    const char* name;
    const char* meaning;
};

// Searched from the top, so if two rows held the same status the later one would never show. A row
// for WNR_SCARD_W_WRONG_CHV would be dead, since StatusText answers that code before it looks
// here, while a row for one of 0x63C0 to 0x63CF would hide the tries count read from the code
// itself.
const Row kRows[] = {
    {WNR_SW_FACTORY_PIN, "SW 69FA", "the user PIN still has its factory value; change it first"},
    {WNR_ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE", "the devices could not be enumerated"},
    {WNR_ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY", "no room left on the key"},
    {WNR_ERROR_INVALID_DATA, "ERROR_INVALID_DATA", "the key's answer had a bad length"},
    {WNR_ERROR_NOT_READY, "ERROR_NOT_READY", "the key waits for its user"},
    {WNR_ERROR_DISK_FULL, "ERROR_DISK_FULL", "no free container or slot on the key"},
    {WNR_ERROR_BAD_ARGUMENTS, "ERROR_BAD_ARGUMENTS", "an argument was refused"},
    {WNR_ERROR_MORE_DATA, "ERROR_MORE_DATA", "a buffer was too small"},
    {2, "ERROR_FILE_NOT_FOUND", "the key's device is not there any more"},
    {5, "ERROR_ACCESS_DENIED", "access to the key's device was refused"},
    {31, "ERROR_GEN_FAILURE", "the device failed the request"},
    {121, "ERROR_SEM_TIMEOUT", "the key did not answer in time"},
    {1167, "ERROR_DEVICE_NOT_CONNECTED", "the key was removed"},
    {1214, "ERROR_INVALID_NETNAME", "ZEUK_VKEY does not name a virtual key daemon as 127.0.0.1:PORT"},
    {1225, "ERROR_CONNECTION_REFUSED", "no virtual key daemon answers at ZEUK_VKEY; start zeuk-vkeyd"},
    {0x6700, "SW 6700", "the key refused the command's length"},
    {0x6982, "SW 6982", "the key needs the PIN verified first"},
    {0x6983, "SW 6983", "the PIN is blocked"},
    {0x6985, "SW 6985", "the key refused the command in its present state"},
    {0x6A80, "SW 6A80", "the key refused the command's data"},
    {0x6A82, "SW 6A82", "the file or application is not on the key"},
    {0x6A84, "SW 6A84", "not enough memory on the key"},
    {0x6A86, "SW 6A86", "the key refused the command's parameters"},
    {0x6D00, "SW 6D00", "the key does not know the command"},
    {0x6E00, "SW 6E00", "the key does not know the command class"},
    {WNR_NTE_BAD_KEY, "NTE_BAD_KEY", "bad key"},
    {WNR_NTE_BAD_LEN, "NTE_BAD_LEN", "bad length"},
    {WNR_NTE_BAD_DATA, "NTE_BAD_DATA", "bad data"},
    {WNR_NTE_BAD_SIGNATURE, "NTE_BAD_SIGNATURE", "the signature does not verify"},
    {WNR_NTE_EXISTS, "NTE_EXISTS", "it exists already"},
    {WNR_NTE_NOT_FOUND, "NTE_NOT_FOUND", "not found on the key"},
    {WNR_SCARD_E_INVALID_HANDLE, "SCARD_E_INVALID_HANDLE", "no such key record"},
    {WNR_SCARD_E_INVALID_PARAMETER, "SCARD_E_INVALID_PARAMETER", "an argument was refused"},
    {WNR_SCARD_E_UNKNOWN_READER, "SCARD_E_UNKNOWN_READER", "the key is not listed, or of a type without a transport"},
    {WNR_SCARD_E_TIMEOUT, "SCARD_E_TIMEOUT", "the key's wait for its user ran out"},
    {WNR_SCARD_E_UNSUPPORTED_FEATURE, "SCARD_E_UNSUPPORTED_FEATURE", "this key cannot do that"},
    {WNR_SCARD_W_CHV_BLOCKED, "SCARD_W_CHV_BLOCKED", "the PIN is blocked"},
    {WNR_SCARD_W_CANCELLED_BY_USER, "SCARD_W_CANCELLED_BY_USER", "cancelled on the key"},
    {WNR_SCARD_W_CARD_NOT_AUTHENTICATED, "SCARD_W_CARD_NOT_AUTHENTICATED", "the key was not authenticated"},
    {WNR_STATUS_BRIDGE_FAILED, "bridge failure", "the device service does not answer (is it running?)"},
};

// Pads to eight digits, and StatusText relies on that width: substr(6) skips "0x" and the four
// upper digits, so 0x6B00 becomes "0x00006B00" and then "6B00".
std::string Hex(WNR_STATUS status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
    return text;
}

}  // namespace

// Goes from the specific to the general: wrong PIN, exact row, then ranges, with a last line that
// takes whatever is left, so the result is never empty. tries matters only for
// WNR_SCARD_W_WRONG_CHV.
std::string StatusText(WNR_STATUS status, int tries)
{
    if (status == WNR_SCARD_W_WRONG_CHV) {
        // Zero is a real count and is shown: -1 adds nothing, 0 gives ", 0 tries left", 1 gives ",
        // 1 try left".
        const std::string left = tries < 0 ? "" : ", " + std::to_string(tries) + (tries == 1 ? " try" : " tries") + " left";
        return "wrong PIN" + left + " (SCARD_W_WRONG_CHV, " + Hex(status) + ")";
    }
    for (const Row& row : kRows)
        if (row.status == status)
            return std::string(row.meaning) + " (" + row.name + ", " + Hex(status) + ")";
    // The low digit of the status word is the count, so 0x63C2 reads "wrong PIN, 2 tries left (SW
    // 63C2)". The mask drops the upper half, hence the second test: without it 0x000163C2 would
    // match too. Must precede the next range, which includes these codes.
    if ((status & 0xFFF0u) == 0x63C0u && status <= 0xFFFFu)
        return "wrong PIN, " + std::to_string(status & 0x0Fu) + " tries left (SW " + Hex(status).substr(6) + ")";
    // Status words without a row, kept from being read as Windows error numbers 24576 to 28671.
    if (status >= 0x6000u && status <= 0x6FFFu)
        return "the key answered status word " + Hex(status).substr(6) + " (" + Hex(status) + ")";
    // The upper half alone decides here and in the next test; codes with a row were answered
    // above.
    if ((status & 0xFFFF0000u) == 0x80100000u)
        return "smart-card error " + Hex(status);
    if ((status & 0xFFFF0000u) == 0x80090000u)
        return "cryptography error " + Hex(status);
    // Decimal comes first here, the usual form for Windows errors: 87 would read "Windows error 87
    // (0x00000057)".
    return "Windows error " + std::to_string(status) + " (" + Hex(status) + ")";
}
