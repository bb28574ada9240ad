#!/usr/bin/env bash
# The loopback HTTPS side of the Windows unit tests under wine, which have no
# TLS server of their own: run on the Linux side by CTest before and after
# them. A small HTTPS server, and a TLS front for the tests' own plain servers
# (scripts/tls_fixture_server.py says how they ask for one).
#
#   scripts/tls_fixture.sh start DIR   makes a test authority, a second one and
#                                      a certificate for 127.0.0.1 and localhost
#                                      signed by the first, starts the server and
#                                      writes DIR/port
#   scripts/tls_fixture.sh stop DIR    stops it
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
action=${1:-}
dir=${2:-}
if [ -z "$dir" ] || { [ "$action" != start ] && [ "$action" != stop ]; }; then
  echo "usage: scripts/tls_fixture.sh start|stop DIR" >&2
  exit 2
fi

stop() {
  if [ -f "$dir/pid" ]; then
    kill "$(cat "$dir/pid")" 2>/dev/null || true
    rm -f "$dir/pid"
  fi
}

if [ "$action" = stop ]; then
  stop
  exit 0
fi

stop
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
authority() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
    -subj "/CN=Velmora test authority $1" -keyout "$1-key.pem" -out "$1.pem" 2>/dev/null
}
authority ca
authority other-ca
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
  -keyout server-key.pem -out server.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null

# The server (scripts/tls_fixture_server.py) writes down its port once it listens.
setsid python3 "$here/tls_fixture_server.py" </dev/null >server.log 2>&1 &
echo $! >pid
for _ in $(seq 100); do
  if [ -s port ]; then
    exit 0
  fi
  sleep 0.1
done
echo "tls_fixture: the server did not start:" >&2
cat server.log >&2
stop
exit 1
