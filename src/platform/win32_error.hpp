#pragma once
// Windows only, for the platform's *_windows.cpp files and the CLI's: the
// category of the system's error codes (GetLastError), worded by the system
// in UTF-8 whatever the ANSI code page, without the trailing line break.

#include <windows.h>

#include <string>
#include <system_error>

namespace platform::win32 {

const std::error_category& windows_category();

// FormatMessageW's text of `error` as UTF-8, without trailing white space;
// "Windows error N" when the system has none.
std::string error_message(DWORD error);

}  // namespace platform::win32
