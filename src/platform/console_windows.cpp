#include "platform/console.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <streambuf>

#include "platform/win32_text.hpp"

namespace platform {
namespace {

UINT original_output_code_page = 0;

void restore_output_code_page() { ::SetConsoleOutputCP(original_output_code_page); }

// The console behind a C stream, or null when it is a file, a pipe or NUL.
HANDLE console_of(std::FILE* stream) {
  if (stream == nullptr) return nullptr;
  const intptr_t os_handle = ::_get_osfhandle(::_fileno(stream));
  if (os_handle == -1 || os_handle == -2) return nullptr;
  const auto handle = reinterpret_cast<HANDLE>(os_handle);
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) ? handle : nullptr;
}

// How much of `text` ends on a whole UTF-8 character: the rest waits for the
// bytes still to come, so that no character is split over two writes.
std::size_t whole_characters(std::string_view text) {
  const std::size_t size = text.size();
  for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(text[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? size - back : size;
  }
  return size;
}

bool write_console(HANDLE console, std::string_view text) {
  const std::wstring wide = win32::wide_from_utf8(text);
  // Bounded pieces: older consoles refuse one very large write.
  constexpr std::size_t kPiece = 8192;
  for (std::size_t at = 0; at < wide.size();) {
    std::size_t count = std::min(kPiece, wide.size() - at);
    // Never a surrogate pair split between two writes.
    if (at + count < wide.size() && IS_HIGH_SURROGATE(wide[at + count - 1])) --count;
    DWORD written = 0;
    if (!::WriteConsoleW(console, wide.data() + at, static_cast<DWORD>(count), &written, nullptr) || written == 0)
      return false;
    at += written;
  }
  return true;
}

// std::cout's and std::cerr's buffer on a console: what is written waits until
// the stream is flushed (std::cerr flushes after each output operation), then
// goes to the console as one write.
class ConsoleBuffer : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE console) : console_(console) {}

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) pending_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int sync() override {
    const std::size_t ready = whole_characters(pending_);
    if (ready == 0) return 0;
    const bool written = write_console(console_, std::string_view(pending_).substr(0, ready));
    pending_.erase(0, ready);
    return written ? 0 : -1;
  }

 private:
  HANDLE console_;
  std::string pending_;
};

void write_whole_messages(std::ostream& stream, std::FILE* c_stream) {
  const HANDLE console = console_of(c_stream);
  if (console == nullptr) return;
  stream.flush();
  // Never destroyed: the streams are flushed once more as the program exits.
  stream.rdbuf(new ConsoleBuffer(console));
}

struct SavedMode {
  HANDLE console;
  DWORD mode;
};
std::mutex saved_modes_mutex;
std::vector<SavedMode> saved_modes;

void restore_console_modes() {
  std::lock_guard lock(saved_modes_mutex);
  for (const auto& saved : saved_modes) ::SetConsoleMode(saved.console, saved.mode);
}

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
  write_whole_messages(std::cout, stdout);
  write_whole_messages(std::cerr, stderr);
  const UINT current = ::GetConsoleOutputCP();
  // No console (output redirected from a detached program): nothing to set.
  if (current == 0 || current == CP_UTF8) return;
  if (!::SetConsoleOutputCP(CP_UTF8)) return;
  original_output_code_page = current;
  std::atexit(restore_output_code_page);
}

bool is_terminal(std::FILE* stream) { return console_of(stream) != nullptr; }

void write_text(std::FILE* stream, std::string_view text) {
  const HANDLE console = console_of(stream);
  if (console == nullptr) {
    std::fwrite(text.data(), 1, text.size(), stream);
  } else {
    std::fflush(stream);
    write_console(console, text);
  }
  std::fflush(stream);
}

bool enable_terminal_escapes(std::FILE* stream) {
  const HANDLE console = console_of(stream);
  DWORD mode = 0;
  if (console == nullptr || !::GetConsoleMode(console, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  if (!::SetConsoleMode(console, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
  std::lock_guard lock(saved_modes_mutex);
  if (saved_modes.empty()) std::atexit(restore_console_modes);
  saved_modes.push_back({console, mode});
  return true;
}

}  // namespace platform
