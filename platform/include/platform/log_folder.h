// Where run logs go. On Windows the fixed folder "c:\ZEUK\", which no deliverable
// ever creates: a user turns logging on by creating it. On Linux the folder named by
// the environment setting ZEUK_LOG_DIR; unset, empty or missing means no log.
#pragma once
#include <string>

namespace platform {

// Sets path to the log folder followed by fileName and returns true when the folder
// exists; returns false (and leaves path empty) when nothing is to be logged.
bool LogFilePath(const char* fileName, std::string& path);

}  // namespace platform
