// Helpers of the token library's tests: the line cipher computed straight from the
// software triple DES (so a test can check a frame's plaintext without the library's own
// wrapping code), a log folder that exists for one test, and the line-key setting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tokentest {

using Bytes = std::vector<std::uint8_t>;

// The family's built-in line key.
extern const Bytes kBuiltInLineKey;

// The device record is packed, so its wider fields may sit at odd addresses: a test reads
// them by value before a test macro binds a reference to them.
template <typename T>
T Field(T value)
{
    return value;
}

// Two-key triple DES in ECB over whole blocks.
Bytes TripleDesEcb(const Bytes& key, const Bytes& in, bool encrypt);

// A line-encrypted body as the key writes one: a length field (one byte up to 254, else
// 00 Lh Ll), the data, 80 00.. up to a whole block, enciphered under key.
Bytes EncipherBody(const Bytes& data, const Bytes& key = kBuiltInLineKey);

// A text file's content with its CR LF line ends as LF; empty when it cannot be read.
std::string ReadText(const std::string& path);

// The run log's folder for the life of the object: a fresh folder named by ZEUK_LOG_DIR on
// Linux; c:\ZEUK\ on Windows (created when missing and removed again). Missing() instead
// makes sure that no log folder exists.
class CLogFolder {
public:
    CLogFolder();
    ~CLogFolder();
    CLogFolder(const CLogFolder&) = delete;
    CLogFolder& operator=(const CLogFolder&) = delete;

    // The log file's full path and its content ("" when absent), with the line ends as
    // the file holds them turned into "\n".
    std::string LogPath() const;
    std::string Log() const;
    bool LogExists() const;
    // Every file of the folder, concatenated.
    std::string AllFiles() const;

    // False when the machine's log folder cannot be taken away for a test (Windows, when
    // c:\ZEUK\ existed before), in which case the test is skipped.
    static bool MakeMissing(std::string& whereChecked);

private:
    std::string m_folder;
    bool m_created = false;
};

// Sets (or, for an empty value, removes) the machine setting that holds the line key.
void SetLineKeySetting(const Bytes& value);
// Same, with a value that is not hex (Linux) or not binary (Windows).
void SetMalformedLineKeySetting();

}  // namespace tokentest
