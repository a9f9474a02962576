// The methods of IOTVKeyCtrl that find, open and close keys, manage PINs, sign and
// read certificates and random bytes. Not built yet: each answers E_NOTIMPL.
#include "control/otvkey_ctrl.h"

STDMETHODIMP COTVKeyCtrl::OpenToken(LONG* retval)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::CloseToken(LONG* retval)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::LoginToken(BSTR strUserPIN, LONG* retval)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::GetSerialNum(BSTR* retStr)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::GetTokenCount(LONG* retval)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::ClearCachePIN(LONG* retval)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::GetCertInfo(LONG InfoType, BSTR* retStr)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::LoginTokenUI(LONG* retval)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::GetSign(BSTR InputStr, BSTR* retStr)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::GetCertData(BSTR* retStr)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::UnlockUserPIN(BSTR SoPIN, LONG* retval)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::ModifyUserPIN(BSTR oldPIN, BSTR newPIN, LONG* retval)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::GetRandom(BSTR* retval)
{
    return E_NOTIMPL;
}
