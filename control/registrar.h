// Our interpreter of the registrar scripts bound into the control as REGISTRY
// resources. It knows the part of the registrar syntax the control's scripts use:
// the root HKCR, nested keys named by bare or quoted words, a key's default string
// value ("= s '...'"), named string values ("val Name = s '...'"), the flags NoRemove
// and ForceRemove, and %NAME% replacements ("%%" is a percent sign).
//
// Registering creates every key and sets every value, replacing a ForceRemove key
// whole. Unregistering deletes ForceRemove keys whole, the script's named values, and
// every other key that is not NoRemove once it has no subkeys left; keys the script
// names that do not exist are skipped.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

struct RegistrarReplacement {
    std::wstring name;   // without the percent signs
    std::wstring value;
};

// Runs script resource `resourceId` of type "REGISTRY" in `module`. A syntax error,
// an unknown replacement or a missing resource gives DISP_E_EXCEPTION before any key
// is touched; a registry failure stops at once with its HRESULT.
HRESULT RunRegistrarScript(HMODULE module, UINT resourceId, const std::vector<RegistrarReplacement>& replacements,
                           bool registering);

// The same for a script given as text (the tests feed crafted scripts through it).
HRESULT RunRegistrarText(const std::wstring& script, const std::vector<RegistrarReplacement>& replacements,
                         bool registering);
