#pragma once

// Shared pieces of the Python bindings: the schedule handle Python holds, the conversion of
// library errors into mirel.CompileError and of file errors into OSError, and checked
// conversion of Python numbers.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "mirel/error.hpp"
#include "mirel/schedule.hpp"

namespace mirel::python {

namespace py = pybind11;

// A schedule owned by C++ and shared by every Python object that refers to it (a plan, its
// appended layers, lowered results). Calls that read it take the lock shared, appending takes it
// exclusively, so Python threads may call into one schedule at once.
struct ScheduleHandle {
  Schedule schedule;
  mutable std::shared_mutex lock;
};

using SharedSchedule = std::shared_ptr<ScheduleHandle>;

// Thrown by the bindings for a library error; translated into mirel.CompileError.
struct CompileErrorException {
  CompileError error;
};

// Thrown by the bindings when a file cannot be read or written; translated into OSError (or
// the subclass of its errno, such as FileNotFoundError) naming the path.
struct FileError {
  int error = 0;
  std::string path;
};

// The value of a library result, or CompileErrorException.
template <typename T>
T unwrap(Result<T> result) {
  if (!result) throw CompileErrorException{std::move(result.error())};
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The variant's name: "Graph", "Memory" or "Exchange".
std::string variant_name(const CompileError& error);

// A Python integer (an int or any integer with __index__, such as a NumPy integer; not a bool)
// as a field of type T: TypeError naming the argument otherwise, ValueError naming the argument
// and the range when it does not fit.
template <typename T>
T checked_int(py::handle value, const char* name) {
  if (PyIndex_Check(value.ptr()) == 0 || py::isinstance<py::bool_>(value)) {
    throw py::type_error(std::string(name) + " must be an int, not " +
                         std::string(py::str(value.get_type().attr("__name__"))));
  }
  const auto number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  const bool too_low = number < py::int_(std::numeric_limits<T>::min());
  const bool too_high = number > py::int_(std::numeric_limits<T>::max());
  if (too_low || too_high) {
    throw py::value_error(
        std::string(name) + " must be in " + std::to_string(std::numeric_limits<T>::min()) + ".." +
        std::to_string(std::numeric_limits<T>::max()) + ", got " + std::string(py::str(value)));
  }
  if constexpr (std::is_signed_v<T>) {
    return static_cast<T>(number.cast<long long>());
  } else {
    return static_cast<T>(number.cast<unsigned long long>());
  }
}

void bind_errors(py::module_& module);
void bind_configs(py::module_& module);
void bind_planning(py::module_& module);
void bind_checking(py::module_& module);
void bind_model(py::module_& module);
void bind_image(py::module_& module);

}  // namespace mirel::python
