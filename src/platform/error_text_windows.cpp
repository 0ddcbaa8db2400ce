#include "platform/error_text.hpp"

#include <system_error>

#include "platform/win32_error.hpp"

namespace platform {

std::string error_text(const std::exception& error) {
  std::string text = error.what();
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  if (system == nullptr || system->code().category() != std::system_category()) return text;
  const std::string ansi = system->code().message();
  const auto at = ansi.empty() ? std::string::npos : text.rfind(ansi);
  if (at == std::string::npos) return text;
  return text.replace(at, ansi.size(), win32::error_message(static_cast<DWORD>(system->code().value())));
}

}  // namespace platform
