# Dependencies are found the way Debian ships them: pkg-config for libzmq,
# liblz4 and Crypto++, CMake packages or plain headers for the rest.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)

# FindPkgConfig moves an "-isystem DIR" of a package's flags (libzmq's Debian package has
# "-isystem /usr/include/mit-krb5") into the include directories, but only in the run that asks
# pkg-config; later runs read its cache, which still holds the flag among the compile options.
# So every second configure changed the flags and rebuilt what uses the package. The imported
# targets get the same split on every run.
function(nvqqx_stable_pkg_target prefix)
  set(dirs ${${prefix}_INCLUDE_DIRS})
  set(options)
  set(next_is_dir FALSE)
  foreach(flag IN LISTS ${prefix}_CFLAGS_OTHER)
    if(next_is_dir)
      list(APPEND dirs "${flag}")
      set(next_is_dir FALSE)
    elseif(flag STREQUAL "-isystem")
      set(next_is_dir TRUE)
    elseif(flag MATCHES "^-isystem(.+)$")
      list(APPEND dirs "${CMAKE_MATCH_1}")
    else()
      list(APPEND options "${flag}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set_target_properties(PkgConfig::${prefix} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${dirs}"
    INTERFACE_COMPILE_OPTIONS "${options}")
endfunction()
foreach(_package ZMQ LZ4 CRYPTOPP)
  nvqqx_stable_pkg_target(${_package})
endforeach()

find_package(OpenSSL REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system program_options date_time)

# cppzmq and RapidJSON are header-only.
find_path(CPPZMQ_INCLUDE_DIR zmq.hpp REQUIRED)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)

# TinyXML 2.6 has neither a CMake package nor a pkg-config file.
find_path(TINYXML_INCLUDE_DIR tinyxml.h REQUIRED)
find_library(TINYXML_LIBRARY tinyxml REQUIRED)
if(NOT TARGET nvqqx::tinyxml)
  add_library(nvqqx::tinyxml UNKNOWN IMPORTED)
  set_target_properties(nvqqx::tinyxml PROPERTIES
    IMPORTED_LOCATION "${TINYXML_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${TINYXML_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS TIXML_USE_STL)
endif()
