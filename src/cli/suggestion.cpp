/*
 * Picks the candidates closest to a typed word. Both sides are lowercased, each candidate is
 * scored by prefix or edit distance, and one pass keeps those tied for the lowest score, returned
 * in their original spelling.
 */
#include "cli/suggestion.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace vorlane::cli {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Edits (insert, delete, replace, swap of neighbours) from `a` to `b`.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  // d[i][j] holds the edits that turn the first i characters of a into the first j of b.
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap counts once: "ab" to "ba" takes d[0][0] + 1 = 1, not two replacements.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

}  // namespace

std::vector<std::string> nearest_words(std::string_view word, const std::vector<std::string>& candidates) {
  const std::string typed = lowered(word);
  if (typed.empty()) return {};
  // Scores: 0 for a candidate the word begins, else its distance.
  const std::size_t allowed = std::min<std::size_t>(2, std::max<std::size_t>(1, typed.size() / 3));
  std::size_t best = std::numeric_limits<std::size_t>::max();
  std::vector<std::string> nearest;
  for (const auto& candidate : candidates) {
    const std::string known = lowered(candidate);
    std::size_t score = std::numeric_limits<std::size_t>::max();
    // A single letter gets no prefix match. Otherwise up to five letters allow one edit and six or
    // more allow two; the distance must also stay below the candidate's length, so "x" does not
    // match "y".
    if (typed.size() >= 2 && known.starts_with(typed)) {
      score = 0;
    } else if (const auto distance = edit_distance(typed, known); distance <= allowed && distance < known.size()) {
      score = distance;
    }
    if (score == std::numeric_limits<std::size_t>::max() || score > best) continue;
    // A strictly better score drops earlier finds, while a tie adds to them: scores 2, 1, 1 keep
    // the last two.
    if (score < best) nearest.clear();
    best = score;
    nearest.push_back(candidate);
  }
  return nearest;
}

}  // namespace vorlane::cli
