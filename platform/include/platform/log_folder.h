// Where run logs go. On Windows the fixed folder "c:\ZEUK\", which no deliverable
// ever creates: a user turns logging on by creating it. On Linux the folder named by
// the environment setting ZEUK_LOG_DIR; unset, empty or missing means no log.
#pragma once
#include <cstdio>
#include <string>

namespace platform {

// Sets path to the log folder followed by fileName and returns true when the folder
// exists; returns false (and leaves path empty) when nothing is to be logged.
bool LogFilePath(const char* fileName, std::string& path);

// Opens a log file for appending, creating it when missing; null on failure. On Linux a
// new file is readable and writable by its owner only: run logs name keys, containers
// and commands, which other users of the machine have no business reading.
std::FILE* OpenLogFile(const std::string& path);

}  // namespace platform
