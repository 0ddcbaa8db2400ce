// Tab-id extraction reads page-controlled URLs and bodies: it must never
// crash or throw, and a URL carrying "tabId=" decides alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vorlane/amazon_rufus/services/capture/seed_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string url = split == std::string::npos ? input : input.substr(0, split);
  const std::string body = split == std::string::npos ? std::string("{}") : input.substr(split + 1);
  const std::string tab_id = vorlane::amazon_rufus::services::capture::extract_tab_id(url, body);
  if (const auto at = url.find("tabId="); at != std::string::npos) {
    const std::string expected = url.substr(at + 6, url.find('&', at + 6) - (at + 6));
    if (tab_id != expected) std::abort();
  }
  return 0;
}
