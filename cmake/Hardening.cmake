# The hardening Debian builds its packages with, for every target: the library parses what the
# network sends. Stack canaries in functions with buffers on the stack; relocations made
# read-only once the program has started (full RELRO: -z relro with -z now); and, where the
# compiler optimises, glibc's checked functions wherever the size of the destination is known.
#
# _FORTIFY_SOURCE needs optimisation (glibc warns without it), and a sanitizer build leaves it
# out: the checked functions would do in glibc what the sanitizer's own interceptors of memcpy,
# strcpy and the like check and report, hiding those calls from it.
add_compile_options(-fstack-protector-strong)
add_link_options(LINKER:-z,relro,-z,now)

# NVQQX_FORTIFY tells the checks (tests/check_hardening.sh, the install check) what to expect.
set(NVQQX_FORTIFY OFF CACHE INTERNAL "")
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND NOT NVQQX_SANITIZE
   AND NOT NVQQX_FUZZ AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(NVQQX_FORTIFY ON CACHE INTERNAL "")
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()
