#include "automation/cdp/glob.hpp"

#include <stdexcept>

namespace automation::cdp {
namespace {

enum class TokenKind { Literal, Star, DoubleStar, AnyOne };

struct Token {
  TokenKind kind;
  char ch = 0;
};

// A brace-free glob as tokens; "\" escapes are resolved here.
std::vector<Token> tokenize(std::string_view glob) {
  std::vector<Token> tokens;
  tokens.reserve(glob.size());
  for (std::size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    if (c == '\\' && i + 1 < glob.size()) {
      tokens.push_back({TokenKind::Literal, glob[++i]});
    } else if (c == '*') {
      if (i + 1 < glob.size() && glob[i + 1] == '*') {
        ++i;
        while (i + 1 < glob.size() && glob[i + 1] == '*') ++i;  // "***" is "**"
        tokens.push_back({TokenKind::DoubleStar});
      } else {
        tokens.push_back({TokenKind::Star});
      }
    } else if (c == '?') {
      tokens.push_back({TokenKind::AnyOne});
    } else {
      tokens.push_back({TokenKind::Literal, c});
    }
  }
  return tokens;
}

// Row-by-row dynamic programming over (token, position): no backtracking.
bool match_tokens(const std::vector<Token>& tokens, std::string_view s) {
  const std::size_t n = s.size();
  std::vector<char> row(n + 1, 0), next(n + 1, 0);
  row[0] = 1;
  for (const Token& t : tokens) {
    std::fill(next.begin(), next.end(), 0);
    switch (t.kind) {
      case TokenKind::Literal:
        for (std::size_t j = 0; j < n; ++j)
          if (row[j] && s[j] == t.ch) next[j + 1] = 1;
        break;
      case TokenKind::AnyOne:
        for (std::size_t j = 0; j < n; ++j)
          if (row[j]) next[j + 1] = 1;
        break;
      case TokenKind::Star:
        for (std::size_t j = 0; j <= n; ++j) {
          if (row[j]) next[j] = 1;
          if (j > 0 && next[j - 1] && s[j - 1] != '/') next[j] = 1;
        }
        break;
      case TokenKind::DoubleStar:
        for (std::size_t j = 0; j <= n; ++j)
          if (row[j] || (j > 0 && next[j - 1])) next[j] = 1;
        break;
    }
    row.swap(next);
  }
  return row[n] != 0;
}

// Position of the "}" closing the "{" at `open`, honouring nesting and escapes.
std::size_t closing_brace(std::string_view glob, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < glob.size(); ++i) {
    if (glob[i] == '\\') {
      ++i;
    } else if (glob[i] == '{') {
      ++depth;
    } else if (glob[i] == '}') {
      if (--depth == 0) return i;
    }
  }
  throw std::invalid_argument("unbalanced \"{\" in URL glob: " + std::string(glob));
}

// The top-level comma-separated parts of a brace body.
std::vector<std::string_view> split_alternatives(std::string_view body) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\') {
      ++i;
    } else if (body[i] == '{') {
      ++depth;
    } else if (body[i] == '}') {
      --depth;
    } else if (body[i] == ',' && depth == 0) {
      parts.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(body.substr(start));
  return parts;
}

void expand_into(std::string_view glob, std::string prefix, std::vector<std::string>& out) {
  for (std::size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    if (c == '\\' && i + 1 < glob.size()) {
      prefix += c;
      prefix += glob[++i];
    } else if (c == '}') {
      throw std::invalid_argument("unbalanced \"}\" in URL glob: " + std::string(glob));
    } else if (c == '{') {
      std::size_t close = closing_brace(glob, i);
      std::string_view rest = glob.substr(close + 1);
      for (std::string_view alt : split_alternatives(glob.substr(i + 1, close - i - 1))) {
        std::vector<std::string> heads;
        expand_into(alt, prefix, heads);
        for (std::string& head : heads) {
          expand_into(rest, std::move(head), out);
          if (out.size() > kMaxGlobAlternatives)
            throw std::invalid_argument("URL glob expands to too many alternatives");
        }
      }
      return;
    } else {
      prefix += c;
    }
  }
  out.push_back(std::move(prefix));
  if (out.size() > kMaxGlobAlternatives) throw std::invalid_argument("URL glob expands to too many alternatives");
}

}  // namespace

std::vector<std::string> expand_glob_braces(std::string_view glob) {
  std::vector<std::string> out;
  expand_into(glob, {}, out);
  return out;
}

bool glob_matches(std::string_view glob, std::string_view url) {
  std::vector<std::string> alternatives;
  try {
    alternatives = expand_glob_braces(glob);
  } catch (const std::invalid_argument&) {
    return false;
  }
  for (const std::string& alt : alternatives)
    if (match_tokens(tokenize(alt), url)) return true;
  return false;
}

std::vector<std::string> glob_to_url_patterns(std::string_view glob) {
  std::vector<std::string> patterns;
  for (const std::string& alt : expand_glob_braces(glob)) {
    std::string pattern;
    for (const Token& t : tokenize(alt)) {
      switch (t.kind) {
        case TokenKind::Literal:
          if (t.ch == '*' || t.ch == '?' || t.ch == '\\') pattern += '\\';
          pattern += t.ch;
          break;
        case TokenKind::AnyOne:
          pattern += '?';
          break;
        case TokenKind::Star:
        case TokenKind::DoubleStar:
          if (pattern.empty() || pattern.back() != '*' || (pattern.size() >= 2 && pattern[pattern.size() - 2] == '\\'))
            pattern += '*';
          break;
      }
    }
    bool seen = false;
    for (const std::string& p : patterns) seen = seen || p == pattern;
    if (!seen) patterns.push_back(std::move(pattern));
  }
  return patterns;
}

}  // namespace automation::cdp
