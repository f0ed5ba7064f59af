# nvqqx_add_component(<target> [LINK <libs>...])
# A support library: every src/*.cpp (and src/platform/*.cpp) of the calling
# directory becomes part of a static, PIC, hidden-visibility library whose
# include/ directory is public. Every tests/test_*.cpp becomes a test program
# of its own, linked with the library and GoogleTest.
function(nvqqx_add_component target)
  cmake_parse_arguments(ARG "" "" "LINK;TEST_LINK" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT _srcs)
    # A library whose sources are still to come links as an empty archive.
    set(_srcs ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(WRITE ${_srcs} "// no sources yet\n")
  endif()
  add_library(${target} STATIC ${_srcs})
  target_include_directories(${target}
    PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_LINK})
  nvqqx_warnings(${target})
  if(NVQQX_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.cpp)
    foreach(_t ${_tests})
      get_filename_component(_name ${_t} NAME_WE)
      set(_exe ${target}_${_name})
      add_executable(${_exe} ${_t})
      target_include_directories(${_exe} PRIVATE
        ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${_exe} PRIVATE ${target} ${ARG_TEST_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${_exe} PRIVATE
        TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      nvqqx_warnings(${_exe})
      gtest_discover_tests(${_exe}
        TEST_PREFIX "${target}."
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES ENVIRONMENT "TZ=UTC"
        DISCOVERY_TIMEOUT 60)
    endforeach()
  endif()
endfunction()
