// Switching off the preferences that make DevTools open by itself, in the
// owned profile's "Preferences" files, before each launch.

#include "vorlane/amazon_rufus/services/attach/preferences.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/atomic_write.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/attach/messages.hpp"

namespace vorlane::amazon_rufus::services::attach {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 3> kAutoOpenKeys = {"autoopendevtools", "autoopendevtoolsforpopups",
                                                          "autoopendevtoolsfortabs"};

// Deeper than the browser's own JSON reader accepts; a file nested further is
// not one the browser wrote, and is left alone rather than walked recursively.
constexpr std::size_t kMaxDepth = 512;

bool is_auto_open_key(const std::string& key) {
  const std::string normalized = normalize_preference_key(key);
  for (auto wanted : kAutoOpenKeys)
    if (normalized == wanted) return true;
  return false;
}

// "（偏移 6 处的字节 0xff）": where a decoding failed, counted from 0.
std::string utf8_detail(std::size_t offset, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  return "（偏移 " + std::to_string(offset) + " 处的字节 0x" + kHex[byte >> 4] + kHex[byte & 0xF] + "）";
}

// Strict UTF-8 as a decoder of file text sees it: no overlong forms, no
// surrogates, nothing above U+10FFFF. Throws with the first bad offset.
void require_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    bool ok = length != 0 && i + length <= size;
    if (ok) ok = bytes[i + 1] >= low && bytes[i + 1] <= high;
    for (std::size_t k = 2; ok && k < length; ++k) ok = bytes[i + k] >= 0x80 && bytes[i + k] <= 0xBF;
    if (!ok) throw InvalidUtf8Error(utf8_detail(i, lead), i, lead);
    i += length;
  }
}

// Builds the document for the edit. Numbers with a fraction or exponent, and
// integers too large for 64 bits, are kept as their exact source text (in a
// binary node, which no JSON text can produce) so that writing the file back
// never changes a value or its spelling.
class DocumentBuilder {
 public:
  Json root;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t, const Json::string_t& text) {
    return put(Json::binary(Json::binary_t::container_type(text.begin(), text.end())));
  }
  bool string(Json::string_t& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& key) {
    // The object's own lookup is a linear search; a profile with many sites
    // has objects of thousands of members, so the builder keeps an index.
    Level& level = stack_.back();
    auto& members = static_cast<Members&>(*level.node->get_ptr<Json::object_t*>());
    const auto [slot, added] = level.index.try_emplace(key, members.size());
    if (added) members.emplace_back(std::move(key), nullptr);
    // A repeated key keeps its first place and takes the last value.
    member_ = &members[slot->second].second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  Json* place(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json* parent = stack_.back().node;
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    if (stack_.size() >= kMaxDepth) return false;  // ends the parse: left alone
    stack_.push_back(Level{place(std::move(container)), {}});
    return true;
  }

  using Members = Json::object_t::Container;
  struct Level {
    Json* node;
    std::unordered_map<std::string, std::size_t> index;  // member key -> position; objects only
  };
  std::vector<Level> stack_;
  Json* member_ = nullptr;
};

void write_string(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(ch);  // non-ASCII stays as itself
        }
    }
  }
  out.push_back('"');
}

// Compact: "," and ":" with no white space, members in their read order.
void write_compact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write_compact(out, member);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(out, element);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::binary: {
      const auto& text = value.get_binary();
      out.append(text.begin(), text.end());
      break;
    }
    default: out += value.dump(); break;  // null, booleans, 64-bit integers
  }
}

// Far above what a browser writes (well under a megabyte); a larger file is
// not the browser's, and reading and parsing it would cost gigabytes.
constexpr std::size_t kMaxPreferencesBytes = 16 * 1024 * 1024;

// Every existing, regular (after links) file; anything that cannot be asked about counts as absent.
bool is_regular_file_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec)) && !ec;
}

// `path` lies below `dir`; both are resolved already.
bool lies_below(const fs::path& path, const fs::path& dir) {
  const fs::path relative = path.lexically_relative(dir);
  return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

// The file's JSON object, numbers kept as written; nothing for text that is
// not JSON (a byte-order mark included), nested too deep, or not an object.
std::optional<Json> parse_preferences(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  DocumentBuilder builder;
  if (!Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false))
    return std::nullopt;
  if (!builder.root.is_object()) return std::nullopt;
  return std::move(builder.root);
}

