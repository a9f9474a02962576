// The run-log folder for the control's tests: "c:\ZEUK" under Wine, a fresh temporary
// folder named by ZEUK_LOG_DIR natively. Present for the life of the object (and then
// removed with what was logged), or absent with `present` false.
#pragma once
#include <string>

class CControlLogFolder {
public:
    explicit CControlLogFolder(bool present);
    ~CControlLogFolder();
    CControlLogFolder(const CControlLogFolder&) = delete;
    CControlLogFolder& operator=(const CControlLogFolder&) = delete;

    std::string LogPath() const;      // the control's log file in the folder
    std::string ReadLog() const;      // its lines, each ending in "\n"; empty without a file
    bool LogExists() const;

private:
    std::string m_folder;
};
