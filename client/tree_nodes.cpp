// Texts of the tree nodes.
#include "client/tree_nodes.h"

#include "client/certificate.h"
#include "client/device.h"
#include "client/msg_table.h"

// Builds the tree's texts on demand from the device or certificate behind a node, joined with
// numbered message rows. A device node asks the key itself whether its PIN is blocked each time a
// description or tooltip is built, and a certificate node passes deletion on to its certificate.
bool CTreeDeviceNode::IsPinBlocked() const
{
    // Starts at 1, so a query that fails or leaves it alone reads as not blocked.
    std::uint8_t state = 1;
    return m_device->GetDeviceInfo(nullptr, &state, nullptr, nullptr) && state == 0;
}

std::wstring CTreeDeviceNode::GetText() const
{
    return m_device->GetLabel();
}

std::wstring CTreeDeviceNode::GetDescription() const
{
    std::wstring text = m_device->GetLabel();
    // The note follows the label without a space: label, "(row 84)", then the serial number and
    // COS version, each after a comma and two spaces.
    if (IsPinBlocked())
        text += std::wstring(L"(") + GetMsgText(84) + L")";
    text += L",  ";
    text += GetMsgText(56) + m_device->GetSerialNumber();
    text += L",  ";
    text += GetMsgText(57) + m_device->GetCosVersion();
    return text;
}

std::wstring CTreeDeviceNode::GetTooltip() const
{
    std::wstring text;
    if (IsPinBlocked())
        text += std::wstring(GetMsgText(84)) + L"\n";
    text += GetMsgText(55) + m_device->GetLabel() + L"\n";
    text += GetMsgText(58) + m_device->GetSerialNumber() + L"\n";
    text += GetMsgText(59) + m_device->GetLabel();
    return text;
}

std::wstring CTreeCertNode::GetText() const
{
    // Cut to 1023 characters; a shorter or empty subject passes whole.
    return m_certificate->GetSubject().substr(0, 1023);
}

std::wstring CTreeCertNode::GetDescription() const
{
    return GetMsgText(77) + m_certificate->GetIssuer() + GetMsgText(78) + m_certificate->GetSubject() +
           GetMsgText(80) + m_certificate->GetValidFrom() + GetMsgText(81) + m_certificate->GetValidTo();
}

std::wstring CTreeCertNode::GetTooltip() const
{
    return GetMsgText(77) + m_certificate->GetIssuer() + GetMsgText(79) + m_certificate->GetSubject() +
           GetMsgText(80) + m_certificate->GetValidFrom() + GetMsgText(81) + m_certificate->GetValidTo();
}

bool CTreeCertNode::Delete()
{
    return m_certificate->Delete();
}

CWenraDevice* CTreeCertNode::GetDevice() const
{
    // The node keeps no device pointer of its own, so the certificate needs a container here.
    return m_certificate->GetContainer()->GetDevice();
}
