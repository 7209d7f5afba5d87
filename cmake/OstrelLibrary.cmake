# One static library per directory under libs/. The directory name is the
# library name, the C++ namespace and the first half of every log target.
#
#   ostrel_library(DEPS <public deps...> PRIVATE_DEPS <private deps...>)
#
# Sources are the directory's *.cpp files (one module per file); tests are
# tests/*_test.cpp, built into one <library>_tests program.

set(OSTREL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wimplicit-fallthrough)

function(ostrel_target_defaults target)
  target_compile_options(${target} PRIVATE ${OSTREL_WARNINGS})
  if(OSTREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(ostrel_library)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  get_filename_component(name ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  add_library(ostrel::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/libs>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
  target_compile_features(${name} PUBLIC cxx_std_23)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  ostrel_target_defaults(${name})
  set_property(GLOBAL APPEND PROPERTY OSTREL_STATIC_LIBRARIES ${name})

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(OSTREL_BUILD_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    ostrel_target_defaults(${name}_tests)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "cpp;${name}" ENVIRONMENT "OSTREL_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
