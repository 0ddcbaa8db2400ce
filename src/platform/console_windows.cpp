#include "platform/console.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "platform/win32_text.hpp"

namespace platform {
namespace {

UINT original_output_code_page = 0;

void restore_output_code_page() { ::SetConsoleOutputCP(original_output_code_page); }

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(win32::utf8_from_wide(wide[i]));
  ::LocalFree(wide);
  return out;
}

void use_utf8_console() {
  // The C runtime's text mode would turn every \n into \r\n: a result piped
  // or redirected to a file would differ from the same result written by
  // --output, and from what the program writes elsewhere.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  const UINT current = ::GetConsoleOutputCP();
  // No console (output redirected from a detached program): nothing to set.
  if (current == 0 || current == CP_UTF8) return;
  if (!::SetConsoleOutputCP(CP_UTF8)) return;
  original_output_code_page = current;
  std::atexit(restore_output_code_page);
}

}  // namespace platform
