// Tab-id extraction reads page-controlled URLs and bodies: it must never
// crash or throw, a URL carrying "tabId=" decides alone, and otherwise the
// one-pass reading of the body gives what reading it as a whole document does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "automation/cdp/json_reader.hpp"

#include "vorlane/amazon_rufus/services/capture/seed_request.hpp"
#include "vorlane/amazon_rufus/services/json_values.hpp"

namespace {

// nullopt where the document alone cannot tell (a number held as a double
// keeps the text it was written with, which a document does not).
std::optional<std::string> tab_id_of_document(const std::string& body) {
  const auto read = automation::cdp::read_json(body);
  if (!read || !read->is_object()) return std::string();
  const nlohmann::json& document = *read;
  for (const char* key : {"tabId", "tab_id"}) {
    const auto it = document.find(key);
    if (it == document.end() || vorlane::amazon_rufus::services::json_is_falsy(*it)) continue;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    if (it->is_number_float()) return std::nullopt;
    return it->dump();
  }
  return std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string url = split == std::string::npos ? input : input.substr(0, split);
  const std::string body = split == std::string::npos ? std::string("{}") : input.substr(split + 1);
  const std::string tab_id = vorlane::amazon_rufus::services::capture::extract_tab_id(url, body);
  if (const auto at = url.find("tabId="); at != std::string::npos) {
    const std::string expected = url.substr(at + 6, url.find('&', at + 6) - (at + 6));
    if (tab_id != expected) std::abort();
  } else if (const auto expected = tab_id_of_document(body); expected && tab_id != *expected) {
    std::abort();
  }
  return 0;
}
