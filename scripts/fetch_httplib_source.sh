#!/usr/bin/env bash
# The Windows build compiles the HTTP library (cpp-httplib) from its source:
# Debian's libcpp-httplib-dev has only its declarations, its code lives in a
# Linux shared library. This unpacks Debian's source package of the installed
# version, with Debian's patches applied, into DEST (default
# /usr/local/src/velmora/cpp-httplib), once per version. apt's own source
# lists stay as they are: the machine's package sources are read as source
# ("deb-src") entries from a private copy.
# Safe to run again: with the right version present it prints nothing.
set -euo pipefail
dest=${1:-/usr/local/src/velmora/cpp-httplib}
version=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev)
if [ -f "$dest/VERSION" ] && [ "$(cat "$dest/VERSION")" = "$version" ]; then
  exit 0
fi
echo "setup: unpacking the source of cpp-httplib $version for the Windows build"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # apt downloads as its own user
mkdir -p "$work/parts" "$work/lists/partial" "$work/src"
: >"$work/none.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$work/parts/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -e "$f" ] && sed -n 's/^deb /deb-src /p' "$f" >"$work/parts/$(basename "$f").list"
done
apt_options=(-qq -o "Dir::Etc::SourceList=$work/none.list" -o "Dir::Etc::SourceParts=$work/parts"
  -o "Dir::State::Lists=$work/lists")
apt-get "${apt_options[@]}" update >/dev/null
(cd "$work/src" && apt-get "${apt_options[@]}" source --download-only "cpp-httplib=$version" \
  >/dev/null 2>&1)
# apt has checked the files against the signed archive; dpkg-source's own
# warning that it has no key for the uploader's signature is noise here.
if ! dpkg-source -x "$work"/src/cpp-httplib_*.dsc "$work/unpacked" >"$work/unpack.log" 2>&1; then
  cat "$work/unpack.log" >&2
  exit 1
fi
mkdir -p "$dest"
cp "$work/unpacked/httplib.h" "$work/unpacked/LICENSE" "$dest/"
echo "$version" >"$dest/VERSION"
