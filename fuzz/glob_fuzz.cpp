// Route globs come from code, but the URLs they are matched against come from
// pages. Matching must never throw or backtrack, a glob without wildcards
// matches only itself, and the Fetch.enable patterns sent to the browser must
// let through every URL the glob matches (else routes miss requests).
//
// Input: the first line is the glob, the rest a URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "automation/cdp/glob.hpp"

namespace cdp = automation::cdp;

namespace {

// Fetch.RequestPattern.urlPattern: "*" any run, "?" one character, "\" escapes.
bool cdp_pattern_matches(std::string_view pattern, std::string_view url) {
  struct Tok {
    char kind;  // 'l' literal, '*', '?'
    char ch;
  };
  std::vector<Tok> toks;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) toks.push_back({'l', pattern[++i]});
    else if (pattern[i] == '*' || pattern[i] == '?') toks.push_back({pattern[i], 0});
    else toks.push_back({'l', pattern[i]});
  }
  std::vector<char> row(url.size() + 1, 0), next(url.size() + 1, 0);
  row[0] = 1;
  for (const Tok& t : toks) {
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t j = 0; j <= url.size(); ++j) {
      if (t.kind == '*') next[j] = row[j] || (j > 0 && next[j - 1]);
      else if (j < url.size() && row[j] && (t.kind == '?' || url[j] == t.ch)) next[j + 1] = 1;
    }
    row.swap(next);
  }
  return row[url.size()] != 0;
}

// A URL that the brace-free glob `plain` matches: wildcards take their shortest
// or a fixed stand-in, escapes their literal.
std::string witness(std::string_view plain, bool long_form) {
  std::string out;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const char c = plain[i];
    if (c == '\\' && i + 1 < plain.size()) {
      out += plain[++i];
    } else if (c == '*') {
      const bool twice = i + 1 < plain.size() && plain[i + 1] == '*';
      while (i + 1 < plain.size() && plain[i + 1] == '*') ++i;
      if (long_form) out += twice ? "a/b" : "ab";
    } else if (c == '?') {
      out += long_form ? '/' : 'q';
    } else {
      out += c;
    }
  }
  return out;
}

void check_covered(const std::vector<std::string>& patterns, const std::string& url) {
  for (const std::string& p : patterns)
    if (cdp_pattern_matches(p, url)) return;
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1024) return 0;  // route globs and URLs of interest are short; keeps runs fast
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string glob = input.substr(0, split);
  const std::string url = split == std::string::npos ? std::string() : input.substr(split + 1);

  const bool matched = cdp::glob_matches(glob, url);
  if (glob.find_first_of("*?{}\\") == std::string::npos && matched != (glob == url)) std::abort();
  if (!cdp::glob_matches("**", url)) std::abort();

  std::vector<std::string> alternatives, patterns;
  try {
    alternatives = cdp::expand_glob_braces(glob);
    patterns = cdp::glob_to_url_patterns(glob);
  } catch (const std::invalid_argument&) {
    if (matched) std::abort();  // a rejected glob matches nothing
    return 0;
  }
  if (alternatives.empty() || alternatives.size() > cdp::kMaxGlobAlternatives || patterns.empty()) std::abort();
  if (matched) check_covered(patterns, url);
  for (std::size_t i = 0; i < alternatives.size() && i < 8; ++i) {
    const std::string& alt = alternatives[i];
    for (bool long_form : {false, true}) {
      const std::string w = witness(alt, long_form);
      // "*" must not cross "/", so a "/" stand-in for "?" is fine but not for "*".
      if (!cdp::glob_matches(glob, w)) std::abort();
      check_covered(patterns, w);
    }
  }
  return 0;
}
