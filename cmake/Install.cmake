# cmake --install: the shared library (with its SONAME), the exported headers,
# a pkg-config file and a CMake package, so that an application writes
# find_package(nvqqx_x64) and links nvqqx::nvqqx_x64, and the test server program.
include(CMakePackageConfigHelpers)

set(NVQQX_INCLUDE_INSTALL_DIR ${CMAKE_INSTALL_INCLUDEDIR}/nvqqx)

install(TARGETS nvqqx_x64 EXPORT nvqqx_x64Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${NVQQX_INCLUDE_INSTALL_DIR})

# Exported headers: the message library, its conversion helpers and the
# consumer's public headers (include/private stays inside the build).
install(DIRECTORY deps/qmr-md-message-mt/include/ deps/qmr-zun/include/
  DESTINATION ${NVQQX_INCLUDE_INSTALL_DIR} FILES_MATCHING PATTERN "*.h"
  PATTERN "ForkHooks.h" EXCLUDE PATTERN "HeapRelease.h" EXCLUDE)
install(DIRECTORY include/ DESTINATION ${NVQQX_INCLUDE_INSTALL_DIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "private" EXCLUDE)

install(EXPORT nvqqx_x64Targets NAMESPACE nvqqx::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nvqqx_x64)
configure_package_config_file(cmake/nvqqx_x64Config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/nvqqx_x64Config.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nvqqx_x64)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/nvqqx_x64ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/nvqqx_x64Config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/nvqqx_x64ConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nvqqx_x64)

# The pkg-config file finds the prefix from its own place (${pcfiledir}), so that a package
# installed with --prefix, or moved, needs no configure of its own. Absolute directories stay
# as they are.
set(_pc_install_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${_pc_install_dir}")
  set(NVQQX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _pc_to_prefix "/${_pc_install_dir}" "/")
  string(REGEX REPLACE "/$" "" _pc_to_prefix "${_pc_to_prefix}")
  set(NVQQX_PC_PREFIX "\${pcfiledir}/${_pc_to_prefix}")
endif()
foreach(_kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_kind}}")
    set(NVQQX_PC_${_kind} "${CMAKE_INSTALL_${_kind}}")
  else()
    set(NVQQX_PC_${_kind} "\${prefix}/${CMAKE_INSTALL_${_kind}}")
  endif()
endforeach()
string(APPEND NVQQX_PC_INCLUDEDIR "/nvqqx")
configure_file(cmake/nvqqx_x64.pc.in ${CMAKE_CURRENT_BINARY_DIR}/nvqqx_x64.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nvqqx_x64.pc DESTINATION ${_pc_install_dir})

# The test server program, so that an application's own tests can run a session against it
# (built whenever tests, examples or benchmarks are).
if(TARGET nvqqx_testserver)
  install(TARGETS nvqqx_testserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
