# Compiler flags of the fuzz configure (./dev fuzz): clang-16 with libFuzzer, ASan and UBSan.
# Included by the root CMakeLists.txt before any component, so the libraries under test carry
# the coverage instrumentation too.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ZORVIK_FUZZ needs clang: configure with CC=clang-16 CXX=clang++-16")
endif()

add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# Optimised: an unoptimised build spends most of each input in un-inlined library calls, and every
# one of their branches is a coverage edge libFuzzer keeps score of. -O1 keeps line-accurate reports.
add_compile_options(-O1)
