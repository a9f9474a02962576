// The two methods that read the outcome of the last call without changing it.
#include "control/otvkey_ctrl.h"

#include "control/ctrl_log.h"
#include "control/error_table.h"
#include "control/site_lock.h"

#include <string>

STDMETHODIMP COTVKeyCtrl::GetLastErrorString(BSTR* retStr)
{
    LogText("    GetLastErrorString  \n");
    if (retStr == nullptr)
        return E_POINTER;
    *retStr = nullptr;
    if (!PageAllowed())
        m_lastError = kSiteNotAllowed;
    if (m_lastError == kSiteNotAllowed) {
        *retStr = SysAllocString(kSiteNotAllowedText);
        return S_OK;
    }
    try {
        std::u16string text;
        if (LastErrorText(m_lastError, text))
            *retStr = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.c_str()), static_cast<UINT>(text.size()));
    } catch (...) {
        // No memory for the text: the result stays none, like a code without a row.
    }
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::GetTryTimes(LONG* retval)
{
    LogText("    GetTryTimes  \n");
    if (retval == nullptr)
        return E_POINTER;
    if (!PageAllowed())
        m_lastError = kSiteNotAllowed;
    *retval = TriesLeftOf(m_lastError);
    return S_OK;
}