// What a launch would switch off: every auto-open key whose value is not false
// already (the boolean or the text).
void collect_auto_open_on(const Json& value, std::vector<std::string>& keys) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (is_auto_open_key(key)) {
        if (!(member == Json(false) || member == Json("false"))) keys.push_back(key);
      } else {
        collect_auto_open_on(member, keys);
      }
    }
  } else if (value.is_array()) {
    for (const auto& element : value) collect_auto_open_on(element, keys);
  }
}

}  // namespace

std::string normalize_preference_key(std::string_view key) {
  bool ascii = true;
  for (const char ch : key) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  // Full Unicode lowercasing can turn a non-ASCII letter into an ASCII one ("İ" -> "i̇").
  const std::string lowered = ascii ? std::string(key) : platform::to_lower(key);
  std::string out;
  out.reserve(lowered.size());
  for (char ch : lowered) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) out.push_back(ch);
  }
  return out;
}

bool disable_auto_open_devtools_values(Json& value) {
  bool changed = false;
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (is_auto_open_key(key)) {
        if (member.is_string()) member = "false";
        else member = false;
        changed = true;
      } else if (disable_auto_open_devtools_values(member)) {
        changed = true;
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value)
      if (disable_auto_open_devtools_values(element)) changed = true;
  }
  return changed;
}

std::optional<std::string> rewrite_preferences_text(std::string_view text) {
  require_utf8(text);

  auto parsed = parse_preferences(text);
  if (!parsed) return std::nullopt;
  Json& preferences = *parsed;
  if (!disable_auto_open_devtools_values(preferences)) return std::nullopt;

  std::string out;
  out.reserve(text.size());
  write_compact(out, preferences);
  return out;
}

void disable_auto_open_devtools_in_file(const fs::path& preference_file, platform::Env& env) {
  if (!is_regular_file_following_links(preference_file)) return;
  // Unreadable or oversized: the launch goes on without this file.
  const auto text = platform::read_regular_file(preference_file, kMaxPreferencesBytes);
  if (!text) return;
  std::optional<std::string> rewritten;
  try {
    rewritten = rewrite_preferences_text(*text);
  } catch (const InvalidUtf8Error& e) {
    throw InvalidUtf8Error(messages::kPreferencesNotUtf8Prefix + platform::utf8_from_path(preference_file) +
                               utf8_detail(e.offset(), e.byte()),
                           e.offset(), e.byte());
  }
  if (!rewritten) return;
  try {
    // Atomic, so the browser never finds its preferences cut short; through a
    // symbolic link the link stays and its target is replaced.
    env.write_file_atomically(preference_file, *rewritten, {});
  } catch (const std::system_error&) {
    // Unwritable: the launch goes on.
  }
}

std::vector<fs::path> preference_files(const fs::path& profile_dir) {
  std::vector<fs::path> candidates = {profile_dir / "Default" / "Preferences"};
  std::error_code ec;
  fs::directory_iterator it(profile_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = platform::utf8_from_path(it->path().filename());
    if (!name.starts_with("Profile ")) continue;
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec) || dir_ec) continue;
    candidates.push_back(it->path() / "Preferences");
  }
  // A file that a link leads out of the profile belongs to someone else: left alone.
  std::vector<fs::path> files;
  std::error_code profile_ec;
  const fs::path real_profile = fs::canonical(profile_dir, profile_ec);
  if (profile_ec) return files;  // no profile, nothing to edit
  for (const auto& file : candidates) {
    std::error_code file_ec;
    const fs::path real_file = fs::canonical(file, file_ec);
    if (file_ec || !lies_below(real_file, real_profile)) continue;
    files.push_back(file);
  }
  return files;
}

void disable_auto_open_devtools(const fs::path& profile_dir, platform::Env& env) {
  for (const auto& file : preference_files(profile_dir)) disable_auto_open_devtools_in_file(file, env);
}

PreferenceFileCheck check_preference_file(const fs::path& preference_file) {
  PreferenceFileCheck check;
  check.path = preference_file;
  const auto text = is_regular_file_following_links(preference_file)
                        ? platform::read_regular_file(preference_file, kMaxPreferencesBytes)
                                                                      : std::nullopt;
  if (!text) {
    check.state = PreferenceFileCheck::State::unreadable;
    return check;
  }
  try {
    require_utf8(*text);
  } catch (const InvalidUtf8Error& e) {
    check.state = PreferenceFileCheck::State::not_utf8;
    check.detail = utf8_detail(e.offset(), e.byte());
    return check;
  }
  const auto preferences = parse_preferences(*text);
  if (!preferences) {
    check.state = PreferenceFileCheck::State::not_json;
    return check;
  }
  collect_auto_open_on(*preferences, check.auto_open_on);
  return check;
}

}  // namespace vorlane::amazon_rufus::services::attach
