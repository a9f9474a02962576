// The mechanism table every slot announces: C_GetMechanismList and C_GetMechanismInfo
// answer from it; the operations check their mechanisms themselves.
#pragma once

#include "ci_pkcs11.h"

struct CI_MECHANISM {
    CK_MECHANISM_TYPE type;
    CK_ULONG reserved[2];
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
    CK_FLAGS flags;
    CK_ULONG enabled;
};

struct CI_SLOT;

CK_RV CI_InitMechanismTable(CI_SLOT& slot);
void CI_FreeMechanismTable(CI_SLOT& slot);
CK_RV CI_GetMechanismList(CI_SLOT* slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
CK_RV CI_GetMechanismInfo(CI_SLOT* slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
// Writes "======>The mechanism is <name>" to the run log; always 0.
CK_RV CI_LogMechanismName(CK_MECHANISM_TYPE type);
