#pragma once
#include <pybind11/pybind11.h>

namespace vorlane_python {

// Aids for the module's own tests, under names beginning with "_".
void add_testing(pybind11::module_& m);

}  // namespace vorlane_python
