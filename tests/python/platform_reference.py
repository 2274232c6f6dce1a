"""An independent reference of the command tool's conversation with the hosted platform and its
identity service, in plain Python: every request each command sends (method, path, query,
authorisation, content type, user agent, body), how each answer is read (the records with their
required and optional fields, status codes and error bodies), the texts and exit status the user
then sees, and what the configuration and credential files hold afterwards.

Written from the rules alone, without the extension. `simulate` runs one command line against a
`Scripted` platform (the same scripted answers that the mock platform serves to the real tool) and
returns the `Outcome` the tool must reach, so that the tests can compare the two over tables of
command lines and answers.

Texts that come from the platform are shown with terminal controls replaced (`shown`) and JSON
printed with them escaped (`pretty`); an evaluation id is sent as one encoded path segment. These
are the tool's own safeguards against a hostile platform or careless input, kept here as rules.
"""

from __future__ import annotations

import json
import math
import urllib.parse
from dataclasses import dataclass, field

VERSION = "0.1.0-rc.10"
NO_ANSWER = object()  # a scripted answer: the connection is dropped without a response
OWN = object()  # a scripted answer: what the platform would answer by itself


class Undecodable(str):
    """A body that is not UTF-8, with its bad bytes replaced: JSON readers refuse it."""


# ---------------------------------------------------------------- texts


UNSAFE = frozenset(chr(c) for c in [*range(0x20), *range(0x7F, 0xA0), *range(0x202A, 0x202F),
                                    *range(0x2066, 0x206A)])


def shown(text: str) -> str:
    """A platform's text as the terminal gets it: controls and reordering marks replaced."""
    return "".join("\ufffd" if c in UNSAFE else c for c in text)


def quoted(name: str) -> str:
    """A name the user gave, in double quotes with quote marks, backslashes and controls escaped."""
    out = []
    for c in name:
        if c in '"\\':
            out.append("\\" + c)
        elif c == "\n":
            out.append("\\n")
        elif c == "\r":
            out.append("\\r")
        elif c == "\t":
            out.append("\\t")
        elif c == "\0":
            out.append("\\0")
        elif c in UNSAFE:
            out.append(f"\\u{{{ord(c):x}}}")
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def _json_escape_unsafe(text: str) -> str:
    return "".join(f"\\u{ord(c):04x}" if c in UNSAFE and ord(c) >= 0x7F else c for c in text)


def pretty(value) -> str:
    """The tool's pretty JSON: two blanks per level, keys in byte order, one line feed."""
    return _json_escape_unsafe(json.dumps(_plain(value), indent=2, sort_keys=True, ensure_ascii=False)) + "\n"


def compact(value) -> str:
    return _json_escape_unsafe(json.dumps(_plain(value), separators=(",", ":"), sort_keys=True, ensure_ascii=False))


def form(pairs) -> str:
    """application/x-www-form-urlencoded as an HTML form writes it."""
    safe = set(b"*-._0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")

    def enc(text):
        return "".join(chr(b) if b in safe else "+" if b == 0x20 else f"%{b:02X}" for b in text.encode())

    return "&".join(f"{enc(k)}={enc(v)}" for k, v in pairs)


def segment(text: str) -> str:
    """An evaluation id as one path segment: every byte but the unreserved ones percent-encoded."""
    return urllib.parse.quote(text, safe="-._~")


