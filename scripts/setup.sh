#!/usr/bin/env bash
# Installs, only when missing, the Debian packages that building and testing need
# (the page's npm packages are installed by the build itself, from the lock file).
#
#   scripts/setup.sh          what building and every test need (test.sh, .ci/run)
#   scripts/setup.sh --run    only what building and running the program need (run.sh)
#
# Running needs the compiler and CMake, the libraries the program links, the
# window's toolkit, unicode-data (the character database the Unicode tables are
# generated from) and Node.js for the page. The tests add GoogleTest and Google
# Benchmark; ICU and libidn2, which the Linux tests check those tables against;
# Xvfb for the window's test, chromium with a font that has Cyrillic for the
# page's tests, iso-codes for the country table's test; clang-19 with its
# libFuzzer runtime for the fuzz harnesses (scripts/fuzz.sh); the mingw-w64
# compilers, libgcrypt for mingw and wine64 to make and run the Windows build,
# the source of the HTTP library and the WebView2 SDK (from NuGet, where the
# .NET SDK is) for it; mold, the linker of the test builds.
# Safe to run again: a second run with everything present prints nothing.
set -euo pipefail

mode=test
case "${1:-}" in
  "") ;;
  --run) mode=run ;;
  *) echo "usage: scripts/setup.sh [--run]" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  unicode-data libfmt-dev libcpp-httplib-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
)
if [ "$mode" = test ]; then
  packages+=(
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libicu-dev libidn2-dev
    xvfb xauth iso-codes
    chromium fonts-dejavu-core
    clang-19 libclang-rt-19-dev
    g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev wine64
    mold
  )
fi
# The page's toolchain: Node.js with npm. A machine that already has a node
# (one newer than Debian's, say) keeps it.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "$mode" = run ]; then
  exit 0
fi

# What only the tests need beyond the packages.

# PowerShell 7 for the tests of the generated scripts, as a .NET tool in the
# project's own .tools/pwsh (not the user's profile), where the .NET SDK is.
# Without the SDK the tests that need it are skipped by name.
install_powershell() {
  local dir version=7.6.9
  dir="$(cd "$(dirname "$0")/.." && pwd)/.tools/pwsh"
  [ -x "$dir/pwsh" ] && return 0
  command -v dotnet >/dev/null 2>&1 || return 0
  echo "setup: installing PowerShell $version into .tools/pwsh"
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
    dotnet tool install PowerShell --version "$version" --tool-path "$dir" >/dev/null
}
install_powershell

# The WebView2 SDK (Microsoft's NuGet package Microsoft.Web.WebView2, under its
# BSD-style licence, LICENSE.txt in the package) for the Windows build: its
# headers, and the loader DLL that Velmora.exe carries. Fetched by a restore
# of a throwaway project file into the project's own .tools/webview2, where the
# .NET SDK is; nothing of it is committed. Without it the Windows build has no
# embedded window (CMake says so) and shows the page in the browser's window.
install_webview2() {
  local dir version=1.0.4314.35 project
  dir="$(cd "$(dirname "$0")/.." && pwd)/.tools/webview2"
  [ -f "$dir/microsoft.web.webview2/$version/build/native/include/WebView2.h" ] && return 0
  command -v dotnet >/dev/null 2>&1 || return 0
  echo "setup: fetching the WebView2 SDK $version into .tools/webview2"
  project=$(mktemp -d)
  cat >"$project/fetch.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>netstandard2.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="$version" /></ItemGroup>
</Project>
PROJECT
  local status=0
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
    dotnet restore "$project/fetch.csproj" --packages "$dir" >/dev/null || status=$?
  rm -rf "$project"
  return "$status"
}
install_webview2

# The HTTP library's code for the Windows build (Debian ships it for Linux only).
"${sudo_cmd[@]}" bash "$(dirname "$0")/fetch_httplib_source.sh"
