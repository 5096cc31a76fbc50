# One library per component folder. Sources are found by glob so that a new
# module needs no edit here; *_test.cpp files become test programs.
#
# A test file may carry a line "// test-labels: interop e2e" to put CTest
# labels on every test it declares. Those labelled `threads` start threads
# of the code's own; the target grelk_thread_tests builds them all.

set(GRELK_WARNINGS -Wall -Wextra -Wpedantic)

function(grelk_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(${name} STATIC ${sources})
  add_library(grelk::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${GRELK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(GRELK_TESTS)
    grelk_component_tests(${name})
  endif()
endfunction()

function(grelk_component_tests name)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(test_source IN LISTS tests)
    get_filename_component(base ${test_source} NAME_WE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${test_source})
    get_filename_component(rel_dir ${rel} DIRECTORY)
    string(REPLACE "/" "_" prefix "${rel_dir}")
    set(target "${prefix}_${base}")
    grelk_test_labels(labels ${test_source} unit)
    # The ThreadSanitizer build holds only the tests that start threads.
    if(GRELK_TSAN AND NOT "threads" IN_LIST labels)
      continue()
    endif()
    add_executable(${target} ${test_source})
    target_compile_options(${target} PRIVATE ${GRELK_WARNINGS})
    target_link_libraries(${target} PRIVATE ${name} grelk_testing GTest::gtest GTest::gmock GTest::gtest_main)
    grelk_test_pch(${target})
    grelk_discover_tests(${target} "${labels}")
    if("threads" IN_LIST labels)
      add_dependencies(grelk_thread_tests ${target})
    endif()
  endforeach()
endfunction()

# The CTest labels of a test file: its "// test-labels:" line, else `default`.
function(grelk_test_labels out_var test_source default)
  file(STRINGS ${test_source} label_line REGEX "^// test-labels:" LIMIT_COUNT 1)
  set(labels ${default})
  if(label_line)
    string(REGEX REPLACE "^// test-labels:[ ]*" "" label_text "${label_line}")
    separate_arguments(labels UNIX_COMMAND "${label_text}")
  endif()
  set(${out_var} "${labels}" PARENT_SCOPE)
endfunction()

# Test programs share one precompiled GoogleTest header, built with the
# testing helpers; the flags of both must match for GCC to use it.
function(grelk_test_pch target)
  target_precompile_headers(${target} REUSE_FROM grelk_testing)
endfunction()

# Registers the GoogleTest cases of a program with CTest and labels them.
# gtest_discover_tests flattens a list given in PROPERTIES, so a second
# label would become a property name; the labels are set instead by a CTest
# include file that runs after the discovered list has been read.
function(grelk_discover_tests target labels)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  set(label_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${label_file}"
    "if(DEFINED ${target}_TESTS AND NOT \"\${${target}_TESTS}\" STREQUAL \"\")\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_file}")
endfunction()
