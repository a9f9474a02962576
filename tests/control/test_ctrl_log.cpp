// The control's run log: texts appended unchanged, codes as " 0x%08x\n", nothing while
// the folder is missing (and the folder never made).
#include "control/ctrl_log.h"
#include "control_log_folder.h"

#include <gtest/gtest.h>

namespace {

TEST(CtrlLog, TextsAndCodesAppendedInOrder)
{
    CControlLogFolder folder(true);
    LogText("    OpenToken\n");
    LogText("--->wnrTokenConnect.ret is ");
    LogCode(0x6A82);
    LogCode(-1);
    LogText(nullptr);
    LogText("    OpenToken  End.  return value is ");
    LogCode(0x10603);
    EXPECT_EQ("    OpenToken\n--->wnrTokenConnect.ret is  0x00006a82\n 0xffffffff\n"
              "    OpenToken  End.  return value is  0x00010603\n",
              folder.ReadLog());
}

TEST(CtrlLog, NothingWithoutTheFolder)
{
    CControlLogFolder folder(false);
    LogText("    Create COTVKeyCtrl\n");
    LogCode(0);
    EXPECT_FALSE(folder.LogExists());
}

}  // namespace
