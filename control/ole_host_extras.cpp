// The rest of what containers may ask of a control: saving into a storage (the extent,
// as IPersistStreamInit saves it, in the stream "Contents"), quick activation, property
// pages (the control has none) and data transfer (it offers no format).
#include "control/otvkey_ctrl.h"

namespace {

const wchar_t kContentsStream[] = L"Contents";

}  // namespace

STDMETHODIMP COTVKeyCtrl::InitNew(IStorage* storage)
{
    return InitNew();
}

STDMETHODIMP COTVKeyCtrl::Load(IStorage* storage)
{
    if (storage == nullptr)
        return E_POINTER;
    IStream* stream = nullptr;
    HRESULT hr = storage->OpenStream(kContentsStream, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream);
    if (FAILED(hr))
        return hr;
    hr = Load(stream);
    stream->Release();
    return hr;
}

STDMETHODIMP COTVKeyCtrl::Save(IStorage* storage, BOOL sameAsLoad)
{
    if (storage == nullptr)
        return E_POINTER;
    IStream* stream = nullptr;
    HRESULT hr = storage->CreateStream(kContentsStream, STGM_WRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, 0, &stream);
    if (FAILED(hr))
        return hr;
    hr = Save(stream, TRUE);
    stream->Release();
    return hr;
}

STDMETHODIMP COTVKeyCtrl::SaveCompleted(IStorage* storage)
{
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::HandsOffStorage()
{
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::QuickActivate(QACONTAINER* container, QACONTROL* control)
{
    if (container == nullptr || control == nullptr)
        return E_POINTER;
    if (container->cbSize < sizeof(QACONTAINER) || control->cbSize < sizeof(QACONTROL))
        return E_INVALIDARG;
    // What a container learns one call at a time otherwise: the site, and the control's
    // status. The control fires no events and has no bindable properties.
    const HRESULT hr = SetClientSite(container->pClientSite);
    if (FAILED(hr))
        return hr;
    if (container->pAdviseSink != nullptr)
        SetAdvise(DVASPECT_CONTENT, 0, container->pAdviseSink);
    const ULONG size = control->cbSize;
    *control = QACONTROL();
    control->cbSize = size;
    control->dwMiscStatus = kMiscStatus;
    control->dwViewStatus = 0;
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::SetContentExtent(LPSIZEL size)
{
    return SetExtent(DVASPECT_CONTENT, size);
}

STDMETHODIMP COTVKeyCtrl::GetContentExtent(LPSIZEL size)
{
    return GetExtent(DVASPECT_CONTENT, size);
}

STDMETHODIMP COTVKeyCtrl::GetPages(CAUUID* pages)
{
    if (pages == nullptr)
        return E_POINTER;
    pages->cElems = 0;
    pages->pElems = nullptr;
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::GetData(FORMATETC* format, STGMEDIUM* medium)
{
    return DV_E_FORMATETC;
}

STDMETHODIMP COTVKeyCtrl::GetDataHere(FORMATETC* format, STGMEDIUM* medium)
{
    return DV_E_FORMATETC;
}

STDMETHODIMP COTVKeyCtrl::QueryGetData(FORMATETC* format)
{
    return DV_E_FORMATETC;
}

STDMETHODIMP COTVKeyCtrl::GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out)
{
    if (out != nullptr)
        out->ptd = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats)
{
    if (formats != nullptr)
        *formats = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection)
{
    if (connection != nullptr)
        *connection = 0;
    return OLE_E_ADVISENOTSUPPORTED;
}

STDMETHODIMP COTVKeyCtrl::DUnadvise(DWORD connection)
{
    return OLE_E_ADVISENOTSUPPORTED;
}

STDMETHODIMP COTVKeyCtrl::EnumDAdvise(IEnumSTATDATA** advise)
{
    if (advise != nullptr)
        *advise = nullptr;
    return OLE_E_ADVISENOTSUPPORTED;
}
