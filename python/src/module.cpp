// The extension module mirel._mirel; the package mirel re-exports it.

#include <pybind11/pybind11.h>

#include <cerrno>
#include <string>
#include <variant>

#include "arrays.hpp"
#include "bindings.hpp"

namespace mirel::python {

// Checks is_graph, then is_memory; an error that is neither is labelled "Exchange", so a new error
// kind would also be reported as "Exchange" unless a test for it is added here.
std::string variant_name(const CompileError& error) {
  if (error.is_graph()) return "Graph";
  if (error.is_memory()) return "Memory";
  return "Exchange";
}

void bind_errors(py::module_& module) {
  // Created once per interpreter when the module loads, and kept alive by the module attribute.
  static PyObject* compile_error_type = nullptr;
  // The type is kept in a static so that the translator lambda below, which captures nothing, can
  // reach it; the dotted name sets the module and class name Python shows in tracebacks.
  compile_error_type = PyErr_NewExceptionWithDoc(
      "mirel.CompileError",
      "A library error: `variant` is \"Graph\", \"Memory\" or \"Exchange\", `message` its text "
      "and `debug` its debug form.",
      PyExc_Exception, nullptr);
  module.attr("CompileError") = py::handle(compile_error_type);
  // The translator rethrows the pending exception to match on its type; an exception of any other
  // type leaves this lambda uncaught, and pybind11 hands it to the translators registered before
  // this one.
  py::register_exception_translator([](std::exception_ptr pointer) {
    try {
      if (pointer) std::rethrow_exception(pointer);
    } catch (const CompileErrorException& exception) {
      // Calling the type with the error's text makes that text the exception's args and its str();
      // the three attributes are set on the instance afterwards.
      const py::object error =
          py::reinterpret_borrow<py::object>(compile_error_type)(to_string(exception.error));
      error.attr("variant") = variant_name(exception.error);
      error.attr("message") = exception.error.message();
      error.attr("debug") = debug_string(exception.error);
      // Raises this built instance, not a fresh one from the type, so the attributes set above
      // reach Python.
      PyErr_SetObject(compile_error_type, error.ptr());
    } catch (const FileError& exception) {
      // PyErr_SetFromErrnoWithFilename reads errno, so the stored code must be put there first;
      // Python then picks the OSError subclass for that code, for example FileNotFoundError for
      // ENOENT.
      errno = exception.error;
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, exception.path.c_str());
    }
  });
}

}  // namespace mirel::python

PYBIND11_MODULE(_mirel, module) {
  namespace python = mirel::python;
  module.doc() = "Plans, checks and lowers transformer-encoder work for the vantor card.";
  python::register_dtypes();
  python::bind_errors(module);
  python::bind_configs(module);
  python::bind_planning(module);
  python::bind_checking(module);
  python::bind_model(module);
  python::bind_image(module);
}
