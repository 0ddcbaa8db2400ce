#pragma once
// Inside the Windows test support (the *_windows.cpp files of tests/support):
// text and command lines for Win32, and the Linux host a Wine run sits on.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane_test::windows_detail {

std::wstring wide(std::string_view utf8);

// The arguments as one command line, each quoted so that the C runtime's
// splitting (and Wine's, for a Linux program) gives it back.
std::wstring command_line(const std::vector<std::wstring>& args);

// Starts a program without waiting for it (Wine gives no handle to wait on
// for a Linux program anyway); `environment`: a CREATE_UNICODE_ENVIRONMENT
// block, or null for this process's. Throws std::system_error when it cannot.
void start_unwaited(const std::vector<std::wstring>& args, const wchar_t* environment = nullptr);

// The Unix path of `path` when running under Wine; nothing on Windows.
std::optional<std::string> wine_unix_path(const std::filesystem::path& path);

// A Linux process seen from Wine (drive Z: is the Unix root):
// a file of its /proc ("PID\stat"...), empty when it cannot be read;
std::string read_linux_proc(const std::string& relative);
// the fields of /proc/PID/stat after the command name: state [0], parent [1],
// start time [19]; none when it is gone;
std::vector<std::string> linux_proc_stat(long pid);
// true once it is gone or a zombie;
bool linux_process_ended(long pid);
// kill(1) with `signal` ("-KILL") to it, or to a group when `target` is negative.
void linux_kill(const wchar_t* signal, long target);

}  // namespace vorlane_test::windows_detail
