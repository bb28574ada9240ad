# The tests that hold the generated PowerShell to a real PowerShell: PowerShell
# 7, which scripts/setup.sh installs as a .NET tool into .tools/pwsh where the
# .NET SDK is. The tests find it through testing/linux/pwsh.cpp and skip themselves
# by name when it is missing; the checker, the runner and the stand-in module
# they hand to it live in src/testing/pwsh/.
set(VELMORA_PWSH "${CMAKE_SOURCE_DIR}/.tools/pwsh/pwsh" CACHE FILEPATH
  "PowerShell 7 for the tests of the generated scripts")
set_property(SOURCE "${CMAKE_SOURCE_DIR}/src/testing/linux/pwsh.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
  "VELMORA_PWSH=\"${VELMORA_PWSH}\"" "VELMORA_PWSH_SUPPORT=\"${CMAKE_SOURCE_DIR}/src/testing/pwsh\"")
