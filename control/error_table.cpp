// The control's error table, its lookup and the retry sentence (see error_table.h).
// The texts are the product's own, in Simplified Chinese, and reach the page unchanged.
#include "control/error_table.h"

#include <cstdio>

// Turns an outcome code into its Chinese text and, for the wrong-PIN codes, into the number of
// tries left. LastErrorText builds on the row scan of LookupErrorText, and both it and TriesLeftOf
// ask IsTriesCode whether the low byte is a count. The scan ends at the null text and not at a
// code, because the end row's code 0 is also the code of the first row.
const ErrorTextRow ErrorTextTable[40] = {
    {0x0, u"函数操作成功"},
    {0x100, u"用户取消了该操作"},
    {0x200, u"设备不存在"},
    {0x300, u"没有设备被打开"},
    {0x400, u"输入数据错误"},
    {0x500, u"输入密码的长度不合法"},
    {0x10000, u"枚举设备失败"},
    {0x10100, u"连接设备失败"},
    {0x10200, u"选择PKI目录失败"},
    {0x10300, u"读取设备的标签失败"},
    {0x10400, u"断开与设备的连接失败"},
    {-1, u"用户密码被锁定"},
    {0x10600, u"输入的密码错误。"},
    {0x10700, u"验证用户密码失败"},
    {0x10800, u"获得设备序列号失败"},
    {0x10900, u"设备序列号不存在"},
    {0x10A00, u"设置用户密码失败"},
    {0x10B00, u"修改普通用户的密码失败"},
    {0x10C00, u"修改管理员密码失败"},
    {0x10D00, u"初始化设备失败"},
    {0x10E00, u"重新连接设备失败"},
    {0x10F00, u"重置密码失败"},
    {0x11000, u"管理员用户的密码被锁定"},
    {0x11100, u"管理员用户的密码错误。"},
    {0x11200, u"验证管理员用户的密码失败"},
    {0x11300, u"枚举设备内容器失败"},
    {0x11400, u"设备内没有证书"},
    {0x11500, u"读取设备内证书失败"},
    {0x11600, u"读取的证书不是完整的X509格式的证书"},
    {0x11700, u"解析公钥失败"},
    {0x600, u"分配内存失败"},
    {0x11800, u"输入数据太长"},
    {0x11900, u"不需要用户参与的私钥签名失败"},
    {0x11A00, u"用户已经取消了该签名操作"},
    {0x11B00, u"签名失败"},
    {0x11C00, u"缺省密码没有被修改"},
    {0x11D00, u"获取密码是否被修改的状态失败"},
    {0x11E00, u"用户新密码不能与旧密码相同，请重新输入！"},
    {0x11F00, u"管理员新密码不能与旧密码相同，请重新输入！"},
    {0, nullptr},
};

const char16_t* LookupErrorText(std::int32_t code)
{
    // 0x10603 becomes 0x10600 and finds the wrong-PIN row. -1 has to skip the masking, which would
    // turn it into 0xFFFFFF00, a code without a row.
    const std::int32_t key = code == -1 ? -1 : static_cast<std::int32_t>(static_cast<std::uint32_t>(code) & ~0xFFu);
    for (const ErrorTextRow* row = ErrorTextTable; row->text != nullptr; ++row) {
        if (row->code == key)
            return row->text;
    }
    return nullptr;
}

bool IsTriesCode(std::int32_t code)
{
    return (code >= 0x10600 && code <= 0x106FF) || (code >= 0x11100 && code <= 0x111FF);
}

bool LastErrorText(std::int32_t code, std::u16string& text)
{
    text.clear();
    const char16_t* row = LookupErrorText(code);
    if (row == nullptr)
        return false;
    text = row;
    if (IsTriesCode(code)) {
        // "还剩%d次重试机会。" with the tries left; the low byte is at most three digits.
        char digits[8];
        // 0x10603 gives "3" and 0x10600 gives "0"; the digits are ASCII, so each widens to UTF-16
        // unchanged.
        std::snprintf(digits, sizeof digits, "%d", static_cast<int>(code & 0xFF));
        text += u"还剩";
        for (const char* d = digits; *d != '\0'; ++d)
            text += static_cast<char16_t>(*d);
        text += u"次重试机会。";
    }
    return true;
}

std::int32_t TriesLeftOf(std::int32_t code)
{
    if (!IsTriesCode(code))
        return code;
    const std::int32_t tries = code & 0xFF;
    // 0x10603 gives 3, while 0x10600 gives -1, which is also the code of the blocked user PIN.
    return tries == 0 ? -1 : tries;
}