REASONS = {200: "OK", 201: "Created", 202: "Accepted", 204: "No Content", 400: "Bad Request",
           401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 409: "Conflict", 410: "Gone",
           418: "I'm a teapot", 422: "Unprocessable Entity", 429: "Too Many Requests",
           500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable"}


def status_text(code: int) -> str:
    return f"{code} {REASONS.get(code, '<unknown status code>')}"


# ---------------------------------------------------------------- errors


class Failed(Exception):
    """A failure as a chain of messages, outermost first. `READER` as the last message stands for
    the JSON reader's (or the transport's) own text; `hint` is a word that text must hold."""

    def __init__(self, *chain, hint=None):
        super().__init__(*chain)
        self.chain = list(chain)
        self.hint = hint

    def over(self, outer: str) -> Failed:
        return Failed(outer, *self.chain, hint=self.hint)


READER = "<reader>"


def matches(err_line: str, failure: Failed) -> bool:
    """Whether the tool's error line (without "Error: " and line feed) is the failure's chain."""
    chain = [shown(m) if m is not READER else m for m in failure.chain]
    if chain[-1] is not READER:
        return err_line == ": ".join(chain)
    head = ": ".join(chain[:-1]) + ": "
    return (err_line.startswith(head) and len(err_line) > len(head)
            and (failure.hint is None or failure.hint in err_line[len(head):]))


# ---------------------------------------------------------------- the JSON reader


class Real(float):
    """A number written with a fraction or an exponent."""


class Pairs(list):
    """An object as its key-value pairs, in order, duplicates kept."""


def parse(text: str):
    if isinstance(text, Undecodable):
        raise ValueError("not UTF-8")
    def constant(name):
        raise ValueError(f"not JSON: {name}")

    def real(s):
        v = float(s)
        if math.isinf(v):
            raise ValueError(f"number out of range: {s}")  # beyond a double: the reader refuses it
        return Real(v)

    def whole(s):
        v = int(s)
        if v >= 2**64 or v < -2**63:
            return real(s)  # read as a double, like a fraction
        return v

    return json.loads(text, object_pairs_hook=Pairs, parse_float=real, parse_int=whole, parse_constant=constant)


def _plain(value):
    if isinstance(value, Pairs):
        return {k: _plain(v) for k, v in value}
    if isinstance(value, list):
        return [_plain(v) for v in value]
    if isinstance(value, Real):
        return float(value)
    return value


def body_value(text: str):
    """A successful answer read as any JSON value; a failure is the reader's."""
    try:
        return _plain(parse(text))
    except (ValueError, RecursionError):
        raise Failed(READER) from None


@dataclass
class Field:
    key: str
    kind: object  # "str", "uint", "bool", a Record, or ("list", Record)
    required: bool = True
    default: object = None
    nullable: bool = False


@dataclass
class Record:
    name: str
    fields: list


def _read(value, kind):
    if kind == "str":
        if not isinstance(value, str):
            raise Failed(READER)
        return value
    if kind == "uint":
        if isinstance(value, bool) or not isinstance(value, int) or isinstance(value, Real) or not 0 <= value < 2**64:
            raise Failed(READER)
        return value
    if kind == "bool":
        if not isinstance(value, bool):
            raise Failed(READER)
        return value
    if isinstance(kind, tuple):
        if not isinstance(value, list) or isinstance(value, Pairs):
            raise Failed(READER)
        return [read_record(v, kind[1]) for v in value]
    return read_record(value, kind)


def read_record(value, record: Record) -> dict:
    out = {}
    if isinstance(value, Pairs):
        seen = {}
        for key, v in value:
            f = next((f for f in record.fields if f.key == key), None)
            if f is None:
                continue
            if key in seen:
                raise Failed(READER, hint=f"duplicate field `{key}`")
            seen[key] = v
        for f in record.fields:
            if f.key in seen:
                v = seen[f.key]
                out[f.key] = None if v is None and f.nullable else _read(v, f.kind)
            elif f.required:
                raise Failed(READER, hint=f"missing field `{f.key}`")
            else:
                out[f.key] = f.default
        return out
    if isinstance(value, list):
        if len(value) > len(record.fields):
            raise Failed(READER)
        for i, f in enumerate(record.fields):
            if i < len(value):
                v = value[i]
                out[f.key] = None if v is None and f.nullable else _read(v, f.kind)
            elif f.required:
                n = len(record.fields)
                raise Failed(READER, hint=f"{record.name} with {n} element{'s' if n != 1 else ''}")
            else:
                out[f.key] = f.default
        return out
    raise Failed(READER)


def read_text(text: str, record: Record) -> dict:
    try:
        value = parse(text)
    except (ValueError, RecursionError):
        raise Failed(READER) from None
    return read_record(value, record)


APP_AUTH = Record("struct AppAuth", [Field("clientId", "str")])
FALLBACK = object()  # an endpoint the platform did not name
AUTH_CONFIG = Record("struct AuthConfig", [
    Field("cli", APP_AUTH),
    Field("deviceAuthorizationEndpoint", "str", False, FALLBACK),
    Field("tokenEndpoint", "str", False, FALLBACK)])
PLATFORM_INFO = Record("struct PlatformInfo", [Field("auth", AUTH_CONFIG)])
DEVICE_AUTHORIZATION = Record("struct DeviceAuthorization", [
    Field("device_code", "str"), Field("user_code", "str"), Field("verification_uri", "str"),
    Field("verification_uri_complete", "str", False, None, True), Field("expires_in", "uint"),
    Field("interval", "uint", False, None, True)])
AUTH_USER = Record("struct AuthUser", [
    Field("id", "str"), Field("email", "str", False, ""), Field("first_name", "str", False, ""),
    Field("last_name", "str", False, "")])
TOKEN_RESPONSE = Record("struct TokenResponse", [
    Field("access_token", "str"), Field("refresh_token", "str", False, ""),
    Field("organization_id", "str", False, None, True), Field("user", AUTH_USER, False, None, True)])
TOKEN_DENIAL = Record("struct TokenDenial", [
    Field("error", "str", False, ""), Field("error_description", "str", False, "")])
ME_SUBJECT = Record("struct MeSubject", [Field("id", "str")])
ME_ORGANIZATION = Record("struct MeOrganization", [
    Field("id", "str", False, None, True), Field("name", "str", False, ""), Field("providerId", "str", False, "")])
ME_RESPONSE = Record("struct MeResponse", [
    Field("subject", ME_SUBJECT), Field("organization", ME_ORGANIZATION, False, None, True)])
ME_MEMBERSHIP = Record("struct MeMembership", [
    Field("name", "str", False, ""), Field("providerId", "str"), Field("registryNamespace", "str", False, ""),
    Field("active", "bool")])
ME_ORGANIZATIONS = Record("struct MeOrganizationsResponse", [Field("organizations", ("list", ME_MEMBERSHIP))])
ERROR_BODY = Record("struct Body", [Field("error", Record("struct Error", [Field("message", "str")]))])


def error_message(text: str) -> str:
    try:
        message = read_text(text, ERROR_BODY)["error"]["message"]
    except Failed:
        message = ""
    return (message or text)[:300]


def denial_detail(denial: dict) -> str:
    desc = denial["error_description"]
    text = denial["error"] if not desc.strip() else f"{denial['error']}: {desc}"
    return text[:300]


# ---------------------------------------------------------------- addresses


def is_loopback_host(text: str) -> bool:
    import ipaddress

    end = min([i for i in (text.find("/"), text.find("?"), text.find("#")) if i >= 0], default=len(text))
    rest = text[:end].rpartition("@")[2]
    if rest.startswith("["):
        close = rest.find("]")
        host = rest[1:] if close < 0 else rest[1:close]
    else:
        try:
            ipaddress.IPv6Address(rest)
            host = rest
        except ValueError:
            host = rest.rpartition(":")[0] if ":" in rest else rest
    if host.lower() == "localhost" or host.lower().endswith(".localhost"):
        return True
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return False
    return address.version == 4 and address.packed[0] == 127 or address.version == 6 and address == ipaddress.IPv6Address("::1")


def normalize_base_url(text: str) -> str:
    text = text.strip().rstrip("/")
    if not text:
        return ""
    if text.lower().startswith(("http://", "https://")):
        return text
    return ("http://" if is_loopback_host(text) else "https://") + text


def require_trusted_endpoint(url: str, label: str):
    url = url.strip()
    if url.lower().startswith("https://"):
        return
    if url.lower().startswith("http://") and is_loopback_host(url[7:]):
        return
    raise Failed(f"the platform advertised a non-https {label} ({url}); refusing to send credentials to it")


# ---------------------------------------------------------------- the scripted platform


@dataclass
class Sent:
    """One request as the platform received it."""
    method: str
    path: str
    query: str
    auth: str | None
    content_type: str | None
    user_agent: str | None
    body: str

    @property
    def pairs(self):
        return urllib.parse.parse_qsl(self.body, keep_blank_values=True)

    def key(self):
        return (self.method, self.path, self.query, self.auth, self.content_type, self.user_agent, self.body)


USER = {"id": "user_1", "email": "ada@example.com", "first_name": "Ada", "last_name": "Lovelace"}
ORG_NAMES = {"org_a": "Acme", "org_b": "Beta"}


class Scripted:
    """A platform and identity service under `prefix` of one origin. Token requests rotate one pair
    of tokens; `answers` overrides any route with a list of answers (status, payload), served in
    order and the last one repeated. A payload is JSON, a text sent as it is, or `NO_ANSWER`."""

    def __init__(self, origin: str, prefix: str = "", answers=None, tokens=("at-0", "rt-0"), organization="org_a"):
        self.origin, self.prefix = origin, prefix
        self.base = origin + prefix
        self.answers = {k: list(v) for k, v in (answers or {}).items()}
        self.generation = 0
        self.access, self.refresh = tokens
        self.organization = organization
        self.sent: list[Sent] = []

    def info(self):
        return {"auth": {"cli": {"clientId": "client 1/é"},
                         "deviceAuthorizationEndpoint": self.base + "/oauth/device",
                         "tokenEndpoint": self.base + "/oauth/token"},
                "urls": {"dashboard": "https://dash.example"}}

    def issue(self, organization=None):
        self.generation += 1
        self.access, self.refresh = f"at-{self.generation}", f"rt-{self.generation}"
        if organization is not None:
            self.organization = organization
        return {"access_token": self.access, "refresh_token": self.refresh, "organization_id": self.organization,
                "user": USER}

    def route(self, s: Sent):
        """The answer to one request: (status, payload)."""
        path = s.path[len(self.prefix):] if s.path.startswith(self.prefix) else None
        key = (s.method, path)
        for k in (key, (s.method, "*")):
            if k in self.answers:
                queue = self.answers[k]
                answer = queue.pop(0) if len(queue) > 1 else queue[0]
                if answer is not OWN:
                    return answer(self, s) if callable(answer) else answer
                break
        authorized = s.auth == f"Bearer {self.access}"
        if key == ("GET", "/v1/info"):
            return 200, self.info()
        if key == ("POST", "/oauth/device"):
            return 200, {"device_code": "dev 1+", "user_code": "ABCD-EFGH", "verification_uri": self.base + "/activate",
                         "expires_in": 120, "interval": 0}
        if key == ("POST", "/oauth/token"):
            f = dict(s.pairs)
            if f.get("grant_type") == "refresh_token":
                if f.get("refresh_token") != self.refresh:
                    return 400, {"error": "invalid_grant", "error_description": "refresh token reused"}
                wanted = f.get("organization_id")
                return 200, self.issue(wanted if wanted in ORG_NAMES else None)
            return 200, self.issue()
        if not authorized:
            return 401, {"error": {"message": "token expired"}}
        if key == ("GET", "/v1/me"):
            return 200, {"subject": {"id": "user_1"},
                         "organization": {"id": self.organization, "name": ORG_NAMES[self.organization],
                                          "providerId": "p"}}
        if key == ("GET", "/v1/me/organizations"):
            return 200, {"organizations": [
                {"name": "Acme", "providerId": "org_a", "active": self.organization == "org_a"},
                {"name": "Beta", "providerId": "org_b", "registryNamespace": "team-b",
                 "active": self.organization == "org_b"}]}
        if key == ("GET", "/v1/evaluations"):
            return 200, {"items": [], "nextCursor": None}
        if key == ("POST", "/v1/evaluations"):
            return 201, {"id": "eval_1", "warnings": ["slow", 3, "big"]}
        if key == ("POST", "/v1/evaluation-previews"):
            return 200, {"workloads": [1, 2, 3], "estimates": {"b": 2, "a": 1}, "warnings": ["w"]}
        if s.method == "POST" and path is not None and path.endswith("/cancellations"):
            return 202, {"status": "cancelling"}
        return 404, {"error": {"message": f"no route {s.method} {s.path}"}}

    def answer(self, s: Sent):
        """The answer as the wire carries it: None for no answer, else (status, body text)."""
        self.sent.append(s)
        status, payload = self.route(s)[:2]
        if payload is NO_ANSWER:
            return None
        if isinstance(payload, bytes):
            try:
                payload = payload.decode()
            except UnicodeDecodeError:
                payload = Undecodable(payload.decode(errors="replace"))
        return status, payload if isinstance(payload, str) else json.dumps(payload)


# ---------------------------------------------------------------- files


def identity(user_id="", email="", first_name="", last_name="", organization_id="", organization_name=""):
    return {"user_id": user_id, "email": email, "first_name": first_name, "last_name": last_name,
            "organization_id": organization_id, "organization_name": organization_name}


@dataclass
class Files:
    """config.toml as a value (keys in their written order) and credentials.json as a map."""
    default_profile: str | None = None
    profiles: dict = field(default_factory=dict)  # name -> {"platform_url"?, "registry_host"?, "identity"?}
    credentials: dict = field(default_factory=dict)  # name -> {"access_token", "refresh_token"}
    config_written: bool = False
    credentials_written: bool = False

    def config(self) -> dict:
        out = {}
        if self.default_profile is not None:
            out["default_profile"] = self.default_profile
        if self.profiles:
            out["profiles"] = {}
            for name in sorted(self.profiles, key=lambda n: n.encode()):
                p = self.profiles[name]
                out["profiles"][name] = {k: p[k] for k in ("platform_url", "registry_host", "identity") if k in p}
        return out

    def credentials_text(self) -> str | None:
        if not self.credentials:
            return None
        ordered = {n: {"access_token": c["access_token"], "refresh_token": c["refresh_token"]}
                   for n, c in sorted(self.credentials.items(), key=lambda kv: kv[0].encode())}
        return json.dumps(ordered, indent=2, ensure_ascii=False)


@dataclass
class Profile:
    name: str
    platform: str | None
    identity: dict | None
    is_default: bool

    def hint(self) -> str:
        if self.is_default:
            return "tovrel login"
        if self.platform:
            return f"tovrel login --profile {self.name}"
        return f"tovrel login --profile {self.name} --platform <url>"


# ---------------------------------------------------------------- the tool


@dataclass
class Outcome:
    status: int
    out: str
    failure: Failed | None  # the one "Error:" report, if any
    reason: Failed | None  # whoami's reason for an unverified session, written where `out` holds a NUL
    files: Files
    sent: list


class Style:
    def __init__(self, colour: bool):
        self.colour = colour

    def _w(self, code, text):
        return f"\x1b[{code}m{text}\x1b[0m" if self.colour else text

    def bold(self, t): return self._w("1", t)
    def cyan(self, t): return self._w("36", t)
    def green(self, t): return self._w("32", t)
    def muted(self, t): return self._w("2", t)
    def yellow(self, t): return self._w("33", t)
    def success(self, t): return f"{self.green('✓')} {t}"


STATUS_LABELS = {"signed in": ("● signed in", "green"), "incomplete": ("◐ incomplete", "yellow"),
                 "signed out": ("○ signed out", "muted")}


class Tool:
    """One run of the command tool against a `Scripted` platform."""

    def __init__(self, platform: Scripted, files: Files, colour=False, interactive=False, env=None,
                 credentials_path="credentials.json"):
        self.platform, self.files = platform, files
        self.style = Style(colour)
        self.interactive = interactive
        self.env = env or {}
        self.credentials_path = credentials_path
        self.out = []
        self.kept = False  # whether a connection of an answered GET is kept alive

    # ------------------------------------------------------------ plumbing

    def write(self, text):
        self.out.append(text)

    def row(self, label, value):
        self.write(f"  {self.style.muted(label.ljust(12))}  {value}\n")

    def send(self, method, url, *, auth=None, body=None, content_type=None):
        """None when no answer arrives, else (status, text)."""
        parts = urllib.parse.urlsplit(url)
        origin = f"{parts.scheme.lower()}://{parts.netloc.lower()}"
        if origin != self.platform.origin.lower():
            return None  # nothing listens there
        path = parts.path or "/"
        if auth is not None and any(c < " " or c == "\x7f" for c in auth):
            # A line break in a header value would add header lines of its own.
            raise Failed("refusing to send the Authorization header: its value holds a control character")
        s = Sent(method, path, parts.query, f"Bearer {auth}" if auth is not None else None, content_type, None,
                 body or "")
        answer = self.platform.answer(s)
        if method != "GET":
            return answer  # a POST goes out once, on a connection of its own that is closed after it
        if answer is None and self.kept:
            # A GET that a kept-alive connection leaves unanswered goes out once more, on a new
            # connection: the HTTP client's own step for an idempotent request.
            answer = self.platform.answer(s)
        self.kept = answer is not None
        return answer

    def get_json(self, url, token, label, record):
        try:
            answer = self.send("GET", url, auth=token)
        except Failed as e:
            raise e.over(label) from None
        if answer is None:
            raise Failed(f"{label}: could not reach {url}", READER)
        status, text = answer
        if 200 <= status < 300:
            try:
                return read_text(text, record)
            except Failed as e:
                raise e.over(f"parsing {label} response") from None
        raise Failed(f"{label} failed with HTTP {status_text(status)}: {error_message(text)}")

    def expect_json(self, answer, label):
        status, text = answer
        if 200 <= status < 300:
            try:
                return body_value(text)
            except Failed as e:
                raise e.over(f"parsing {label} response") from None
        raise Failed(f"{label} failed with HTTP {status_text(status)}: {error_message(text)}")

    # ------------------------------------------------------------ profiles

    def resolve(self, name):
        f = self.files
        name = name if name is not None else (f.default_profile if f.default_profile is not None else "default")
        p = f.profiles.get(name)
        platform = normalize_base_url(p["platform_url"]) if p and "platform_url" in p else None
        ident = dict(p["identity"]) if p and "identity" in p else None
        is_default = name == (f.default_profile if f.default_profile is not None else "default")
        return Profile(name, platform, ident, is_default)

    def update_identity(self, name, ident):
        if name not in self.files.profiles:
            raise Failed(f"no profile named {quoted(name)}")
        self.files.profiles[name]["identity"] = dict(ident)
        self.files.config_written = True

    def replace_credentials(self, name, access, refresh):
        self.files.credentials[name] = {"access_token": access, "refresh_token": refresh}
        self.files.credentials_written = True

    def credential_status(self, name):
        c = self.files.credentials.get(name)
        if c is None:
            return "signed out"
        return "signed in" if c["access_token"].strip() and c["refresh_token"].strip() else "incomplete"

    # ------------------------------------------------------------ sign-in configuration and session

    def fetch_auth_config(self, base):
        info = self.get_json(base + "/v1/info", None, "fetching sign-in configuration", PLATFORM_INFO)
        auth = info["auth"]
        if auth["deviceAuthorizationEndpoint"] is FALLBACK or auth["tokenEndpoint"] is FALLBACK:
            raise NotImplementedError("the identity service's own endpoints are not reachable from a test")
        require_trusted_endpoint(auth["deviceAuthorizationEndpoint"], "device authorization endpoint")
        require_trusted_endpoint(auth["tokenEndpoint"], "token endpoint")
        return auth

    def refresh_session(self, profile: Profile, organization=None):
        if profile.platform is None:
            raise Failed(f"profile {quoted(profile.name)} has no configured platform")
        creds = self.files.credentials.get(profile.name)
        if creds is None:
            raise Failed(f"profile {quoted(profile.name)} is not signed in; run `{profile.hint()}`")
        if not creds["refresh_token"].strip():
            raise Failed(f"profile {quoted(profile.name)} has no refresh token; run `{profile.hint()}`")
        auth = self.fetch_auth_config(profile.platform)
        pairs = [("client_id", auth["cli"]["clientId"]), ("grant_type", "refresh_token"),
                 ("refresh_token", creds["refresh_token"])]
        if organization is not None:
            pairs.append(("organization_id", organization))
        answer = self.send("POST", auth["tokenEndpoint"].strip(), body=form(pairs),
                           content_type="application/x-www-form-urlencoded")
        if answer is None:
            raise Failed("refreshing session", READER)
        status, text = answer
        if not 200 <= status < 300:
            try:
                denial = read_text(text, TOKEN_DENIAL)
            except Failed as e:
                raise e.over(f"session refresh returned HTTP {status_text(status)} with an invalid response") from None
            raise Failed(f"session refresh was rejected: {denial_detail(denial)}; run `{profile.hint()}`")
        try:
            token = read_text(text, TOKEN_RESPONSE)
        except Failed as e:
            raise e.over("parsing session refresh response") from None
        access, refresh, ident = login_result(token)
        stored = profile.identity
        if ident is not None and stored is not None and stored["organization_id"] == ident["organization_id"]:
            ident["organization_name"] = stored["organization_name"]
        self.replace_credentials(profile.name, access, refresh)
        if ident is None:
            ident = dict(stored) if stored is not None else None
        elif ident != stored:
            self.update_identity(profile.name, ident)
        return access, refresh, ident

    def fetch_identity(self, base, token, previous):
        me = self.get_json(base + "/v1/me", token, "fetching identity", ME_RESPONSE)
        prev = previous or identity()
        ident = identity(me["subject"]["id"], prev["email"], prev["first_name"], prev["last_name"])
        org = me["organization"]
        if org is not None:
            ident["organization_id"] = org["id"] if org["id"] is not None else org["providerId"]
            ident["organization_name"] = org["name"]
        return ident

    def connect(self, name):
        profile = self.resolve(name)
        access, _, _ = self.refresh_session(profile)
        return profile.platform, access

    def platform_send(self, conn, method, path, pairs=(), body=None):
        base, token = conn
        url = base + path + ("?" + form(pairs) if pairs else "")
        try:
            answer = self.send(method, url, auth=token, body=compact(body) if body is not None else None,
                               content_type="application/json" if body is not None else None)
        except Failed as e:
            raise e.over(f"{method} {path}") from None
        if answer is None:
            raise Failed(f"{method} {path}: could not reach {base}", READER)
        return self.expect_json(answer, f"{method} {path}")

    # ------------------------------------------------------------ commands

    def whoami(self, name):
        profile = self.resolve(name)
        status = self.credential_status(profile.name)
        slot = [profile.identity]
        outcome = None
        if status == "signed in":
            try:
                self.verify_session(profile, slot)
                outcome = True
            except Failed as e:
                outcome = e
        s = self.style
        self.write(s.bold("Authentication") + "\n")
        self.row("Profile", profile.name + (" " + s.muted("(default)") if profile.is_default else ""))
        self.row("Platform", profile.platform if profile.platform is not None else "not configured")
        label, colour = STATUS_LABELS[status]
        self.row("Status", getattr(s, colour)(label))
        if status == "signed in" and slot[0] is not None:
            ident = slot[0]
            if ident["email"]:
                self.row("Account", shown(ident["email"]))
            if ident["user_id"]:
                self.row("User", shown(ident["user_id"]))
            self.row("Organization", shown(ident["organization_id"]))
        if outcome is True:
            self.row("Session", s.green("✓ verified"))
            return 0
        if outcome is not None:
            self.row("Session", s.yellow("not verified — \0"))
            self.reason = outcome
            return 1
        self.write("\n" + f"  Run {s.bold(profile.hint())} to sign in.\n")
        return 1

    def record_identity(self, profile, slot, new):
        if slot[0] is not None and slot[0] == new:
            slot[0] = new
            return
        self.update_identity(profile.name, new)
        slot[0] = new

    def verify_session(self, profile, slot):
        if profile.platform is None:
            raise Failed(f"profile {quoted(profile.name)} has no configured platform")
        creds = self.files.credentials[profile.name]
        try:
            new = self.fetch_identity(profile.platform, creds["access_token"], slot[0])
        except Failed:
            pass
        else:
            self.record_identity(profile, slot, new)
            return
        access, _, ident = self.refresh_session(profile)
        slot[0] = ident
        new = self.fetch_identity(profile.platform, access, slot[0])
        self.record_identity(profile, slot, new)

    def token(self, name, as_json):
        base, access = self.connect(name)
        if as_json:
            self.write(compact({"platform": base, "token": access}) + "\n")
        else:
            self.write(shown(access) + "\n")
        return 0

    def org_list(self, name):
        profile = self.resolve(name)
        access, _, _ = self.refresh_session(profile)
        orgs = self.get_json(profile.platform + "/v1/me/organizations", access, "listing organizations",
                             ME_ORGANIZATIONS)
        s = self.style
        self.write(s.bold("Organizations") + "\n")
        for m in orgs["organizations"]:
            marker = s.green("●") if m["active"] else " "
            registry = f"registry {shown(m['registryNamespace'])}" if m["registryNamespace"] else "not provisioned"
            self.write(f"  {marker} {s.bold(shown(m['name']))} {shown(m['providerId'])}  {s.muted(registry)}\n")
        self.write(f"\n  Switch with {s.bold('tovrel org switch <org_id>')}.\n")
        return 0

    def org_switch(self, org, name):
        profile = self.resolve(name)
        access, _, ident = self.refresh_session(profile, org)
        new = self.fetch_identity(profile.platform, access, ident)
        if new["organization_id"] != org:
            raise Failed(f"the platform kept {quoted(new['organization_id'])} active; "
                         f"is {quoted(org)} an organization you belong to?")
        self.update_identity(profile.name, new)
        text = (f"{shown(new['organization_name'])} ({shown(org)})" if new["organization_name"] else shown(org))
        self.write(self.style.success(f"Profile {quoted(profile.name)} now uses {text}") + "\n")
        return 0

    def warnings(self, value):
        w = value.get("warnings") if isinstance(value, dict) else None
        if isinstance(w, list):
            for item in w:
                if isinstance(item, str):
                    self.write(f"  {self.style.yellow('warning:')} {shown(item)}\n")

    def submit(self, request_value, preview, wait, name, as_json):
        conn = self.connect(name)
        s = self.style
        if preview:
            r = self.platform_send(conn, "POST", "/v1/evaluation-previews", body=request_value)
            if as_json:
                self.write(pretty(r))
                return 0
            obj = r if isinstance(r, dict) else {}
            workloads = obj.get("workloads")
            n = len(workloads) if isinstance(workloads, list) else 0
            self.write(s.bold(f"{n} workloads") + "\n")
            self.write(pretty(obj.get("estimates")))
            self.warnings(r)
            return 0
        r = self.platform_send(conn, "POST", "/v1/evaluations", body=request_value)
        eid = r.get("id") if isinstance(r, dict) else None
        if not isinstance(eid, str):
            raise Failed("submit response has no id")
        if as_json:
            self.write(pretty(r))
        else:
            self.write(s.success(f"Submitted {s.bold(shown(eid))}") + "\n")
            try:
                info = self.platform_send(conn, "GET", "/v1/info")
            except Failed:
                info = None
            urls = info.get("urls") if isinstance(info, dict) else None
            dash = urls.get("dashboard") if isinstance(urls, dict) else None
            if isinstance(dash, str):
                self.write(f"  {shown(dash)}/evaluations/{shown(eid)}\n")
            self.warnings(r)
        if wait:
            return self.wait_for(conn, eid)
        return 0

    def evaluation_path(self, eid):
        if eid in ("", ".", ".."):
            raise Failed(f"invalid evaluation id {quoted(eid)}: an id cannot be empty, \"{'.'}\" or \"..\"")
        return "/v1/evaluations/" + segment(eid)

    def wait_for(self, conn, eid, polls=1):
        previous = ""
        path = self.evaluation_path(eid)
        for _ in range(polls):
            r = self.platform_send(conn, "GET", path)
            status, done, total = evaluation_cells(r)
            line = f"{shown(status)}  {done}/{total} episodes"
            if line != previous:
                self.write(self.style.muted(line) + "\n")
                previous = line
            if status == "completed":
                return 0
            if status in ("failed", "cancelled"):
                return 1
        raise NotImplementedError("the reference stops after the polls it was given")

    def eval_list(self, status, tags, q, limit, name, as_json):
        conn = self.connect(name)
        pairs = [("limit", str(limit))]
        if status is not None:
            pairs.append(("status", status))
        if q is not None:
            pairs.append(("q", q))
        for t in tags:
            if ":" not in t:
                raise Failed(f"--tag takes key:value, got {quoted(t)}")
            pairs.append(("tag", t))
        r = self.platform_send(conn, "GET", "/v1/evaluations", pairs)
        if as_json:
            self.write(pretty(r))
            return 0
        obj = r if isinstance(r, dict) else {}
        items = obj.get("items") if isinstance(obj.get("items"), list) else []
        s = self.style
        if not items:
            self.write(s.muted("no evaluations") + "\n")
            return 0
        for item in items:
            st, done, total = evaluation_cells(item)
            eid = item.get("id") if isinstance(item, dict) else None
            cell = shown(st).ljust(12)
            cell = s.green(cell) if st == "completed" else s.yellow(cell) if st in ("failed", "cancelled") else cell
            label = ""
            if isinstance(item, dict):
                if isinstance(item.get("name"), str):
                    label = item["name"]
                elif isinstance(item.get("metadata"), dict) and isinstance(item["metadata"].get("evaluationLabel"), str):
                    label = item["metadata"]["evaluationLabel"]
            eid_text = shown(eid) if isinstance(eid, str) else "?"
            self.write(f"{eid_text}  {cell}  {done.rjust(6)}/{total.ljust(6)}  {shown(label)}\n")
        if "nextCursor" in obj and obj["nextCursor"] is not None:
            self.write(s.muted("more: raise --limit or narrow the filter") + "\n")
        return 0

    def eval_get(self, eid, name):
        path = self.evaluation_path(eid)
        conn = self.connect(name)
        self.write(pretty(self.platform_send(conn, "GET", path)))
        return 0

    def eval_wait(self, eid, name, polls=1):
        self.evaluation_path(eid)
        conn = self.connect(name)
        return self.wait_for(conn, eid, polls)

    def eval_cancel(self, eid, name):
        path = self.evaluation_path(eid) + "/cancellations"
        conn = self.connect(name)
        r = self.platform_send(conn, "POST", path, body={})
        st = r.get("status") if isinstance(r, dict) else None
        self.write(self.style.success(f"{shown(eid)} is {shown(st) if isinstance(st, str) else 'cancelling'}") + "\n")
        return 0

    def login(self, name, platform_arg):
        profile = self.resolve(name)
        given = normalize_base_url(platform_arg) if platform_arg is not None else None
        stored = profile.platform
        base = given if given is not None else stored if stored is not None else None
        if base is None:
            raise NotImplementedError("the hosted platform is not reachable from a test")
        if not base:
            p = Profile(profile.name, None, None, profile.is_default)
            raise Failed(f"profile {quoted(profile.name)} has no platform; run `{p.hint()}`")
        profile.platform = base
        s = self.style
        self.write(s.bold("Sign in to Tovrel") + "\n")
        self.row("Profile", profile.name)
        self.row("Platform", base)
        self.write("\n")
        auth = self.fetch_auth_config(base)
        client = auth["cli"]["clientId"]
        label = "requesting device authorization"
        answer = self.send("POST", auth["deviceAuthorizationEndpoint"].strip(), body=form([("client_id", client)]),
                           content_type="application/x-www-form-urlencoded")
        if answer is None:
            raise Failed(label, READER)
        status, text = answer
        if not 200 <= status < 300:
            raise Failed(f"{label} failed with HTTP {status_text(status)}: {error_message(text)}")
        try:
            device = read_text(text, DEVICE_AUTHORIZATION)
        except Failed as e:
            raise e.over(f"parsing {label} response") from None
        url = device["verification_uri_complete"] or device["verification_uri"]
        self.write("Open this URL in your browser:\n")
        self.write(f"  {s.cyan(shown(url))}\n\n")
        self.row("Confirm code", s.bold(shown(device["user_code"])))
        self.write("\n")
        self.write(f"{s.muted('◌')} Waiting for approval (expires in {math.ceil(device['expires_in'] / 60)} min)")
        try:
            access, refresh, ident = self.poll_for_token(auth, device)
        finally:
            self.write("\n")
        try:
            ident = self.fetch_identity(base, access, ident)
        except Failed:
            pass
        p = self.files.profiles.setdefault(profile.name, {})
        p["platform_url"] = base
        if ident is None:
            p.pop("identity", None)
        else:
            p["identity"] = ident
        order = {k: p[k] for k in ("platform_url", "registry_host", "identity") if k in p}
        p.clear()
        p.update(order)
        if self.files.default_profile is None:
            self.files.default_profile = profile.name
        self.files.config_written = True
        self.replace_credentials(profile.name, access, refresh)
        self.write("\n" + s.success(f"Signed in as profile {quoted(profile.name)}") + "\n")
        self.write("  " + s.muted(f"No usable OS keychain; credentials stored in {self.credentials_path} (mode 0600)")
                   + "\n")
        self.write("  " + s.muted("Next: tovrel registry login") + "\n")
        return 0

    def poll_for_token(self, auth, device):
        """Polls as long as the scripted answers last; the waits themselves are not simulated."""
        if device["expires_in"] == 0:
            raise Failed("the sign-in code expired; run `tovrel login` again")
        pairs = [("grant_type", "urn:ietf:params:oauth:grant-type:device_code"),
                 ("device_code", device["device_code"]), ("client_id", auth["cli"]["clientId"])]
        for _ in range(50):
            answer = self.send("POST", auth["tokenEndpoint"].strip(), body=form(pairs),
                               content_type="application/x-www-form-urlencoded")
            if answer is None:
                raise Failed("polling for sign-in approval", READER)
            status, text = answer
            if 200 <= status < 300:
                try:
                    token = read_text(text, TOKEN_RESPONSE)
                except Failed as e:
                    raise e.over("parsing token response") from None
                return login_result(token)
            try:
                denial = read_text(text, TOKEN_DENIAL)
            except Failed:
                continue
            code = denial["error"]
            if code in ("authorization_pending", ""):
                if self.interactive:
                    self.write(".")
            elif code == "slow_down":
                pass
            elif code == "access_denied":
                raise Failed("sign-in was declined")
            elif code == "expired_token":
                raise Failed("the sign-in code expired; run `tovrel login` again")
            else:
                raise Failed(f"the token endpoint rejected the sign-in: {denial_detail(denial)}")
        raise NotImplementedError("more polls than a test scripts")


def login_result(token: dict):
    ident = None
    if token["user"] is not None and token["organization_id"] is not None:
        u = token["user"]
        ident = identity(u["id"], u["email"], u["first_name"], u["last_name"], token["organization_id"], "")
    return token["access_token"], token["refresh_token"], ident


def evaluation_cells(value):
    obj = value if isinstance(value, dict) else {}
    st = obj.get("status") if isinstance(obj.get("status"), str) else "?"
    progress = obj.get("progress") if isinstance(obj.get("progress"), dict) else {}
    done = compact(progress["completedEpisodes"]) if "completedEpisodes" in progress else "null"
    total = compact(progress["totalEpisodes"]) if "totalEpisodes" in progress else "null"
    return st, done, total


def simulate(args, platform: Scripted, files: Files, *, colour=False, interactive=False, env=None,
             credentials_path="credentials.json", request=None, polls=1) -> Outcome:
    """Runs one command line (the words after the program name) as the tool must."""
    env = env or {}
    tool = Tool(platform, files, colour, interactive, env, credentials_path)
    tool.reason = None
    opts, words = _options(args)
    profile = opts.get("--profile", env.get("TOVREL_PROFILE"))
    try:
        match words:
            case ["token"]:
                status = tool.token(profile, "--json" in opts)
            case ["whoami"]:
                status = tool.whoami(profile)
            case ["org", "list"]:
                status = tool.org_list(profile)
            case ["org", "switch", org]:
                status = tool.org_switch(org, profile)
            case ["eval", "get", eid]:
                status = tool.eval_get(eid, profile)
            case ["eval", "wait", eid]:
                status = tool.eval_wait(eid, profile, polls)
            case ["eval", "cancel", eid]:
                status = tool.eval_cancel(eid, profile)
            case ["eval", "list"]:
                status = tool.eval_list(opts.get("--status"), opts.get("--tag", []), opts.get("--q"),
                                        int(opts.get("--limit", "25")), profile, "--json" in opts)
            case ["eval", "submit", _]:
                status = tool.submit(request, "--preview" in opts, "--wait" in opts, profile, "--json" in opts)
            case ["login"]:
                status = tool.login(profile, opts.get("--platform", env.get("TOVREL_PLATFORM_URL")))
            case _:
                raise NotImplementedError(args)
        failure = None
    except Failed as e:
        status, failure = 1, e
    return Outcome(status, "".join(tool.out), failure, tool.reason, files, platform.sent)


def _options(args):
    opts, words, i = {}, [], 0
    while i < len(args):
        a = args[i]
        if a in ("--json", "--preview", "--wait"):
            opts[a] = True
        elif a.startswith("--"):
            name, eq, value = a.partition("=")
            if not eq:
                i += 1
                value = args[i]
            if name == "--tag":
                opts.setdefault("--tag", []).append(value)
            else:
                opts[name] = value
        else:
            words.append(a)
        i += 1
    return opts, words
