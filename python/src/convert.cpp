#include "convert.hpp"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "automation/automation.hpp"
#include "platform/http.hpp"
#include "platform/interruption.hpp"
#include "platform/nested_cause.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"

namespace vorlane_python {
namespace {

template <typename Json>
py::object json_to_python(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return py::none();
    case nlohmann::json::value_t::boolean:
      return py::bool_(value.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return py::int_(value.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return py::int_(value.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return py::float_(value.template get<double>());
    case nlohmann::json::value_t::string:
      return py::str(value.template get_ref<const std::string&>());
    case nlohmann::json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    case nlohmann::json::value_t::array: {
      py::list out(value.size());
      std::size_t i = 0;
      for (const auto& item : value) out[i++] = json_to_python(item);
      return out;
    }
    case nlohmann::json::value_t::object: {
      py::dict out;
      for (auto it = value.begin(); it != value.end(); ++it) out[py::str(it.key())] = json_to_python(it.value());
      return out;
    }
  }
  return py::none();
}

py::object attribute(const char* module, const char* name) { return py::module_::import(module).attr(name); }

py::object domain_error(const char* name) { return attribute("vorlane.amazon_rufus.domain.exceptions", name); }
py::object automation_error(const char* name) { return attribute("vorlane.automation.errors", name); }

// OSError(errno, strerror[, filename[, winerror, filename2]]): Python picks the
// subclass (FileNotFoundError, PermissionError, ...) from the errno.
py::object os_error(const std::error_code& code, const std::string& text, const std::filesystem::path* path1,
                    const std::filesystem::path* path2) {
  const bool errno_code =
      code.category() == std::generic_category() || code.category() == std::system_category();
  if (!errno_code) return py::reinterpret_borrow<py::object>(PyExc_OSError)(text);
  py::object error_class = py::reinterpret_borrow<py::object>(PyExc_OSError);
  const std::string reason = code.message();
  if (path1 && !path1->empty()) {
    if (path2 && !path2->empty())
      return error_class(code.value(), reason, path1->string(), py::none(), path2->string());
    return error_class(code.value(), reason, path1->string());
  }
  return error_class(code.value(), text);
}

// The Python exception for `error` itself, without its cause.
py::object exception_for(const std::exception_ptr& error) {
  namespace domain = vorlane::amazon_rufus::domain;
  try {
    std::rethrow_exception(error);
  } catch (const PythonCallbackError& e) {
    return e.value();
  } catch (const py::error_already_set& e) {
    return e.value();
  } catch (const domain::ChromeCdpUnavailableError& e) {
    return domain_error("ChromeCdpUnavailableError")(e.what());
  } catch (const domain::SeedRequestNotCapturedError& e) {
    return domain_error("SeedRequestNotCapturedError")(e.what());
  } catch (const platform::InterruptedError&) {
    return py::reinterpret_borrow<py::object>(PyExc_KeyboardInterrupt)();
  } catch (const automation::TargetClosedError& e) {
    return automation_error("TargetClosedError")(e.what());
  } catch (const automation::NavigationTimeoutError& e) {
    return automation_error("NavigationTimeoutError")(e.what());
  } catch (const automation::TimeoutError& e) {
    return automation_error("TimeoutError")(e.what());
  } catch (const automation::NavigationError& e) {
    return automation_error("NavigationError")(e.what());
  } catch (const automation::RequestBodyUnavailableError& e) {
    return automation_error("RequestBodyUnavailableError")(e.what());
  } catch (const platform::HttpRequestError& e) {
    // ConnectionRefusedError and its kin, as Python's own sockets raise them.
    if (e.code()) return os_error(e.code(), e.what(), nullptr, nullptr);
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(e.what());
  } catch (const std::invalid_argument& e) {
    return py::reinterpret_borrow<py::object>(PyExc_ValueError)(e.what());
  } catch (const std::filesystem::filesystem_error& e) {
    return os_error(e.code(), e.what(), &e.path1(), &e.path2());
  } catch (const std::system_error& e) {
    return os_error(e.code(), e.what(), nullptr, nullptr);
  } catch (const std::bad_alloc&) {
    return py::reinterpret_borrow<py::object>(PyExc_MemoryError)();
  } catch (const std::exception& e) {
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(e.what());
  } catch (...) {
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)("unknown C++ error");
  }
}

}  // namespace

py::object to_python(const nlohmann::ordered_json& value) { return json_to_python(value); }
py::object to_python(const nlohmann::json& value) { return json_to_python(value); }

py::object to_python(const vorlane::amazon_rufus::domain::SeedRequestRecord& record) {
  py::dict headers;
  for (const auto& [name, value] : record.request_headers) headers[py::str(name)] = py::str(value);
  using namespace py::literals;
  return attribute("vorlane.amazon_rufus.domain.models", "SeedRequestRecord")(
      "request_url"_a = record.request_url, "request_headers"_a = headers, "request_body"_a = record.request_body,
      "page_url"_a = record.page_url, "tab_id"_a = record.tab_id, "asin"_a = record.asin,
      "country"_a = record.country, "captured_at"_a = record.captured_at,
      "request_body_bytes"_a = record.request_body_bytes
                                   ? py::object(py::bytes(*record.request_body_bytes))
                                   : py::object(py::none()));
}

PythonCallbackError::PythonCallbackError(py::error_already_set error)
    : std::runtime_error(std::string("Python callback raised ") + error.what()), error_(std::move(error)) {
  // The exception object alone goes on; its traceback must go with it.
  const auto has = py::reinterpret_steal<py::object>(PyException_GetTraceback(error_.value().ptr()));
  if (!has && error_.trace()) PyException_SetTraceback(error_.value().ptr(), error_.trace().ptr());
}

py::object python_exception(const std::exception_ptr& error) {
  py::object top = exception_for(error);
  // A Python error keeps the cause it was raised with.
  py::object below = top;
  for (std::exception_ptr cause = platform::nested_cause(error); cause; cause = platform::nested_cause(cause)) {
    py::object lower = exception_for(cause);
    if (lower.is(below)) break;
    // PyException_SetCause steals the reference.
    PyException_SetCause(below.ptr(), lower.inc_ref().ptr());
    below = lower;
  }
  return top;
}

void raise_in_python(const std::exception_ptr& error) {
  py::object value = python_exception(error);
  // The traceback it already has (a callback's) stays; frames are added to it.
  PyObject* traceback = PyException_GetTraceback(value.ptr());
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
  Py_INCREF(type);
  PyErr_Restore(type, value.release().ptr(), traceback);
  throw py::error_already_set();
}

}  // namespace vorlane_python
