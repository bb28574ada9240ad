# What the Windows build links against, in place of the Linux packages: the
# header-only libraries from Debian's Linux packages (they are the same code on
# both), GoogleTest built from Debian's sources with this toolchain, and
# libgcrypt for mingw (Ed25519). Everything is linked statically, so that
# Velmora.exe needs only the system DLLs.

# Only the two header-only libraries are taken from /usr/include: a folder of
# links to them keeps the rest of the Linux headers out of the Windows build.
set(VELMORA_WIN_THIRD_PARTY "${CMAKE_BINARY_DIR}/third_party/include")
file(MAKE_DIRECTORY "${VELMORA_WIN_THIRD_PARTY}")
foreach(velmora_header IN ITEMS nlohmann fmt)
  if(NOT EXISTS "/usr/include/${velmora_header}")
    message(FATAL_ERROR "/usr/include/${velmora_header} is missing (scripts/setup.sh installs it)")
  endif()
  file(CREATE_LINK "/usr/include/${velmora_header}" "${VELMORA_WIN_THIRD_PARTY}/${velmora_header}"
    SYMBOLIC)
endforeach()
# Debian's httplib.h holds only the declarations (its code is a Linux shared
# library): the whole header comes from Debian's source package of the same
# version (scripts/fetch_httplib_source.sh).
set(VELMORA_HTTPLIB_SOURCE "/usr/local/src/velmora/cpp-httplib" CACHE PATH
  "Debian's cpp-httplib source, unpacked (scripts/setup.sh does)")
if(NOT EXISTS "${VELMORA_HTTPLIB_SOURCE}/httplib.h")
  message(FATAL_ERROR "${VELMORA_HTTPLIB_SOURCE}/httplib.h is missing (scripts/setup.sh unpacks it)")
endif()
file(CREATE_LINK "${VELMORA_HTTPLIB_SOURCE}/httplib.h" "${VELMORA_WIN_THIRD_PARTY}/httplib.h"
  SYMBOLIC)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${VELMORA_WIN_THIRD_PARTY}")
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE "${VELMORA_WIN_THIRD_PARTY}")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
# The local server's HTTP library: Winsock underneath.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE "${VELMORA_WIN_THIRD_PARTY}")
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32 crypt32)

# GoogleTest and GoogleMock from Debian's sources (which name their targets
# GTest::gtest, GTest::gmock and GTest::gtest_main).
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

# Ed25519 verification: Debian's libgcrypt for mingw, linked statically.
find_library(VELMORA_GCRYPT_LIB NAMES libgcrypt.a REQUIRED)
find_library(VELMORA_GPG_ERROR_LIB NAMES libgpg-error.a REQUIRED)
find_path(VELMORA_GCRYPT_INCLUDE gcrypt.h REQUIRED)
add_library(velmora_gcrypt INTERFACE)
target_include_directories(velmora_gcrypt SYSTEM INTERFACE "${VELMORA_GCRYPT_INCLUDE}")
target_link_libraries(velmora_gcrypt INTERFACE "${VELMORA_GCRYPT_LIB}" "${VELMORA_GPG_ERROR_LIB}" ws2_32)

# The system libraries the Windows implementations call. rasapi32 is not among
# them: a Windows without Remote Access has none, so it is loaded by name on
# first use (src/platform/win/ras.cpp).
set(VELMORA_WIN_COMMON_LIBS velmora_gcrypt bcrypt winhttp crypt32 ws2_32)
set(VELMORA_WIN_PLATFORM_LIBS advapi32 shell32 ole32 iphlpapi ws2_32 wininet userenv
  crypt32 ntdll)

# One static program: no libstdc++/libwinpthread DLLs beside it. GCC 12's mingw
# libstdc++ defines some type_info symbols twice when linked statically.
add_link_options(-static -Wl,--allow-multiple-definition)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
# GCC 12's semaphores on a system without futexes wait through its atomic-wait
# pool, which loses wake-ups here: a std::stop_callback destroyed while its
# callback runs in the stopping thread could wait for ever (one stop in a few
# thousand under wine). Its other form stands on the system's semaphores.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
