# tovrel_component(<name> SOURCES ... DEPS ... [LIBS ...])
# One static library per component: target tovrel_<name>, headers under
# src/<name>/include/tovrel/<name>/.
function(tovrel_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  set(target tovrel_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  foreach(d IN LISTS ARG_DEPS)
    target_link_libraries(${target} PUBLIC tovrel_${d})
  endforeach()
  target_link_libraries(${target} PUBLIC tovrel_base tl::expected fmt::fmt Threads::Threads ${ARG_LIBS})
endfunction()

# tovrel_test(<name> SOURCES ... LIBS ...): a GoogleTest executable registered with ctest.
function(tovrel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Shared test support: #include "support/..."
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
