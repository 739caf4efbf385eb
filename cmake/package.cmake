# zub_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [SERVICES] [CONCURRENT])
#
# Declares the library target of the package in the current folder: every
# .cpp file of the folder and of its detail/ folder (private helpers) except
# *_test.cpp and *_bench.cpp. The tests of the
# package (*_test.cpp beside the code) become the executable <name>_test,
# registered with CTest under the label "unit" ("services" with SERVICES,
# for tests that need the loopback MariaDB, Redis or Mosquitto). CONCURRENT
# adds the label "tsan" and puts the program into the target tsan_tests: the
# test script builds and runs those tests under ThreadSanitizer too.
function(zub_package name)
  cmake_parse_arguments(PKG "SERVICES;CONCURRENT" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/detail/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(benches)
    list(REMOVE_ITEM srcs ${benches})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${PKG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${PKG_DEPS} Threads::Threads)
  endif()
  if(tests AND ZUB_BUILD_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${PKG_TEST_DEPS} GTest::gtest GTest::gtest_main)
    set(flags)
    if(PKG_SERVICES)
      list(APPEND flags SERVICES)
    endif()
    if(PKG_CONCURRENT)
      list(APPEND flags CONCURRENT)
    endif()
    _zub_register_tests(${name}_test ${flags})
  endif()
endfunction()

# zub_test_program(<name> SOURCES <files>... [DEPS <targets>...] [SERVICES] [CONCURRENT])
#
# A test program of its own beside a package's <name>_test, for tests that
# need a fresh process (first use of process-wide instances). Labels as for
# zub_package.
function(zub_test_program name)
  cmake_parse_arguments(PRG "SERVICES;CONCURRENT" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ZUB_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${PRG_SOURCES})
  target_link_libraries(${name} PRIVATE ${PRG_DEPS} GTest::gtest GTest::gtest_main)
  set(flags)
  if(PRG_SERVICES)
    list(APPEND flags SERVICES)
  endif()
  if(PRG_CONCURRENT)
    list(APPEND flags CONCURRENT)
  endif()
  _zub_register_tests(${name} ${flags})
endfunction()

# Registers the GoogleTest cases of a test program with CTest under the label
# "unit" or "services", plus "tsan" for CONCURRENT.
function(_zub_register_tests target)
  cmake_parse_arguments(REG "SERVICES;CONCURRENT" "" "" ${ARGN})
  target_compile_definitions(${target} PRIVATE ZUB_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata")
  set(label unit)
  if(REG_SERVICES)
    set(label services)
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${label}"
    DISCOVERY_TIMEOUT 60)
  if(REG_CONCURRENT)
    add_dependencies(tsan_tests ${target})
    # The discovery script flattens a list of labels, so the second label
    # is added by a script CTest runs after it has defined the tests.
    set(extra ${CMAKE_CURRENT_BINARY_DIR}/${target}_tsan_label.cmake)
    file(WRITE ${extra}
      "if(DEFINED ${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${label};tsan\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${extra})
  endif()
endfunction()
