# Whether to build the Python extension module `ostrel_api`.
#
# On by default when an interpreter with nanobind is at hand, so the C++
# presets still configure on a machine without them. Off under the
# sanitizers and the fuzzer: an instrumented extension cannot be loaded by a
# plain interpreter, and those builds exist for the C++ suite.
set(_ostrel_python_default OFF)
if(NOT OSTREL_SANITIZE AND NOT OSTREL_FUZZ)
  find_package(Python 3.9 COMPONENTS Interpreter Development.Module QUIET)
  if(Python_FOUND)
    execute_process(
      COMMAND ${Python_EXECUTABLE} -m nanobind --cmake_dir
      OUTPUT_VARIABLE _ostrel_nanobind_dir OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _ostrel_nanobind_found ERROR_QUIET)
    if(_ostrel_nanobind_found EQUAL 0)
      set(_ostrel_python_default ON)
      list(APPEND CMAKE_PREFIX_PATH ${_ostrel_nanobind_dir})
    endif()
  endif()
endif()
option(OSTREL_BUILD_PYTHON "Build the Python extension module ostrel_api (needs Python and nanobind)"
       ${_ostrel_python_default})
if(OSTREL_BUILD_PYTHON)
  find_package(Python 3.9 COMPONENTS Interpreter Development.Module REQUIRED)
  find_package(nanobind CONFIG REQUIRED)
endif()
