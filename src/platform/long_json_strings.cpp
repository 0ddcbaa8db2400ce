#include "platform/long_json_strings.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace platform {

namespace {

constexpr std::size_t kPiece = 64 * 1024;

bool is_high_surrogate_escape(std::string_view s, std::size_t at) {
  return at + 3 < s.size() && s[at + 1] == 'u' && (s[at + 2] == 'd' || s[at + 2] == 'D') &&
         std::string_view("89abAB").find(s[at + 3]) != std::string_view::npos;
}

// Where a piece of a literal's content that starts at `p` ends: about kPiece
// bytes on, never inside an escape, a UTF-8 sequence or a surrogate pair, so
// each piece reads as the same characters alone as within the whole.
std::size_t piece_end(std::string_view s, std::size_t p) {
  const std::size_t target = p + kPiece;
  if (target >= s.size()) return s.size();
  std::size_t q = p;
  bool after_high = false;
  while (q < s.size()) {
    if (q >= target && !after_high && (static_cast<unsigned char>(s[q]) & 0xC0) != 0x80) return q;
    if (q < target && !after_high) {
      const std::size_t escape = s.substr(0, target).find('\\', q);
      if (escape == std::string_view::npos) {
        q = target;
        continue;
      }
      q = escape;
    }
    if (s[q] == '\\') {
      after_high = is_high_surrogate_escape(s, q);
      q += q + 1 < s.size() && s[q + 1] == 'u' ? 6 : 2;
    } else {
      after_high = false;
      ++q;
    }
  }
  return s.size();
}

// Whether the quote at `at` inside a string that starts at `start` is
// escaped: backslashes come in pairs, so an odd run before it escapes it.
bool escaped(std::string_view text, std::size_t start, std::size_t at) {
  std::size_t run = 0;
  while (at - run > start && text[at - run - 1] == '\\') ++run;
  return run % 2 == 1;
}

}  // namespace

std::optional<LongJsonStrings> LongJsonStrings::find(std::string_view text) {
  if (text.size() <= kLongerThan) return std::nullopt;
  LongJsonStrings out;
  std::size_t index = 0, copied = 0;
  // Outside a string a quote opens one.
  for (std::size_t open = text.find('"'); open != std::string_view::npos; open = text.find('"', open)) {
    const std::size_t start = open + 1;
    std::size_t close = text.find('"', start);
    while (close != std::string_view::npos && escaped(text, start, close)) close = text.find('"', close + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (close - start > kLongerThan) {
      out.rest_.append(text.substr(copied, start - copied));
      copied = close;
      out.long_.push_back({index, text.substr(start, close - start)});
    }
    ++index;
    open = close + 1;
  }
  if (out.long_.empty()) return std::nullopt;
  out.rest_.append(text.substr(copied));
  return out;
}

const LongJsonStrings::Literal* LongJsonStrings::literal(std::size_t index) const {
  const auto it = std::lower_bound(long_.begin(), long_.end(), index,
                                   [](const Literal& literal, std::size_t i) { return literal.index < i; });
  return it != long_.end() && it->index == index ? &*it : nullptr;
}

bool LongJsonStrings::is_long(std::size_t index) const { return literal(index) != nullptr; }

std::optional<std::string> LongJsonStrings::value(std::size_t index, bool keep) const {
  const Literal* found = literal(index);
  if (found == nullptr) return std::nullopt;
  const std::string_view content = found->content;
  std::string out, piece;
  if (keep) out.reserve(content.size());
  piece.reserve(kPiece + 16);
  for (std::size_t p = 0; p < content.size();) {
    const std::size_t end = piece_end(content, p);
    piece.assign(1, '"').append(content.substr(p, end - p)).push_back('"');
    const nlohmann::json read = nlohmann::json::parse(piece, nullptr, /*allow_exceptions=*/false);
    if (!read.is_string()) return std::nullopt;
    if (keep) out += read.get_ref<const std::string&>();
    p = end;
  }
  return out;
}

bool LongJsonStrings::take(std::size_t& met, std::string& text, bool keep) const {
  const std::size_t index = met++;
  if (!is_long(index)) return true;
  auto read = value(index, keep);
  if (!read) return false;
  text = std::move(*read);
  return true;
}

}  // namespace platform
