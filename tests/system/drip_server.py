"""A loopback file server that drips: serves DIRECTORY on 127.0.0.1:PORT, but each file named
in SLOW... is sent one byte every 0.2 s, a connection that never falls silent and never ends.
Prints "ready" once listening, "drip /NAME" after the first byte of a slow file and
"gone /NAME" when its client went away."""
import functools
import http.server
import sys
import time

port, directory, slow = int(sys.argv[1]), sys.argv[2], set("/" + n for n in sys.argv[3:])


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path not in slow:
            return super().do_GET()
        self.send_response(200)
        self.send_header("Content-Length", "100000000")
        self.end_headers()
        first = True
        try:
            while True:
                self.wfile.write(b"x")
                self.wfile.flush()
                if first:
                    print("drip", self.path, flush=True)
                    first = False
                time.sleep(0.2)
        except OSError:
            print("gone", self.path, flush=True)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(Handler, directory=directory))
print("ready", flush=True)
server.serve_forever()
