// The interface language: the choice at start from the saved value and the system's
// languages, the saved value "Language" under the user's client key, the mapping between
// languages and Windows language identifiers, and the texts of failed PIN operations.
#pragma once

#include <cstdint>

// The client's settings key under HKEY_CURRENT_USER.
extern const wchar_t* const kClientRegistryKey;

// The five sources of the start-up choice, in the order they are asked; each answers a
// language identifier or 0. Tests replace them.
struct LanguageSources {
    std::uint32_t (*saved)();
    std::uint32_t (*userUi)();
    std::uint32_t (*systemUi)();
    std::uint32_t (*userDefault)();
    std::uint32_t (*systemDefault)();
};

// The system's own sources.
LanguageSources SystemLanguageSources();

// Takes the first source whose identifier is recognised, else English.
void InitLanguage(const LanguageSources& sources);
void InitLanguage();

// Sets the current language and answers true for a recognised identifier (low 16 bits:
// 1033, 2057, 3081 English; 2052 Simplified, 1028 Traditional Chinese).
bool LangIdToLanguage(std::uint32_t languageId);
// 0: 1033, 1: 2052, 2: 1028, anything else 1033.
std::uint32_t LanguageToLangId(int language);

// The saved identifier, or 0 when the key or the value cannot be read.
std::uint32_t ReadSavedLanguage();
// Saves the identifier of language 0, 1 or 2; a key that could not be created once is
// not tried again in this process. Failures are not reported.
void SaveLanguage(int language);
// Creates the client's settings key for a save that could not open it. Each setting keeps
// its own record of a failed creation (failedBefore): once set, its later saves give up
// at once. True when the key was created.
bool CreateSettingsKey(bool& failedBefore);

std::uint32_t GetUserUILanguage();
std::uint32_t GetSystemUILanguage();

// The text for a failed PIN operation; valid until the next call.
const wchar_t* GetPinErrorText(std::uint8_t triesLeft, std::uint32_t status);
