// The preference rewrite sees whatever the browser (or anything else) left in
// the profile: it may refuse (nullopt) or throw for invalid UTF-8, but what it
// writes must parse back and hold no DevTools auto-open key switched on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "vorlane/amazon_rufus/services/attach/preferences.hpp"

namespace attach = vorlane::amazon_rufus::services::attach;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> rewritten;
  try {
    rewritten = attach::rewrite_preferences_text(text);
  } catch (const std::exception&) {
    return 0;
  }
  if (!rewritten) return 0;
  nlohmann::ordered_json again = nlohmann::ordered_json::parse(*rewritten);  // must not throw
  if (!again.is_object()) std::abort();
  // A second pass still switches keys (the rule rewrites even false ones) but must
  // produce the same text: the first pass left nothing on.
  const auto twice = attach::rewrite_preferences_text(*rewritten);
  if (!twice || *twice != *rewritten) std::abort();
  return 0;
}
