#!/usr/bin/env bash
# A loopback HTTPS server for the Windows HTTP client's test under wine, which
# has no TLS server of its own to test against: run on the Linux side by CTest
# before and after the Windows unit tests.
#
#   scripts/tls_fixture.sh start DIR   makes a test authority, a second one and
#                                      a certificate for 127.0.0.1 signed by the
#                                      first, starts the server and writes DIR/port
#   scripts/tls_fixture.sh stop DIR    stops it
set -euo pipefail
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

# A small threaded server that answers every GET with a sized body (wine's
# WinHTTP waits on a body that only the connection's end would close). Port 0:
# the system picks a free one, which the server writes down.
setsid python3 -c '
import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # connections are kept, as a real server keeps them
    def do_GET(self):
        body = b"ok"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain("server.pem", "server-key.pem")
server.socket = context.wrap_socket(server.socket, server_side=True)
with open("port.tmp", "w") as f:
    f.write(str(server.server_address[1]) + "\n")
server.serve_forever()
' </dev/null >server.log 2>&1 &
echo $! >pid
for _ in $(seq 100); do
  if [ -s port.tmp ]; then
    mv port.tmp port
    exit 0
  fi
  sleep 0.1
done
echo "tls_fixture: the server did not start:" >&2
cat server.log >&2
stop
exit 1
