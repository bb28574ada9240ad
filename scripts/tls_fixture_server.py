"""The loopback HTTPS side of the Windows tests under wine, run in the folder
that scripts/tls_fixture.sh made (its certificates are server.pem and
server-key.pem, signed by ca.pem):

- a small threaded server that answers every GET with a sized body "ok" (wine's
  WinHTTP waits on a body that only the connection's end would close); its
  port goes to the file "port";
- a TLS front for the tests' own plain servers: a file fronts/NAME.want holding
  a loopback port is answered with fronts/NAME.port, the port of a new TLS
  listener whose connections are relayed, decrypted, to that port.

Port 0 everywhere: the system picks free ports."""

import http.server
import os
import select
import socket
import ssl
import threading
import time

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain("server.pem", "server-key.pem")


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


def write_whole(path, text):
    """Writes beside `path`, then renames: a reader never sees half of it."""
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def relay(client, backend_port):
    try:
        tls = context.wrap_socket(client, server_side=True)
    except (OSError, ssl.SSLError):
        client.close()
        return
    try:
        upstream = socket.create_connection(("127.0.0.1", backend_port))
    except OSError:
        tls.close()
        return
    try:
        while True:
            # Bytes already decrypted wait inside the TLS socket, unseen by select.
            ready = [tls] if tls.pending() else select.select([tls, upstream], [], [])[0]
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (upstream if s is tls else tls).sendall(data)
    except (OSError, ssl.SSLError):
        pass
    finally:
        tls.close()
        upstream.close()


def front(backend_port):
    listener = socket.create_server(("127.0.0.1", 0))

    def accept_loop():
        while True:
            client, _ = listener.accept()
            threading.Thread(target=relay, args=(client, backend_port), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return listener.getsockname()[1]


def serve_fronts():
    os.makedirs("fronts", exist_ok=True)
    answered = set()
    while True:
        for name in os.listdir("fronts"):
            if name.endswith(".want") and name not in answered:
                answered.add(name)
                with open(os.path.join("fronts", name)) as f:
                    port = front(int(f.read()))
                write_whole(os.path.join("fronts", name[: -len(".want")] + ".port"), str(port))
        time.sleep(0.01)


threading.Thread(target=serve_fronts, daemon=True).start()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
write_whole("port", str(server.server_address[1]) + "\n")
server.serve_forever()
