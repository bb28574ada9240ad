#!/usr/bin/env bash
# Installs, only when missing, the Debian packages that building and testing need
# (the page's npm packages are installed by the build itself, from the lock file);
# clang-19 with its libFuzzer runtime builds the fuzz harnesses (scripts/fuzz.sh);
# unicode-data is the character database the Unicode tables are generated from,
# ICU and libidn2 are what the Linux tests check those tables against; the
# mingw-w64 compilers, libgcrypt for mingw and wine64 make and run the Windows
# build (test.sh).
# Safe to run again: a second run with everything present prints nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  unicode-data libicu-dev libidn2-dev
  libfmt-dev libcpp-httplib-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth
  iso-codes
  chromium fonts-dejavu-core
  clang-19 libclang-rt-19-dev
  g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev wine64
)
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

# The HTTP library's code for the Windows build (Debian ships it for Linux only).
"${sudo_cmd[@]}" bash "$(dirname "$0")/fetch_httplib_source.sh"
