"""A mock of the hosted platform and its identity service on 127.0.0.1, for the command-tool tests.

Every request is recorded (method, path, query, Authorization header, body). Routes are plain
callables that tests may replace; the defaults keep one rotating pair of tokens. A route answers
(status, payload) or (status, payload, headers); the payload is JSON, text, bytes or a `Stream`.
"""

import json
import threading
import time
import urllib.parse
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


@dataclass
class Request:
    method: str
    path: str
    query: str
    auth: str | None
    body: str
    content_type: str | None
    user_agent: str | None = None
    headers: list | None = None  # every header line as received: (name, value)

    @property
    def form(self):
        return urllib.parse.parse_qsl(self.body, keep_blank_values=True)


class Stream:
    """A body sent as it is produced, without a length; `hung_up` tells whether the client left first."""

    def __init__(self, chunks):
        self.chunks = chunks
        self.hung_up = False


USER = {"id": "user_1", "email": "ada@example.com", "first_name": "Ada", "last_name": "Lovelace"}


class MockPlatform:
    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        self.generation = 0
        self.access = "at-0"
        self.refresh = "rt-0"
        self.organization = "org_a"
        self.refresh_delay = 0.0
        self.device_answers = []  # answers of the device-code token requests, in order; then success
        self.evaluation_statuses = []  # bodies served by GET /v1/evaluations/{id}, the last one repeated
        self.info_extra = {"urls": {"dashboard": "https://dash.example/"}}
        self.routes = {
            ("GET", "/v1/info"): self.info,
            ("POST", "/oauth/device"): self.device,
            ("POST", "/oauth/token"): self.token,
            ("GET", "/v1/me"): self.me,
            ("GET", "/v1/me/organizations"): self.organizations,
            ("GET", "/v1/registry/info"): lambda r: (200, {"host": "HTTPS://Registry.Example:5000/v2/", "namespaces": ["team-a"]}),
            ("GET", "/v1/evaluations"): lambda r: (200, {"items": [], "nextCursor": None}),
            ("POST", "/v1/evaluations"): lambda r: (201, {"id": "eval_1", "warnings": ["slow", 3, "big"]}),
            ("POST", "/v1/evaluation-previews"): lambda r: (
                200, {"workloads": [1, 2, 3], "estimates": {"b": 2, "a": 1}, "warnings": ["w"]}),
        }
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self.port = self.server.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)

    # ---------------------------------------------------------------- default routes

    def info(self, r):
        body = {
            "auth": {
                "cli": {"clientId": "client-1"},
                "deviceAuthorizationEndpoint": self.base + "/oauth/device",
                "tokenEndpoint": self.base + "/oauth/token",
            }
        }
        body.update(self.info_extra)
        return 200, body

    def device(self, r):
        return 200, {
            "device_code": "dev-1",
            "user_code": "ABCD-EFGH",
            "verification_uri": self.base + "/activate",
            "verification_uri_complete": self.base + "/activate?code=ABCD-EFGH",
            "expires_in": 120,
            "interval": 0,
        }

    def issue(self, organization=None):
        with self.lock:
            self.generation += 1
            self.access = f"at-{self.generation}"
            self.refresh = f"rt-{self.generation}"
            if organization is not None:
                self.organization = organization
            return {
                "access_token": self.access,
                "refresh_token": self.refresh,
                "organization_id": self.organization,
                "user": USER,
            }

    def token(self, r):
        form = dict(r.form)
        if form.get("grant_type") == "refresh_token":
            time.sleep(self.refresh_delay)
            if form.get("refresh_token") != self.refresh:
                return 400, {"error": "invalid_grant", "error_description": "refresh token reused"}
            wanted = form.get("organization_id")
            kept = wanted if wanted in ("org_a", "org_b") else None
            return 200, self.issue(kept)
        if self.device_answers:
            return self.device_answers.pop(0)
        return 200, self.issue()

    def authorized(self, r):
        return r.auth == f"Bearer {self.access}"

    def me(self, r):
        if not self.authorized(r):
            return 401, {"error": {"message": "token expired"}}
        names = {"org_a": "Acme", "org_b": "Beta"}
        return 200, {"subject": {"id": "user_1"},
                     "organization": {"id": self.organization, "name": names[self.organization], "providerId": "p"}}

    def organizations(self, r):
        if not self.authorized(r):
            return 401, {"error": {"message": "token expired"}}
        return 200, {"organizations": [
            {"name": "Acme", "providerId": "org_a", "active": self.organization == "org_a"},
            {"name": "Beta", "providerId": "org_b", "registryNamespace": "team-b",
             "active": self.organization == "org_b"},
        ]}

    # ---------------------------------------------------------------- plumbing

    def paths(self):
        return [f"{r.method} {r.path}" for r in self.requests]

    def _route(self, req):
        if req.path.startswith("/v1/evaluations/") and req.method == "GET" and (req.method, req.path) not in self.routes:
            if not self.evaluation_statuses:
                return 404, {"error": {"message": "no such evaluation"}}
            body = self.evaluation_statuses.pop(0) if len(self.evaluation_statuses) > 1 else self.evaluation_statuses[0]
            return 200, body
        if req.path.endswith("/cancellations") and req.method == "POST" and (req.method, req.path) not in self.routes:
            return 202, {"status": "cancelling"}
        handler = self.routes.get((req.method, req.path))
        if handler is None:
            return 404, {"error": {"message": f"no route {req.method} {req.path}"}}
        return handler(req)

    def _handler(self):
        mock = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
                path, _, query = self.path.partition("?")
                req = Request(self.command, path, query, self.headers.get("Authorization"), body,
                              self.headers.get("Content-Type"), self.headers.get("User-Agent"),
                              list(self.headers.items()))
                mock.requests.append(req)
                answer = mock._route(req)
                status, payload = answer[0], answer[1]
                headers = answer[2] if len(answer) > 2 else {}
                if isinstance(payload, Stream):
                    self._stream(status, payload)
                    return
                data = payload if isinstance(payload, (bytes, str)) else json.dumps(payload)
                data = data.encode() if isinstance(data, str) else data
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _stream(self, status, stream):
                # No length: the body ends when the connection closes, or when the client hangs up.
                self.close_connection = True
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Connection", "close")
                self.end_headers()
                try:
                    for chunk in stream.chunks:
                        self.wfile.write(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    stream.hung_up = True

            do_GET = _serve
            do_POST = _serve

        return Handler
