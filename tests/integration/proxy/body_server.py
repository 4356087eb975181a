"""An HTTP server on 127.0.0.1 that answers GET with fixed bodies, for the proxy's tests and
benchmark: its own thread, stopped and joined by stop()."""
import http.server
import threading


class BodyServer:
    """`bodies` maps a path to (bytes, content type); other paths get 404."""

    def __init__(self, bodies):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body, content_type = bodies.get(self.path, (b"not found", "text/plain"))
                self.send_response(200 if self.path in bodies else 404)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.http.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.http.server_address[1]}"

    def stop(self):
        self.http.shutdown()
        self.http.server_close()
        self.thread.join()
