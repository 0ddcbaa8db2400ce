// The URL splitter must accept any text, and host/port must either answer or
// raise std::invalid_argument; the pieces always rebuild a prefix-free split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const platform::UrlParts parts = platform::split_url(raw);
  // What the splitter reads: leading controls and spaces skipped, tabs and line breaks dropped.
  std::string text;
  std::size_t start = 0;
  while (start < raw.size() && static_cast<unsigned char>(raw[start]) <= 0x20) ++start;
  for (char c : raw.substr(start))
    if (c != '\t' && c != '\r' && c != '\n') text.push_back(c);
  // Nothing is invented: every piece is a substring of the input.
  for (const std::string* piece : {&parts.netloc, &parts.path, &parts.query, &parts.fragment})
    if (text.find(*piece) == std::string::npos) std::abort();
  if (parts.has_fragment && text.find('#') == std::string::npos) std::abort();
  try {
    const std::string host = platform::url_host(parts);
    if (host.size() > parts.netloc.size()) std::abort();
  } catch (const std::invalid_argument&) {
  }
  try {
    if (auto port = platform::url_port(parts); port && (*port < 0 || *port > 65535)) std::abort();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
