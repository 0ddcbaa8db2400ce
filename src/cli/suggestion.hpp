#pragma once
// The nearest of a few known words to a mistyped one, for "did you mean".

#include <string>
#include <string_view>
#include <vector>

namespace vorlane::cli {

// The candidates closest to `word`, ignoring case: those it begins (at least
// two letters typed), else those within a small edit distance (one edit per
// three letters, at most two; a swap of neighbours counts as one). Empty when
// none is near; several when they are equally near, in the candidates' order.
std::vector<std::string> nearest_words(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace vorlane::cli
