# Dependencies are found the way Debian ships them: pkg-config for libzmq,
# liblz4 and Crypto++, CMake packages or plain headers for the rest.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)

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
