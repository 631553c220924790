# qeda_layer(<target> DEPS <targets...>)
# A layer is a static, position-independent library of every .cpp in the
# calling directory (and its subdirectories); its public include directory
# is the directory itself. Layers link only to layers below them.
function(qeda_layer target)
  cmake_parse_arguments(L "" "" "DEPS;INCLUDES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # Headers others may include live in include/ when the layer has one.
  set(inc ${CMAKE_CURRENT_SOURCE_DIR})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    set(inc ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(NOT srcs)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${inc} ${L_INCLUDES})
    target_link_libraries(${target} INTERFACE ${L_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${inc} ${L_INCLUDES}
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${L_DEPS} Threads::Threads)
  qeda_target_defaults(${target})
endfunction()

# qeda_test(<name> DEPS <targets...> [LABEL <label>] [BOTH_SYSTEMS])
# One test binary per directory of tests/: every .cpp in it. BOTH_SYSTEMS:
# the 32-bit build runs it twice, on the 64-bit system (under WOW64, tests
# named wow64.*) and on the 32-bit one (x86.*, with a rack that says so).
function(qeda_test name)
  cmake_parse_arguments(T "BOTH_SYSTEMS" "LABEL" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  qeda_target_defaults(${name})
  # Parameterised tests are named by their generators, not by a print of
  # the parameter's bytes.
  if(T_BOTH_SYSTEMS AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_PREFIX wow64.
                         PROPERTIES LABELS "${T_LABEL}" ENVIRONMENT "QEDA_RACK=")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_PREFIX x86.
                         PROPERTIES LABELS "${T_LABEL}"
                         ENVIRONMENT "QEDA_RACK=${PROJECT_SOURCE_DIR}/tests/system/x86.toml")
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES LABELS "${T_LABEL}")
endfunction()
