#!/usr/bin/python3
"""Documented routes against the served ones: every documented route answers (no 404 or
405), every path and method the server answers is documented, and a REST 405 lists in
"Allow" exactly the documented methods of its path.

Usage: rest_routes.py PORT KEY "METHOD /path" ...; "{nr}" stands for a memory number."""
import http.client
import json
import sys

METHODS = ["GET", "PUT", "POST", "PATCH", "DELETE"]


def call(port, key, method, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request(method, "/api/v1" + path, headers={"X-API-Key": key})
    r = conn.getresponse()
    body = r.read()
    allow = r.getheader("Allow")
    conn.close()
    code = None
    try:
        code = json.loads(body).get("code")
    except (ValueError, AttributeError):
        pass
    return r.status, code, allow


def main():
    port, key, routes = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    documented = set(routes)
    failures = []
    call(port, key, "PUT", "/memories/5")  # so the memory routes find a stored place
    # Erasing goes last so every other memory route still finds the place.
    for route in sorted(documented, key=lambda r: r.startswith("DELETE /memories")):
        method, path = route.split(" ", 1)
        status, code, _ = call(port, key, method, path.replace("{nr}", "5"))
        if status == 405 or (status == 404 and code in (None, "not_found")):
            failures.append(f"documented {route} answers {status} {code}")
    paths = {r.split(" ", 1)[1] for r in documented}
    for path in sorted(paths):
        for method in METHODS:
            if f"{method} {path}" in documented:
                continue
            status, code, allow = call(port, key, method, path.replace("{nr}", "5"))
            if not (status == 405 or (status == 404 and code == "not_found")):
                failures.append(f"{method} {path} answers {status} {code} but is not documented")
            # The transport's own plain 405 (the WebSocket path) is not the API's.
            if status == 405 and code == "method":
                served = {m.strip() for m in (allow or "").split(",") if m.strip()}
                expected = {m for m in METHODS if f"{m} {path}" in documented}
                if served != expected:
                    failures.append(f"{method} {path}: Allow {allow!r}, documented {sorted(expected)}")
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print(f"{len(documented)} documented routes ok")


if __name__ == "__main__":
    main()
