#include "support/wine_child_tracker.hpp"

namespace vorlane_test {

void install_wine_child_tracker() {}

}  // namespace vorlane_test
