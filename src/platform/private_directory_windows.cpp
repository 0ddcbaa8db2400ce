#include "platform/private_directory.hpp"

#include <windows.h>
#include <sddl.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/win32_error.hpp"
#include "platform/win32_files.hpp"

namespace platform {
namespace {

[[noreturn]] void fail(const std::filesystem::path& dir, DWORD error) {
  throw std::filesystem::filesystem_error("cannot create directory", dir,
                                          std::error_code(static_cast<int>(error), win32::windows_category()));
}

// The current user's SID as text, from the process token.
std::wstring user_sid(const std::filesystem::path& dir) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) fail(dir, ::GetLastError());
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const BOOL got = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  const DWORD error = ::GetLastError();
  ::CloseHandle(token);
  if (!got) fail(dir, error);
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    fail(dir, ::GetLastError());
  std::wstring sid = text;
  ::LocalFree(text);
  return sid;
}

}  // namespace

bool create_private_directory(const std::filesystem::path& dir) {
  // Protected ("P"): nothing inherited from the parent, which may let others
  // read; "OICI": files and folders the browser makes inside get the same.
  // SYSTEM and the Administrators are there as in any user's own profile folder.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + user_sid(dir) + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    fail(dir, ::GetLastError());
  SECURITY_ATTRIBUTES attributes{.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = descriptor,
                                 .bInheritHandle = FALSE};
  const BOOL created = ::CreateDirectoryW(win32::long_path(dir).c_str(), &attributes);
  const DWORD error = ::GetLastError();
  ::LocalFree(descriptor);
  if (created) return true;
  if (error == ERROR_ALREADY_EXISTS) return false;
  fail(dir, error);
}

}  // namespace platform
