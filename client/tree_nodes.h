// The key tree's nodes: one per item, knowing the item's text, its status-line
// description, its tooltip and the command mask that decides which toolbar commands
// apply. A node belongs to its item and goes when the tree deletes the item.
#pragma once

#include <cstdint>
#include <string>

class CWenraDevice;
class CCertificate;

constexpr std::uint32_t kMaskNoSelection = 0xC0;
constexpr std::uint32_t kMaskDevice = 0x1BC5;
constexpr std::uint32_t kMaskCertificate = 0x4FA;
constexpr int kImageCertificate = 2;
constexpr int kImageDevice = 3;

class CTreeNode {
public:
    enum Type { kDevice = 1, kCertificate = 3 };
    virtual ~CTreeNode() = default;
    virtual int GetType() const = 0;
    virtual std::wstring GetText() const = 0;
    virtual std::wstring GetDescription() const = 0;
    virtual std::wstring GetTooltip() const = 0;
    virtual bool Delete() = 0;
    virtual CWenraDevice* GetDevice() const = 0;
    int GetImage() const { return m_image; }
    std::uint32_t GetMask() const { return m_mask; }

protected:
    CTreeNode(int image, std::uint32_t mask) : m_image(image), m_mask(mask) {}

private:
    int m_image;
    std::uint32_t m_mask;
};

class CTreeDeviceNode : public CTreeNode {
public:
    explicit CTreeDeviceNode(CWenraDevice* device) : CTreeNode(kImageDevice, kMaskDevice), m_device(device) {}
    int GetType() const override { return kDevice; }
    std::wstring GetText() const override;
    std::wstring GetDescription() const override;
    std::wstring GetTooltip() const override;
    bool Delete() override { return true; }
    CWenraDevice* GetDevice() const override { return m_device; }

private:
    // The key reports a blocked user PIN when the second output of its information is 0.
    bool IsPinBlocked() const;
    CWenraDevice* m_device;
};

class CTreeCertNode : public CTreeNode {
public:
    explicit CTreeCertNode(CCertificate* certificate)
        : CTreeNode(kImageCertificate, kMaskCertificate), m_certificate(certificate)
    {
    }
    int GetType() const override { return kCertificate; }
    std::wstring GetText() const override;
    std::wstring GetDescription() const override;
    std::wstring GetTooltip() const override;
    bool Delete() override;
    CWenraDevice* GetDevice() const override;
    CCertificate* GetCertificate() const { return m_certificate; }

private:
    CCertificate* m_certificate;
};
