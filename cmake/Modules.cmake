# The test builds make each module a shared library, so that every test binary links one copy of
# it instead of holding its own (a sanitized binary with all the modules in it runs to hundreds of
# megabytes). The program that ships is linked whole.
option(MAVOL_SHARED_MODULES "Build the modules as shared libraries" OFF)
if(MAVOL_SHARED_MODULES)
  set(MAVOL_MODULE_TYPE SHARED)
else()
  set(MAVOL_MODULE_TYPE STATIC)
endif()

# mavol_module(<name> [DEPS <targets>...]): the library mavol_<name> from every .cpp in the
# calling folder. Headers are included as "<name>/<file>.hpp" from src/.
function(mavol_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(mavol_${name} ${MAVOL_MODULE_TYPE} ${srcs})
    target_include_directories(mavol_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(mavol_${name} PUBLIC ${M_DEPS})
  else()
    add_library(mavol_${name} INTERFACE)
    target_include_directories(mavol_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(mavol_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# The test runs' value of MAVOL_TEST_ENDPOINTS: every service on a loopback port nothing listens on.
set(MAVOL_NO_OUTSIDE_ENDPOINTS "*=https://127.0.0.1:9")

# mavol_test(<target> LABEL <unit|integration|e2e> [tsan] [SOURCES <files>...] [DEPS <targets>...])
# A GoogleTest binary; without SOURCES it takes every .cpp in the calling folder. Each test case is
# registered with CTest under the label, and runs from the build folder of the suite.
function(mavol_test target)
  cmake_parse_arguments(T "" "TIMEOUT" "LABEL;SOURCES;DEPS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    MAVOL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MAVOL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if("tsan" IN_LIST T_LABEL)
    set_property(GLOBAL APPEND PROPERTY MAVOL_TSAN_TESTS ${target})
  endif()
  # gtest_discover_tests flattens a list of labels, so several are joined into one ("unit+tsan");
  # ctest's -L takes a regular expression, so -L unit and -L tsan both still select it.
  string(JOIN "+" labels ${T_LABEL})
  # Every outside service a test did not point at a stand-in of its own goes to a closed loopback
  # port, so no test reaches beyond the machine by accident.
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "MAVOL_TEST_ENDPOINTS=${MAVOL_NO_OUTSIDE_ENDPOINTS}")
endfunction()
