#pragma once
// Values and errors crossing into Python. Everything here runs with the GIL held.

#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>

#include "vorlane/amazon_rufus/domain/models.hpp"

namespace vorlane_python {

namespace py = pybind11;

// JSON as plain Python values; an object's keys keep their order.
py::object to_python(const nlohmann::ordered_json& value);
py::object to_python(const nlohmann::json& value);

// A vorlane.amazon_rufus.domain.models.SeedRequestRecord.
py::object to_python(const vorlane::amazon_rufus::domain::SeedRequestRecord& record);

// A Python error raised inside a callback, carried through the C++ frames of
// the operation that called it (its cleanup runs as for any error) and raised
// again, traceback and all, once the operation has unwound.
class PythonCallbackError : public std::runtime_error {
 public:
  explicit PythonCallbackError(py::error_already_set error);
  // The exception object the callback raised.
  py::object value() const { return error_.value(); }

 private:
  py::error_already_set error_;
};

// The Python exception for a C++ error, its std::nested_exception chain
// becoming __cause__ all the way down.
py::object python_exception(const std::exception_ptr& error);

// Sets the Python exception for `error` and throws py::error_already_set.
[[noreturn]] void raise_in_python(const std::exception_ptr& error);

}  // namespace vorlane_python
