/*
 * Keeps a registry of bound enumeration classes so their self-referencing members can be deleted
 * at interpreter exit, and maps library errors onto Python exception types.
 */
#include "ostrel_api/binding.hpp"

#include <vector>

namespace ostrel_api {

namespace {

// Function-local static, so the registry exists on first use whatever the initialisation order.
std::vector<nb::handle> &enum_classes() {
  static std::vector<nb::handle> classes;
  return classes;
}

} // namespace

void remember_enum_class(nb::handle cls) { enum_classes().push_back(cls); }

void release_enum_members() {
  for (nb::handle cls : enum_classes()) {
    nb::list names(cls.attr("__dict__").attr("keys")());
    for (nb::handle name : names) {
      // Only attributes that are instances of the class itself are deleted; methods and properties
      // stay.
      if (nb::isinstance(nb::getattr(cls, name), cls)) nb::delattr(cls, name);
    }
  }
  enum_classes().clear();
}

void raise(PyObject *type, const std::string &message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

void raise(const ostrel_support::Error &error) {
  PyObject *type = PyExc_RuntimeError;
  switch (error.kind()) {
  case ostrel_support::ErrorKind::InvalidInput: type = PyExc_ValueError; break;
  case ostrel_support::ErrorKind::Io: type = PyExc_OSError; break;
  case ostrel_support::ErrorKind::Runtime: break;
  }
  raise(type, error.chain());
}

} // namespace ostrel_api
