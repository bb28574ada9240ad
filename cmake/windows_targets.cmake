# The Windows build's own targets (included by CMakeLists.txt once the
# components are declared): the carried programs, Velmora.exe and the unit-test
# binary that runs under wine.

# ---- carried files ----------------------------------------------------------
# The proxy core, the forwarder and the Npcap installer are Windows programs of
# their makers, which this machine cannot have: the build carries one small
# program in their place that says so and fails, so that a start of the core
# reports a clear error. The data files are the simulation's.
add_executable(velmora_not_carried src/platform/win/programs/not_carried/main.cpp)
set_target_properties(velmora_not_carried PROPERTIES
  OUTPUT_NAME not-carried RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/programs")
set(VELMORA_NOT_CARRIED "${CMAKE_BINARY_DIR}/programs/not-carried.exe")
set(VELMORA_CARRIED_DATA_DIR "${CMAKE_SOURCE_DIR}/src/platform/sim/programs/data")
set_source_files_properties("${CMAKE_SOURCE_DIR}/src/xray/assets_embed.cpp" PROPERTIES
  COMPILE_DEFINITIONS
    "VELMORA_CARRIED_STANDINS;VELMORA_ASSET_XRAY_EXE=\"${VELMORA_NOT_CARRIED}\";VELMORA_ASSET_GO_PCAP2SOCKS_EXE=\"${VELMORA_NOT_CARRIED}\";VELMORA_ASSET_NPCAP_INSTALLER_EXE=\"${VELMORA_NOT_CARRIED}\";VELMORA_ASSET_GEOIP_DAT=\"${VELMORA_CARRIED_DATA_DIR}/geoip.dat\";VELMORA_ASSET_GEOSITE_DAT=\"${VELMORA_CARRIED_DATA_DIR}/geosite.dat\";VELMORA_ASSET_WINTUN_DLL=\"${VELMORA_CARRIED_DATA_DIR}/wintun.dll\""
  OBJECT_DEPENDS "${VELMORA_NOT_CARRIED}")
add_dependencies(velmora_xray velmora_not_carried)

# ---- the WebView2 SDK ---------------------------------------------------------
# Microsoft's NuGet package Microsoft.Web.WebView2, which scripts/setup.sh
# restores into .tools/webview2 (nothing of it is committed): the window's
# headers (build/native/include; its EventToken.h is ours, src/app/win/sdk/)
# and the loader Velmora.exe carries (build/native/x64/WebView2Loader.dll).
# Without it Velmora.exe has no embedded window and shows the page in the
# browser's window; nothing stands in for the SDK.
set(VELMORA_WEBVIEW2_VERSION 1.0.4314.35)
set(VELMORA_WEBVIEW2_SDK
  "${CMAKE_SOURCE_DIR}/.tools/webview2/microsoft.web.webview2/${VELMORA_WEBVIEW2_VERSION}/build/native"
  CACHE PATH "The native part of the WebView2 SDK (scripts/setup.sh restores it from NuGet)")
if(EXISTS "${VELMORA_WEBVIEW2_SDK}/include/WebView2.h" AND
   EXISTS "${VELMORA_WEBVIEW2_SDK}/x64/WebView2Loader.dll")
  set(VELMORA_WEBVIEW2 ON)
else()
  set(VELMORA_WEBVIEW2 OFF)
  message(WARNING "No WebView2 SDK in ${VELMORA_WEBVIEW2_SDK} (scripts/setup.sh restores "
    "Microsoft.Web.WebView2 ${VELMORA_WEBVIEW2_VERSION} from NuGet where the .NET SDK is): "
    "Velmora.exe is built WITHOUT its embedded WebView2 window and shows the page in the "
    "browser's window only; the embedded window's tests are skipped.")
endif()
set(VELMORA_WEBVIEW2_INCLUDES
  "-isystem" "${CMAKE_SOURCE_DIR}/src/app/win/sdk" "-isystem" "${VELMORA_WEBVIEW2_SDK}/include")

# The fake WebView2 runtime of the tests (src/app/win/fake_webview2/), built
# under the loader's name: what the runtime would do, done through the
# window's own message loop, and recorded.
if(VELMORA_WEBVIEW2 AND VELMORA_TESTS)
  add_library(velmora_win_fake_webview2 SHARED src/app/win/fake_webview2/main.cpp
    src/app/win/fake_webview2/exports.def)
  set_target_properties(velmora_win_fake_webview2 PROPERTIES PREFIX "" OUTPUT_NAME WebView2Loader
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/programs/fake-webview2")
  target_include_directories(velmora_win_fake_webview2 SYSTEM PRIVATE
    "${CMAKE_SOURCE_DIR}/src/app/win/sdk" "${VELMORA_WEBVIEW2_SDK}/include")
  target_link_libraries(velmora_win_fake_webview2 PRIVATE ole32 shlwapi user32 gdi32)
endif()

# ---- the program ------------------------------------------------------------
# The Windows part of the shell (src/app itself is declared in CMakeLists.txt):
# the session's single instance, the tray, the open-file dialog, the window
# with its web view and, in its place where it cannot be had, the page's
# browser window, the run.
velmora_component(app_win DIRS src/app/win src/app/win/sdk
  DEPS velmora_app velmora_api velmora_xray velmora_config velmora_platform velmora_common
  PRIVATE_DEPS shell32 shlwapi ole32 oleaut32 uuid comctl32 user32 gdi32 advapi32)
if(VELMORA_WEBVIEW2)
  # The window is the one source that sees the SDK's header (3 MB: it is kept
  # out of the batches of the others). The loader it carries: the SDK's, or in
  # the test build the tests' fake in its place, as the build carries
  # stand-ins for the core.
  set_source_files_properties("${CMAKE_SOURCE_DIR}/src/app/win/webview_window.cpp" PROPERTIES
    COMPILE_DEFINITIONS VELMORA_WEBVIEW2 COMPILE_OPTIONS "${VELMORA_WEBVIEW2_INCLUDES}")
  if(VELMORA_TESTS)
    set(velmora_carried_file "${CMAKE_BINARY_DIR}/programs/fake-webview2/WebView2Loader.dll")
    add_dependencies(velmora_app_win velmora_win_fake_webview2)
    message(STATUS "Velmora.exe carries the tests' fake WebView2 runtime in the loader's place "
      "(-DVELMORA_TESTS=OFF carries the SDK's loader)")
  else()
    set(velmora_carried_file "${VELMORA_WEBVIEW2_SDK}/x64/WebView2Loader.dll")
  endif()
  set_source_files_properties("${CMAKE_SOURCE_DIR}/src/app/win/webview_loader_embed.cpp" PROPERTIES
    COMPILE_DEFINITIONS "VELMORA_ASSET_WEBVIEW2_LOADER=\"${velmora_carried_file}\""
    OBJECT_DEPENDS "${velmora_carried_file}")
endif()

# Velmora.exe: a Windows GUI program (no console window of its own); its
# resources are the icon and the manifest asking for administrator rights.
enable_language(RC)
add_executable(velmora_exe src/app/main/main.cpp src/app/win/velmora.rc)
set_target_properties(velmora_exe PROPERTIES OUTPUT_NAME Velmora WIN32_EXECUTABLE ON)
target_include_directories(velmora_exe PRIVATE "${CMAKE_SOURCE_DIR}/src/app")
target_link_libraries(velmora_exe PRIVATE velmora_app_win velmora_app)
set_source_files_properties(src/app/win/velmora.rc PROPERTIES OBJECT_DEPENDS
  "${CMAKE_SOURCE_DIR}/src/app/tray_icon.ico;${CMAKE_SOURCE_DIR}/src/app/win/velmora.manifest")

# ---- the unit tests under wine ----------------------------------------------
if(NOT VELMORA_TESTS)
  return()
endif()
enable_testing()
# The Windows implementations' own tests, and the portable components' tests
# that need no simulation (their cases that do are in *_sim_test.cpp beside
# them, Linux only).
file(GLOB velmora_win_tests CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/src/platform/win/*_test.cpp"
  "${CMAKE_SOURCE_DIR}/src/common/win/*_test.cpp"
  "${CMAKE_SOURCE_DIR}/src/app/win/*_test.cpp")
set(VELMORA_WIN_PORTABLE_TESTS
  src/common/base64_test.cpp
  src/common/clock_test.cpp
  src/common/code_page_test.cpp
  src/common/crypto_test.cpp
  src/common/ip_test.cpp
  src/common/parallel_test.cpp
  src/common/text_test.cpp
  src/common/idna_test.cpp
  src/common/url_test.cpp
  src/platform/test_root_test.cpp
  src/platform/process_test.cpp
  src/config/active_test.cpp
  src/config/app_settings_test.cpp
  src/config/corp_test.cpp
  src/config/corp_validation_test.cpp
  src/config/countries_test.cpp
  src/config/failover_test.cpp
  src/config/monitor_settings_test.cpp
  src/config/routes_test.cpp
  src/config/secrets_test.cpp
  src/config/server_test.cpp
  src/config/store_test.cpp
  src/config/subscription_test.cpp
  src/routes/routing_test.cpp
  src/xray/share_link_test.cpp
  src/xray/config_builder_test.cpp
  src/xray/import_test.cpp
  src/updater/update_url_test.cpp
  src/updater/rfc3339_test.cpp
  src/updater/signature_test.cpp
  src/updater/version_test.cpp
  src/updater/check_test.cpp
  src/api/handler_test.cpp
  src/app/local_server_test.cpp)
add_executable(velmora_win_tests ${velmora_win_tests} ${VELMORA_WIN_PORTABLE_TESTS})
# Eight test files at a time, as the Linux test binary. The embedded window's
# test is compiled on its own: its Winsock and IP Helper headers stay out of
# the batches, and the batches stay as they were (files_test.cpp needs
# platform/files.h before <windows.h>, so a batch may not start with another
# file that brings <windows.h> in before it).
set_target_properties(velmora_win_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
set_source_files_properties("${CMAKE_SOURCE_DIR}/src/app/win/webview_window_test.cpp"
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
list(TRANSFORM VELMORA_LIBS PREPEND velmora_ OUTPUT_VARIABLE velmora_win_libs)
target_link_libraries(velmora_win_tests PRIVATE ${velmora_win_libs} velmora_testing
  GTest::gtest GTest::gmock GTest::gtest_main)
# The child program the process tests start (its steps: its main.cpp), found
# beside the test binary so that the two can be copied together.
add_executable(velmora_win_test_child src/platform/win/programs/test_child/main.cpp)
set_target_properties(velmora_win_test_child PROPERTIES
  OUTPUT_NAME test-child RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/programs")
target_link_libraries(velmora_win_test_child PRIVATE shell32)
# The browser's stand-in in the tests of the page's window.
add_executable(velmora_win_browser_stand_in src/platform/win/programs/browser_stand_in/main.cpp)
set_target_properties(velmora_win_browser_stand_in PROPERTIES
  OUTPUT_NAME browser-stand-in RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/programs"
  WIN32_EXECUTABLE ON)
target_link_libraries(velmora_win_browser_stand_in PRIVATE shell32 user32)
target_compile_definitions(velmora_win_tests PRIVATE
  VELMORA_WIN_TEST_CHILD="programs/test-child.exe"
  VELMORA_WIN_BROWSER_STAND_IN="programs/browser-stand-in.exe")
add_dependencies(velmora_win_tests velmora_win_test_child velmora_win_browser_stand_in)
# The RAS library the backend's tests load in rasapi32's place (its answers:
# its main.cpp).
add_library(velmora_win_fake_ras SHARED src/platform/win/programs/fake_rasapi32/main.cpp)
set_target_properties(velmora_win_fake_ras PROPERTIES PREFIX "" OUTPUT_NAME fake-rasapi32
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/programs")
target_compile_definitions(velmora_win_tests PRIVATE
  VELMORA_WIN_TEST_FAKE_RAS="programs/fake-rasapi32.dll")
add_dependencies(velmora_win_tests velmora_win_fake_ras)
# The fake WebView2 runtime of the window's tests, and the SDK's own loader
# (which finds no runtime under wine), each in a folder of its own under the
# loader's name.
if(VELMORA_WEBVIEW2)
  configure_file("${VELMORA_WEBVIEW2_SDK}/x64/WebView2Loader.dll"
    "${CMAKE_BINARY_DIR}/programs/sdk-webview2/WebView2Loader.dll" COPYONLY)
  target_compile_definitions(velmora_win_tests PRIVATE
    VELMORA_WIN_FAKE_WEBVIEW2="programs/fake-webview2/WebView2Loader.dll"
    VELMORA_WIN_SDK_WEBVIEW2="programs/sdk-webview2/WebView2Loader.dll")
  add_dependencies(velmora_win_tests velmora_win_fake_webview2)
endif()
# One registration for the whole binary: discovering every case would start
# wine once per case.
# Under an X display of its own, so that wine can make windows (the tray, the
# dialog, the program's window). The prefix's session is made anew under that
# display first: a session started without one (scripts/wine_start.sh, before
# the tests) has wine's desktop without a display, and windows then either
# cannot be made (the window tests skip) or land on a desktop of 1024 by 768.
add_test(NAME win_unit
  COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/wine_display.sh" bash -c
          "s=$(command -v wineserver || echo /usr/lib/wine/wineserver); { \"$s\" -k; \"$s\" -w; } >/dev/null 2>&1; bash \"$0\" && exec \"$1\" \"$2\" --gtest_brief=1"
          "${CMAKE_SOURCE_DIR}/scripts/wine_start.sh" "${CMAKE_CROSSCOMPILING_EMULATOR}"
          "$<TARGET_FILE:velmora_win_tests>")
# The HTTPS test's server runs on the Linux side (scripts/tls_fixture.sh).
set(VELMORA_TLS_FIXTURE_DIR "${CMAKE_BINARY_DIR}/tls-fixture")
add_test(NAME tls_server_start
  COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/tls_fixture.sh" start "${VELMORA_TLS_FIXTURE_DIR}")
add_test(NAME tls_server_stop
  COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/tls_fixture.sh" stop "${VELMORA_TLS_FIXTURE_DIR}")
set_tests_properties(tls_server_start PROPERTIES FIXTURES_SETUP tls_server)
set_tests_properties(tls_server_stop PROPERTIES FIXTURES_CLEANUP tls_server)
set_tests_properties(win_unit PROPERTIES TIMEOUT 900 FIXTURES_REQUIRED tls_server
  ENVIRONMENT "VELMORA_TEST_TLS_DIR=Z:${VELMORA_TLS_FIXTURE_DIR}")
# The program's own tests under wine start the Velmora.exe beside the binary.
add_dependencies(velmora_win_tests velmora_exe)
# On the Linux side, no emulator: Velmora.exe imports only system DLLs.
add_test(NAME velmora_exe_system_dlls
  COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/check_system_dlls.sh"
          "${VELMORA_MINGW_PREFIX}-objdump" "$<TARGET_FILE:velmora_exe>")
# ... and is a GUI program: started from the desktop, no console window opens.
add_test(NAME velmora_exe_gui_subsystem
  COMMAND bash -c "\"$0\" -p \"$1\" | grep -E '^Subsystem[[:space:]]+0+2[[:space:]]+\\(Windows GUI\\)'"
          "${VELMORA_MINGW_PREFIX}-objdump" "$<TARGET_FILE:velmora_exe>")
