// A Windows program that stands in for a browser in the tests of a start
// followed by its process handle (a Linux program under Wine has none). What it
// does comes from its environment, for a launch gives it the browser's
// arguments: VORLANE_TEST_CHILD_PID_FILE, write its process id there;
// VORLANE_TEST_CHILD_EXIT=N, exit with code N at once; otherwise it stays up
// (at most VORLANE_TEST_CHILD_STAY_MS, default 60 s) and exits with 0.

#include <windows.h>

#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD size = GetEnvironmentVariableW(name, value, 32768);
  return size == 0 || size >= 32768 ? std::wstring() : std::wstring(value, size);
}

}  // namespace

int main() {
  const std::wstring pid_file = variable(L"VORLANE_TEST_CHILD_PID_FILE");
  if (!pid_file.empty()) {
    // Written whole under another name first, so a reader never sees half of it.
    const std::wstring partial = pid_file + L".partial";
    const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
    const HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 100;
    DWORD written = 0;
    WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    CloseHandle(file);
    if (!MoveFileExW(partial.c_str(), pid_file.c_str(), MOVEFILE_REPLACE_EXISTING)) return 101;
  }
  const std::wstring exit_code = variable(L"VORLANE_TEST_CHILD_EXIT");
  if (!exit_code.empty()) ExitProcess(static_cast<UINT>(std::stoul(exit_code)));
  const std::wstring stay = variable(L"VORLANE_TEST_CHILD_STAY_MS");
  Sleep(stay.empty() ? 60000 : static_cast<DWORD>(std::stoul(stay)));
  return 0;
}
