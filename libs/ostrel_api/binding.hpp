#pragma once
// What every library's Python classes share: turning library errors into
// Python exceptions, and enumeration classes with the comparison rules the
// module promises.
//
// Only the sources of the extension module include this header.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "ostrel_support/error.hpp"

namespace ostrel_api {

namespace nb = nanobind;

// The one place library errors become Python exceptions, chosen by the
// error's kind: invalid input -> ValueError, I/O -> OSError (IOError),
// anything else -> RuntimeError. The text is the whole message chain.
[[noreturn]] void raise(const ostrel_support::Error &error);

// Raises a Python exception of `type` with `message` from C++ code.
[[noreturn]] void raise(PyObject *type, const std::string &message);

template <class T>
T unwrap(ostrel_support::Result<T> result) {
  if (!result) raise(result.error());
  return std::move(*result);
}
inline void check(const ostrel_support::Status &status) {
  if (!status) raise(status.error());
}

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------

// A member of an enumeration class as Python sees it. The classes are our
// own rather than Python's enum module because their rules differ from both
// Enum and IntEnum: members compare equal to their numeric value, and only
// ordered scales support <, <=, >, >=.
template <class E>
struct PyEnum {
  E value;
};

enum class Ordering {
  EqualityOnly, // == and != against members and integers; ordering raises TypeError
  Ordered,      // all six comparisons against members and integers
  MembersOnly,  // == and != against members of the same class only
};

template <class E>
struct EnumSpec {
  const char *name;
  const char *doc;
  std::vector<std::pair<std::string, E>> variants;
  Ordering ordering = Ordering::EqualityOnly;
};

template <class E>
std::string_view variant_name(const EnumSpec<E> &spec, E value) {
  for (const auto &[name, v] : spec.variants)
    if (v == value) return name;
  return {};
}

template <class E>
std::int64_t code(PyEnum<E> member) {
  return static_cast<std::int64_t>(member.value);
}

// Binds the enumeration class described by `spec` into `scope`. The spec
// must outlive the module (a static).
// Members held as attributes of their own class make a reference cycle the
// collector cannot see; the module drops them when the interpreter exits so
// that nanobind's leak check at shutdown stays meaningful.
void remember_enum_class(nb::handle cls);
void release_enum_members();

template <class E>
nb::class_<PyEnum<E>> bind_enum(nb::handle scope, const EnumSpec<E> &spec) {
  using M = PyEnum<E>;
  nb::class_<M> cls(scope, spec.name, spec.doc);
  const EnumSpec<E> *s = &spec;
  cls.def(
         "__repr__",
         [s](M m) {
           const auto name = variant_name(*s, m.value);
           return fmt::format("{}.{}", s->name, name.empty() ? std::to_string(code(m)) : std::string(name));
         },
         "The class name and the variant name, e.g. \"SdlStatus.Applied\".")
      .def("__int__", &code<E>, "The numeric value.")
      .def("__index__", &code<E>, "The numeric value.")
      .def(
          "__hash__", [](M m) { return nb::hash(nb::int_(code(m))); }, "Hashes like the numeric value.")
      .def_prop_ro(
          "name", [s](M m) { return std::string(variant_name(*s, m.value)); }, "The variant name.")
      .def_prop_ro("value", &code<E>, "The numeric value.");

  cls.def(
      "__eq__", [](M a, M b) { return a.value == b.value; }, nb::is_operator(),
      "Equal to the member of the same value.");
  cls.def(
      "__ne__", [](M a, M b) { return a.value != b.value; }, nb::is_operator(),
      "Not equal to a member of another value.");
  // Integers are taken as Python ints only: another enumeration converts to
  // an integer too, and must not compare equal through it.
  const auto versus_int = [](int op) {
    return [op](M a, nb::int_ b) {
      const int result = PyObject_RichCompareBool(nb::int_(code(a)).ptr(), b.ptr(), op);
      if (result < 0) throw nb::python_error();
      return result == 1;
    };
  };
  if (spec.ordering != Ordering::MembersOnly) {
    cls.def("__eq__", versus_int(Py_EQ), nb::is_operator(),
            "Equal to the integer of the same numeric value.");
    cls.def("__ne__", versus_int(Py_NE), nb::is_operator(),
            "Not equal to an integer of another numeric value.");
  }
  if (spec.ordering == Ordering::Ordered) {
    cls.def(
        "__lt__", [](M a, M b) { return a.value < b.value; }, nb::is_operator(), "Worse than `other`.");
    cls.def(
        "__le__", [](M a, M b) { return a.value <= b.value; }, nb::is_operator(),
        "Worse than or as good as `other`.");
    cls.def(
        "__gt__", [](M a, M b) { return a.value > b.value; }, nb::is_operator(), "Better than `other`.");
    cls.def(
        "__ge__", [](M a, M b) { return a.value >= b.value; }, nb::is_operator(),
        "Better than or as good as `other`.");
    cls.def("__lt__", versus_int(Py_LT), nb::is_operator(), "Below the numeric value `other`.");
    cls.def("__le__", versus_int(Py_LE), nb::is_operator(), "At or below the numeric value `other`.");
    cls.def("__gt__", versus_int(Py_GT), nb::is_operator(), "Above the numeric value `other`.");
    cls.def("__ge__", versus_int(Py_GE), nb::is_operator(), "At or above the numeric value `other`.");
  }
  for (const auto &[name, value] : spec.variants) cls.attr(name.c_str()) = M{value};
  remember_enum_class(cls);
  return cls;
}

// The member for a library value.
template <class E>
PyEnum<E> member(E value) {
  return PyEnum<E>{value};
}

} // namespace ostrel_api
