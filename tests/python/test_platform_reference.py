"""The command tool's conversation with the hosted platform compared with an independent reference
(platform_reference.py) over tables of command lines and platform answers: every request sent
(method, path, query, authorisation, content type, user agent, body), the out and err texts, the
exit status, and config.toml and credentials.json afterwards.

One mock platform on 127.0.0.1 serves every case of a table under a path prefix of its own (so
each case's platform is a base URL with a path); the cases run one after another through
`run_cli` in one child process, each with its own HOME (and XDG folders where a case says so)."""

from __future__ import annotations

import copy
import json
import subprocess
import sys
from dataclasses import dataclass, field

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10: the same parser, as the tomli package (requirements-dev.txt)
    import tomli as tomllib

import platform_reference as ref
from mock_platform import MockPlatform

CHILD = r"""
import json, os, sys
import tovrel._tovrel as m

class Capture:
    def __init__(self, tty):
        self.parts, self.tty = [], tty
    def write(self, text):
        self.parts.append(text)
        return len(text)
    def flush(self):
        pass
    def isatty(self):
        return self.tty

results = []
for case in json.load(sys.stdin):
    for key in list(os.environ):
        if key.startswith(("TOVREL_", "XDG_")) or key == "NO_COLOR":
            del os.environ[key]
    os.environ.update(case["env"])
    out, err = Capture(case["out_tty"]), Capture(False)
    sys.stdout, sys.stderr = out, err
    try:
        status = m.run_cli(case["args"])
    finally:
        sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
    results.append({"status": status, "out": "".join(out.parts), "err": "".join(err.parts)})
json.dump(results, sys.stdout)
"""

INFO = lambda sc, s: (200, sc.info())  # noqa: E731 - the platform's own sign-in configuration


def info_with(**auth):
    """A /v1/info answer whose "auth" members are replaced (`NO_ANSWER` removes the key)."""

    def answer(sc, s):
        body = sc.info()
        for key, value in auth.items():
            if value is ref.NO_ANSWER:
                body["auth"].pop(key, None)
            else:
                body["auth"][key] = value
        return 200, body

    return answer


def token_answer(**fields):
    """A refresh answer that rotates the platform's tokens and then changes or removes fields."""

    def answer(sc, s):
        body = sc.issue()
        for key, value in fields.items():
            if value is ref.NO_ANSWER:
                body.pop(key)
            else:
                body[key] = value
        sc.access = body.get("access_token", sc.access)
        return 200, body

    return answer


def signed_in(base, name="default", tokens=("at-0", "rt-0"), org="org_a", platform=None, **extra):
    files = ref.Files()
    files.profiles[name] = {"platform_url": platform if platform is not None else base,
                            "identity": ref.identity("user_1", "ada@example.com", "Ada", "Lovelace", org,
                                                     ref.ORG_NAMES.get(org, ""))}
    files.credentials[name] = {"access_token": tokens[0], "refresh_token": tokens[1]}
    for key, value in extra.items():
        setattr(files, key, value)
    return files


@dataclass
class Case:
    name: str
    args: list  # "{base}" stands for the case's platform base URL, "{bare}" for it without scheme
    files: object = None  # base -> ref.Files; None: an empty home
    answers: dict = field(default_factory=dict)
    env: dict = field(default_factory=dict)
    out_tty: bool = False
    request: str | None = None  # the text of the request file of eval submit ("{request}" in args)
    polls: int = 1
    xdg: bool = False


def toml_string(text):
    return json.dumps(text, ensure_ascii=False)


def write_home(home, files: ref.Files, xdg):
    config_dir = home / "xdg-config" if xdg else home / ".config"
    data_dir = home / "xdg-data" if xdg else home / ".local" / "share"
    config, creds = config_dir / "tovrel" / "config.toml", data_dir / "tovrel" / "credentials.json"
    lines = []
    if files.default_profile is not None:
        lines.append(f"default_profile = {toml_string(files.default_profile)}")
    for name, p in files.profiles.items():
        lines.append(f"[profiles.{toml_string(name)}]")
        for key in ("platform_url", "registry_host"):
            if key in p:
                lines.append(f"{key} = {toml_string(p[key])}")
        if "identity" in p:
            lines.append(f"[profiles.{toml_string(name)}.identity]")
            lines += [f"{k} = {toml_string(v)}" for k, v in p["identity"].items()]
    if lines:
        config.parent.mkdir(parents=True)
        config.write_text("\n".join(lines) + "\n")
    if files.credentials:
        creds.parent.mkdir(parents=True)
        creds.write_text(json.dumps(files.credentials))
    return config, creds


def sent_key(s: ref.Sent):
    body = s.body
    if s.content_type == "application/json":
        body = json.loads(body)  # the same JSON value, however the writer escapes
    return (s.method, s.path, s.query, s.auth, s.content_type, s.user_agent, body)


def run_table(cases, tmp_path):
    mock = MockPlatform()
    mock.server.handle_error = lambda *a: None  # connections dropped on purpose
    scripts = {}
    try:
        inputs, expected = [], []
        for i, case in enumerate(cases):
            prefix = f"/c{i}"
            real = ref.Scripted(mock.base, prefix, case.answers)
            scripts[prefix] = real
            base = real.base
            home = tmp_path / f"c{i}"
            home.mkdir()
            files = case.files(base) if case.files else ref.Files()
            config, creds = write_home(home, copy.deepcopy(files), case.xdg)
            bare = base.removeprefix("http://")
            args = [a.replace("{base}", base).replace("{bare}", bare) for a in case.args]
            env = {"HOME": str(home), "TERM": "xterm-256color", **{k: v.replace("{base}", base)
                                                                   for k, v in case.env.items()}}
            if case.xdg:
                env.update(XDG_CONFIG_HOME=str(home / "xdg-config"), XDG_DATA_HOME=str(home / "xdg-data"))
            value = None
            if case.request is not None:
                request = home / "request.json"
                request.write_text(case.request)
                args = [a.replace("{request}", str(request)) for a in args]
                value = json.loads(case.request)
            before = tuple(p.read_bytes() if p.exists() else None for p in (config, creds))
            env_for_ref = {k: v for k, v in env.items() if k.startswith("TOVREL_")}
            outcome = ref.simulate(args, ref.Scripted(mock.base, prefix, case.answers), files,
                                   colour=case.out_tty, env=env_for_ref, credentials_path=str(creds),
                                   request=value, polls=case.polls)
            inputs.append({"args": args, "env": env, "out_tty": case.out_tty})
            expected.append((case, outcome, config, creds, before))

        def route(req):
            real = scripts["/" + req.path.split("/")[1]]
            s = ref.Sent(req.method, req.path, req.query, req.auth, req.content_type, req.user_agent, req.body)
            real.sent.append(s)
            status, payload = real.route(s)[:2]
            if payload is ref.NO_ANSWER:
                raise ConnectionAbortedError("no answer")
            return status, payload

        mock._route = route
        proc = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(inputs), capture_output=True,
                              text=True, timeout=300, check=False)
        assert proc.returncode == 0, proc.stderr
        results = json.loads(proc.stdout)
    finally:
        mock.close()
    failures = []
    for (case, outcome, config, creds, before), result, prefix in zip(expected, results, scripts):
        try:
            compare(outcome, result, scripts[prefix].sent, config, creds, before)
        except AssertionError as e:
            failures.append(f"{case.name}: {e}")
    assert not failures, "\n\n".join(failures)


def compare(outcome: ref.Outcome, result, sent, config, creds, before):
    got = (result["status"], result["out"], result["err"])
    assert result["status"] == outcome.status, got
    if outcome.reason is not None:
        head, tail = outcome.out.split("\0")
        out = result["out"]
        assert out.startswith(head) and out.endswith(tail), got
        assert ref.matches(out[len(head):len(out) - len(tail)], outcome.reason), (got, outcome.reason.chain)
    else:
        assert result["out"] == outcome.out, (got, outcome.out)
    if outcome.failure is None:
        assert result["err"] == "", got
    else:
        err = result["err"]
        assert err.startswith("Error: ") and err.endswith("\n") and err.count("\n") == 1, got
        assert ref.matches(err[7:-1], outcome.failure), (err, outcome.failure.chain, outcome.failure.hint)
    assert [sent_key(s) for s in sent] == [sent_key(s) for s in outcome.sent], (
        [sent_key(s) for s in sent], [sent_key(s) for s in outcome.sent])
    want = outcome.files.config()
    if not outcome.files.config_written:
        assert (config.read_bytes() if config.exists() else None) == before[0], "config.toml was rewritten"
    have = tomllib.loads(config.read_text()) if config.exists() else {}
    assert json.dumps(have) == json.dumps(want), (have, want)
    text = outcome.files.credentials_text()
    if not outcome.files.credentials_written:
        assert (creds.read_bytes() if creds.exists() else None) == before[1], "credentials.json was rewritten"
        return
    assert (creds.read_text() if creds.exists() else None) == text, (
        creds.read_text() if creds.exists() else None, text)


# ---------------------------------------------------------------- the session refresh

TOKEN = ("POST", "/oauth/token")
ME = ("GET", "/v1/me")
INFO_ROUTE = ("GET", "/v1/info")
HTML = "<html>" + "x" * 400 + "</html>"

SESSION_CASES = [
    Case("token", ["token"], signed_in),
    Case("token --json on a terminal", ["token", "--json"], signed_in, out_tty=True),
    Case("XDG folders", ["token"], signed_in, xdg=True),
    Case("stored platform with blanks and slashes", ["token"],
         lambda b: signed_in(b, platform=f"  {b}///  ")),
    Case("stored platform without scheme", ["token"], lambda b: signed_in(b, platform=b.removeprefix("http://"))),
    Case("profile from the environment", ["token"], lambda b: signed_in(b, "work"), env={"TOVREL_PROFILE": "work"}),
    Case("--profile wins over the environment", ["token", "--profile", "work"],
         lambda b: signed_in(b, "work"), env={"TOVREL_PROFILE": "home"}),
    Case("configured default", ["token", "--json"], lambda b: signed_in(b, "w", default_profile="w")),
    Case("empty profile name", ["token", "--profile", ""], signed_in),
    Case("unknown profile", ["token", "--profile", 'x"y\\z'], signed_in),
    Case("signed out", ["token"], lambda b: ref.Files(profiles={"default": {"platform_url": b}})),
    Case("blank refresh token", ["token", "--profile", "w"], lambda b: signed_in(b, "w", tokens=("a", " \t "))),
    Case("platform that is not there", ["token"], lambda b: signed_in(b, platform="http://127.0.0.1:9/x")),
    # /v1/info
    Case("info 500", ["token"], signed_in, {INFO_ROUTE: [(500, "oops")]}),
    Case("info 503 html", ["token"], signed_in, {INFO_ROUTE: [(503, HTML)]}),
    Case("info 404 error body", ["token"], signed_in, {INFO_ROUTE: [(404, {"error": {"message": "gone"}})]}),
    Case("info 599", ["token"], signed_in, {INFO_ROUTE: [(599, {"error": {"message": ""}})]}),
    Case("info 200 empty", ["token"], signed_in, {INFO_ROUTE: [(200, "")]}),
    Case("info without auth", ["token"], signed_in, {INFO_ROUTE: [(200, {"urls": {}})]}),
    Case("info auth null", ["token"], signed_in, {INFO_ROUTE: [(200, {"auth": None})]}),
    Case("info auth a string", ["token"], signed_in, {INFO_ROUTE: [(200, {"auth": "x"})]}),
    Case("info clientId a number", ["token"], signed_in, {INFO_ROUTE: [info_with(cli={"clientId": 5})]}),
    Case("info without cli", ["token"], signed_in, {INFO_ROUTE: [info_with(cli=ref.NO_ANSWER)]}),
    Case("info tokenEndpoint null", ["token"], signed_in, {INFO_ROUTE: [info_with(tokenEndpoint=None)]}),
    Case("info tokenEndpoint a number", ["token"], signed_in, {INFO_ROUTE: [info_with(tokenEndpoint=7)]}),
    Case("info untrusted token endpoint", ["token"], signed_in,
         {INFO_ROUTE: [info_with(tokenEndpoint="http://10.0.0.5/token")]}),
    Case("info untrusted device endpoint", ["token"], signed_in,
         {INFO_ROUTE: [info_with(deviceAuthorizationEndpoint="ftp://x/device")]}),
    Case("info as arrays", ["token"], signed_in,
         {INFO_ROUTE: [lambda sc, s: (200, [[["client-9"], sc.base + "/oauth/device", sc.base + "/oauth/token"]])]}),
    Case("info array too short", ["token"], signed_in, {INFO_ROUTE: [(200, [[["c"]], 1])]}),
    Case("info duplicate auth", ["token"], signed_in,
         {INFO_ROUTE: [lambda sc, s: (200, '{"auth": ' + json.dumps(sc.info()["auth"]) + ', "auth": 1}')]}),
    Case("info with huge ignored numbers", ["token"], signed_in,
         {INFO_ROUTE: [lambda sc, s: (200, '{"big": 123456789012345678901234567890, "auth": '
                                      + json.dumps(sc.info()["auth"]) + "}")]}),
    Case("info trailing garbage", ["token"], signed_in,
         {INFO_ROUTE: [lambda sc, s: (200, json.dumps(sc.info()) + " x")]}),
    Case("info without answer", ["token"], signed_in, {INFO_ROUTE: [(200, ref.NO_ANSWER)]}),
    # the token endpoint
    Case("refresh without answer", ["token"], signed_in, {TOKEN: [(200, ref.NO_ANSWER)]}),
    Case("refresh access token a number", ["token"], signed_in, {TOKEN: [(200, {"access_token": 5})]}),
    Case("refresh with access token only", ["token"], signed_in, {TOKEN: [(200, {"access_token": "a"})]}),
    Case("refresh token null", ["token"], signed_in, {TOKEN: [(200, {"access_token": "a", "refresh_token": None})]}),
    Case("refresh user id a number", ["token"], signed_in,
         {TOKEN: [(200, {"access_token": "a", "user": {"id": 1}, "organization_id": "o"})]}),
    Case("refresh user a list", ["token"], signed_in,
         {TOKEN: [(200, {"access_token": "a", "user": ["u9"], "organization_id": "org_a"})]}),
    Case("refresh organization a number", ["token"], signed_in,
         {TOKEN: [(200, {"access_token": "a", "organization_id": 3})]}),
    Case("refresh to another organization", ["token"], signed_in, {TOKEN: [token_answer(organization_id="org_q")]}),
    Case("refresh without user", ["token"], signed_in, {TOKEN: [token_answer(user=None, organization_id="org_q")]}),
    Case("refresh without organization", ["token"], signed_in, {TOKEN: [token_answer(organization_id=ref.NO_ANSWER)]}),
    Case("refresh with a new email", ["token"], signed_in,
         {TOKEN: [token_answer(user={"id": "user_1", "email": "new@example.com"})]}),
    Case("refresh as an array", ["token", "--json"], signed_in, {TOKEN: [(200, ["a", "r", None, None])]}),
    Case("refresh array too long", ["token"], signed_in, {TOKEN: [(200, ["a", "r", None, None, 5])]}),
    Case("refresh with an empty access token", ["token"], signed_in, {TOKEN: [(200, {"access_token": ""})]}),
    Case("refresh with huge ignored numbers", ["token"], signed_in,
         {TOKEN: [(200, '{"access_token": "a", "refresh_token": "r", "expires_in": 1e999, "n": -1e-999}')]}),
    Case("refresh denial", ["token"], signed_in,
         {TOKEN: [(400, {"error": "invalid_grant", "error_description": "d" * 400})]}),
    Case("refresh denial without code", ["token", "--profile", "w"], lambda b: signed_in(b, "w"), {TOKEN: [(401, {})]}),
    Case("refresh denial with a blank description", ["token"], signed_in,
         {TOKEN: [(403, {"error": "nope", "error_description": " \n"})]}),
    Case("refresh denial code a number", ["token"], signed_in, {TOKEN: [(400, {"error": 5})]}),
    Case("refresh denial not JSON", ["token"], signed_in, {TOKEN: [(502, HTML)]}),
    Case("refresh denial with status 599", ["token"], signed_in, {TOKEN: [(599, {"error": "x"})]}),
    Case("refresh denial duplicate code", ["token"], signed_in, {TOKEN: [(400, '{"error": "a", "error": "b"}')]}),
    Case("refresh status 204", ["token"], signed_in, {TOKEN: [(204, "")]}),
    # An access token that cannot go in a header is never sent; the command tool still prints it
    # with its controls replaced.
    *[Case(f"access token with {token!r}: {' '.join(args)}", args, signed_in, {TOKEN: [token_answer(access_token=token)]})
      for token in ["a\r\nX-Injected: 1", "a\nb", "a\x00b", "a\x7f", "a\tb"]
      for args in (["token"], ["eval", "get", "e"], ["eval", "cancel", "e"], ["org", "list"])],
    Case("stored access token with a line break", ["whoami"], lambda b: signed_in(b, tokens=("at-0\r\nX: 1", "rt-0"))),
]


def test_session_refresh_against_the_reference(tmp_path):
    run_table(SESSION_CASES, tmp_path)


# ---------------------------------------------------------------- identity: whoami and the organisations

ORGS = ("GET", "/v1/me/organizations")


def me(organization, subject="user_1"):
    return [(200, {"subject": {"id": subject}, "organization": organization})]


def incomplete(base):
    files = signed_in(base)
    files.credentials["default"]["refresh_token"] = ""
    return files


IDENTITY_CASES = [
    Case("whoami verified", ["whoami"], signed_in),
    Case("whoami verified on a terminal", ["whoami"], signed_in, out_tty=True),
    Case("whoami signed out", ["whoami"], lambda b: ref.Files(profiles={"default": {"platform_url": b}})),
    Case("whoami incomplete", ["whoami"], incomplete),
    Case("whoami another profile", ["whoami", "--profile", "w"], signed_in),
    Case("whoami without identity", ["whoami"], lambda b: ref.Files(
        profiles={"default": {"platform_url": b}}, credentials={"default": {"access_token": "at-0", "refresh_token": "rt-0"}})),
    Case("whoami org by provider id", ["whoami"], signed_in, {ME: me({"id": None, "providerId": "prov", "name": "P"})}),
    Case("whoami empty org", ["whoami"], signed_in, {ME: me({})}),
    Case("whoami null org", ["whoami"], signed_in, {ME: me(None)}),
    Case("whoami array answer", ["whoami"], signed_in, {ME: [(200, [["user_2"], ["org_a", "Acme", ""]])]}),
    Case("whoami subject id a number", ["whoami"], signed_in, {ME: [(200, {"subject": {"id": 5}})]}),
    Case("whoami without subject", ["whoami"], signed_in, {ME: [(200, {"organization": None})]}),
    Case("whoami org id a number", ["whoami"], signed_in, {ME: me({"id": 5})}),
    Case("whoami org name null", ["whoami"], signed_in, {ME: me({"id": "o", "name": None})}),
    Case("whoami expired token", ["whoami"], lambda b: signed_in(b, tokens=("at-old", "rt-0"))),
    Case("whoami expired token and refused refresh", ["whoami"], lambda b: signed_in(b, tokens=("at-old", "rt-old"))),
    Case("whoami me 500 twice", ["whoami"], signed_in, {ME: [(500, HTML)]}),
    Case("whoami refresh untrusted", ["whoami"], lambda b: signed_in(b, tokens=("at-old", "rt-0")),
         {INFO_ROUTE: [info_with(tokenEndpoint="http://example.com/t")]}),
    Case("whoami hostile email", ["whoami"], signed_in,
         {TOKEN: [token_answer(user={"id": "u\x1b[2J", "email": "e\u202eve@x"})], ME: [(401, ""), ref.OWN]}),
    Case("org list", ["org", "list"], signed_in),
    Case("org list on a terminal", ["org", "list"], signed_in, out_tty=True),
    Case("org list empty", ["org", "list"], signed_in, {ORGS: [(200, {"organizations": []})]}),
    Case("org list null", ["org", "list"], signed_in, {ORGS: [(200, {"organizations": None})]}),
    Case("org list an object", ["org", "list"], signed_in, {ORGS: [(200, {"organizations": {"a": 1}})]}),
    Case("org list active a number", ["org", "list"], signed_in,
         {ORGS: [(200, {"organizations": [{"providerId": "p", "active": 1}]})]}),
    Case("org list without active", ["org", "list"], signed_in, {ORGS: [(200, {"organizations": [{"providerId": "p"}]})]}),
    Case("org list arrays", ["org", "list"], signed_in,
         {ORGS: [(200, [[["N", "p", "ns", True], ["", "q", "", False]]])]}),
    Case("org list membership too short", ["org", "list"], signed_in, {ORGS: [(200, [[["N", "p"]]])]}),
    Case("org list hostile names", ["org", "list"], signed_in,
         {ORGS: [(200, {"organizations": [{"name": "A\x1b]0;x\x07", "providerId": "p\u2066", "active": True,
                                           "registryNamespace": "n\x85s"}]})]}),
    Case("org list 403", ["org", "list"], signed_in, {ORGS: [(403, {"error": {"message": "not yours"}})]}),
    Case("org list without answer", ["org", "list"], signed_in, {ORGS: [(200, ref.NO_ANSWER)]}),
    Case("org list signed out", ["org", "list"], lambda b: ref.Files(profiles={"default": {"platform_url": b}})),
    Case("org switch", ["org", "switch", "org_b"], signed_in),
    Case("org switch refused", ["org", "switch", "org z&=é+%"], signed_in),
    Case("org switch with an empty id", ["org", "switch", ""], signed_in),
    Case("org switch named nowhere", ["org", "switch", "org_b", "--profile", "w"], lambda b: signed_in(b, "w"),
         {ME: me({"id": "org_b"})}),
    Case("org switch me fails", ["org", "switch", "org_b"], signed_in, {ME: [(500, "down")]}),
]


def test_identity_commands_against_the_reference(tmp_path):
    run_table(IDENTITY_CASES, tmp_path)


# ---------------------------------------------------------------- evaluations

EVALS = ("GET", "/v1/evaluations")
SUBMIT = ("POST", "/v1/evaluations")
PREVIEW = ("POST", "/v1/evaluation-previews")
REQUEST = '{"b": [1.5, "é", null, true], "a": {"n": -3}}'


def get_one(eid, *answers):
    return {("GET", "/v1/evaluations/" + ref.segment(eid)): list(answers)}


def listing(items, **extra):
    return {EVALS: [(200, {"items": items, **extra})]}


EVAL_CASES = [
    # eval get: the id as one path segment, any JSON value printed pretty
    *[Case(f"get {eid!r}", ["eval", "get", eid], signed_in, get_one(eid, (200, {"id": eid})))
      for eid in ["eval_1", "a b", "a?b#c", "é/ü", "%2F", "x-", "a+b", "~*'()!$&=;:@,"]],
    *[Case(f"get refused {eid!r}", ["eval", "get", eid], signed_in) for eid in ["", ".", ".."]],
    *[Case(f"get answer {i}", ["eval", "get", "e"], signed_in, get_one("e", answer))
      for i, answer in enumerate([
          (200, []), (200, "x"), (200, 5), (200, None), (200, {"z": {"b": [1, {"y": None, "a": 1.0}]}, "a": "é"}),
          (200, "18446744073709551615"), (200, "-9223372036854775808"), (200, "18446744073709551616"),
          (200, "[1e300, -0.0, 0.1, 1E2, 12.5e-3]"), (200, "1e999"), (200, "not json"), (200, ""), (204, ""),
          (200, '{"a": 1} {"b": 2}'), (200, '{"a": 1, "a": 2}'), (200, b'{"a": "\xff"}'),
          (200, {"s": "\u009b31m\u202e\x1b"}),
          (404, {"error": {"message": "no such evaluation"}}), (410, {"error": "gone"}), (500, HTML),
          (599, ""), (503, [["down"]]), (401, {"error": {"message": "x\x1b[2Jy"}}),
          (200, ref.NO_ANSWER)])],
    # eval cancel
    Case("cancel", ["eval", "cancel", "e 1"], signed_in),
    *[Case(f"cancel answer {i}", ["eval", "cancel", "e"], signed_in,
           {("POST", "/v1/evaluations/e/cancellations"): [answer]})
      for i, answer in enumerate([(200, {"status": "cancelled"}), (200, {"status": 5}), (200, []), (200, "null"),
                                  (409, {"error": {"message": "already finished"}}), (200, ""),
                                  (200, ref.NO_ANSWER)])],
    # eval wait: the final statuses in one poll
    *[Case(f"wait {i}", ["eval", "wait", "e"], signed_in, get_one("e", (200, body)))
      for i, body in enumerate([{"status": "completed", "progress": {"completedEpisodes": 10, "totalEpisodes": 10}},
                                {"status": "failed"}, {"status": "cancelled", "progress": [1]},
                                {"status": "completed", "progress": {"completedEpisodes": "x", "totalEpisodes": None}}])],
    Case("wait on a terminal", ["eval", "wait", "e"], signed_in, get_one("e", (200, {"status": "completed"})),
         out_tty=True),
    # Ten seconds between polls; a line that did not change is not printed again.
    Case("wait through three polls", ["eval", "wait", "e"], signed_in,
         get_one("e", (200, {"status": "queued"}), (200, {"status": "queued"}), (200, {"status": "cancelled"})),
         polls=3),
    Case("wait 404", ["eval", "wait", "e"], signed_in, get_one("e", (404, {"error": {"message": "no"}}))),
    # eval list: the query as typed, any shape of answer
    Case("list", ["eval", "list"], signed_in),
    Case("list filters", ["eval", "list", "--limit", "0", "--status", "a b&c=d", "--q", "é+~*", "--tag", "k:v=1&x",
                          "--tag", ":", "--tag=a:b c"], signed_in),
    Case("list largest limit", ["eval", "list", "--limit", "4294967295"], signed_in),
    Case("list bad tag after a good one", ["eval", "list", "--tag", "a:b", "--tag", "c"], signed_in),
    Case("list empty tag", ["eval", "list", "--tag", ""], signed_in),
    Case("list json", ["eval", "list", "--json"], signed_in, listing([{"b": 1, "a": 2}], nextCursor="x")),
    *[Case(f"list answer {i}", ["eval", "list"], signed_in, answers)
      for i, answers in enumerate([
          listing([{"id": "e1", "status": "completed", "name": "n",
                    "progress": {"completedEpisodes": 3, "totalEpisodes": 10}}], nextCursor="c"),
          listing([5, "x", None, [], {}]),
          listing([{"id": 1, "status": None, "name": 5, "metadata": {"evaluationLabel": "l"}}], nextCursor=False),
          listing([{"id": "e", "metadata": "m"}], nextCursor=0),
          listing([{"id": "e", "progress": {"completedEpisodes": 18446744073709551615, "totalEpisodes": -1.5}}],
                  nextCursor=None),
          listing([{"id": "e", "progress": "3/4"}]),
          listing([{"id": "e", "status": "cancelled", "name": "\x1b[31mred"}]),
          listing({"id": "e"}, nextCursor="c"),
          {EVALS: [(200, [])]}, {EVALS: [(200, "5")]}, {EVALS: [(200, {"nextCursor": "c"})]},
          {EVALS: [(422, {"error": {"message": "bad filter"}})]},
      ])],
    Case("list on a terminal", ["eval", "list"], signed_in,
         listing([{"id": "e1", "status": "completed"}, {"id": "e2", "status": "failed"}, {"id": "e3", "status": "x"}],
                 nextCursor="c"), out_tty=True),
    # eval submit and preview
    Case("submit", ["eval", "submit", "{request}"], signed_in, request=REQUEST),
    Case("submit json", ["eval", "submit", "--json", "{request}"], signed_in, request=REQUEST),
    Case("submit json and wait", ["eval", "submit", "--json", "--wait", "{request}"], signed_in,
         {SUBMIT: [(201, {"id": "e/1"})], **get_one("e/1", (200, {"status": "failed"}))}, request="[]"),
    Case("submit and wait", ["eval", "submit", "--wait", "{request}"], signed_in,
         {SUBMIT: [(201, {"id": "e1", "warnings": ["w"]})], **get_one("e1", (200, {"status": "completed"}))},
         request="1"),
    *[Case(f"submit answer {i}", ["eval", "submit", "{request}"], signed_in, answers, request='"x"')
      for i, answers in enumerate([
          {SUBMIT: [(201, {"id": 7})]}, {SUBMIT: [(201, [])]}, {SUBMIT: [(201, {"id": None})]},
          {SUBMIT: [(201, {"id": "e", "warnings": "w"})]},
          {SUBMIT: [(201, {"id": "e", "warnings": ["a", 1, None, ["b"], "c\x1b"]})]},
          {SUBMIT: [(422, {"error": {"message": "bad request"}})]},
          {SUBMIT: [(201, "")]},
          {SUBMIT: [(201, ref.NO_ANSWER)]},
          {INFO_ROUTE: [INFO, (500, "x")]},
          {INFO_ROUTE: [INFO, (200, {"urls": {"dashboard": 5}})]},
          {INFO_ROUTE: [INFO, (200, {"urls": "https://x"})]},
          {INFO_ROUTE: [INFO, (200, [])]},
          {INFO_ROUTE: [INFO, (200, "not json")]},
          {INFO_ROUTE: [INFO, (200, {"urls": {"dashboard": "https://d.example/x/"}})]},
          {INFO_ROUTE: [INFO, (200, ref.NO_ANSWER)]},
      ])],
    Case("preview", ["eval", "submit", "--preview", "{request}"], signed_in, request=REQUEST),
    Case("preview and wait", ["eval", "submit", "--preview", "--wait", "{request}"], signed_in, request="{}"),
    Case("preview json", ["eval", "submit", "--preview", "--json", "{request}"], signed_in,
         {PREVIEW: [(200, {"workloads": [1], "estimates": {"b": 1, "a": 2}})]}, request="{}"),
    *[Case(f"preview answer {i}", ["eval", "submit", "--preview", "{request}"], signed_in, {PREVIEW: [answer]},
           request="{}")
      for i, answer in enumerate([(200, {}), (200, {"workloads": {"a": 1}, "estimates": [2, 1]}), (200, []),
                                  (200, {"workloads": [[], []], "estimates": None, "warnings": ["x"]}),
                                  (400, {"error": {"message": "no"}})])],
    Case("preview on a terminal", ["eval", "submit", "--preview", "{request}"], signed_in, request="{}", out_tty=True),
]


def test_evaluation_commands_against_the_reference(tmp_path):
    run_table(EVAL_CASES, tmp_path)


# ---------------------------------------------------------------- sign-in

DEVICE = ("POST", "/oauth/device")


def device_with(**fields):
    def answer(sc, s):
        body = {"device_code": "dev 1+", "user_code": "ABCD-EFGH", "verification_uri": sc.base + "/activate",
                "expires_in": 120, "interval": 0}
        for key, value in fields.items():
            if value is ref.NO_ANSWER:
                body.pop(key)
            else:
                body[key] = value
        return 200, body

    return answer


LOGIN_CASES = [
    # The platform as a careless user types it; every sign-in polls once, a second after the code.
    Case("login without scheme, with slashes and blanks", ["login", "--platform", " {bare}// "]),
    Case("login bare loopback address", ["login", "--platform", "{bare}"], xdg=True),
    Case("login from the environment into a named profile", ["login", "--profile", 'we"ird\\'],
         env={"TOVREL_PLATFORM_URL": "{base}"}),
    Case("login again keeps the default and the registry host", ["login", "--profile", "w"],
         lambda b: ref.Files(default_profile="default",
                             profiles={"w": {"platform_url": b, "registry_host": "r.example"}},
                             credentials={"w": {"access_token": "old", "refresh_token": "old"}})),
    Case("login pending then approved without identity", ["login", "--platform", "{base}"], None,
         {TOKEN: [(400, {"error": "authorization_pending"}), (400, {}), (400, "no json"),
                  (200, {"access_token": "a", "refresh_token": "r"})], ME: [(500, "down")]}),
    Case("login identity from the token when /v1/me fails", ["login", "--platform", "{base}"], None,
         {ME: [(200, {"subject": {}})]}),
    Case("login with a user but no organization", ["login", "--platform", "{base}"], None,
         {TOKEN: [(200, {"access_token": "a", "user": {"id": "u"}})], ME: [(401, "")]}),
    Case("login complete verification address", ["login", "--platform", "{base}"], None,
         {DEVICE: [device_with(verification_uri_complete="https://x.example/a?c=1", interval=None,
                               expires_in=61)],
          TOKEN: [(200, {"access_token": "a"})]}),
    # refusals before any token request
    Case("login blank platform", ["login", "--platform", "  "]),
    Case("login blank platform, named profile", ["login", "--profile", "w", "--platform", "/"]),
    Case("login expired code", ["login", "--platform", "{base}"], None, {DEVICE: [device_with(expires_in=0)]}),
    *[Case(f"login device answer {i}", ["login", "--platform", "{base}"], None, {DEVICE: [answer]})
      for i, answer in enumerate([
          device_with(expires_in=ref.NO_ANSWER), device_with(expires_in=900.0), device_with(expires_in=-1),
          device_with(expires_in=2**64), device_with(interval=-5), device_with(interval="5"),
          device_with(user_code=5), device_with(verification_uri=None), device_with(device_code=ref.NO_ANSWER),
          (200, ["d", "u", "v"]), (200, ""), (400, {"error": {"message": "unknown client"}}), (500, HTML),
          (200, ref.NO_ANSWER)])],
    Case("login untrusted device endpoint", ["login", "--platform", "{base}"], None,
         {INFO_ROUTE: [info_with(deviceAuthorizationEndpoint="http://10.1.1.1/d")]}),
    # the token answer
    *[Case(f"login token answer {i}", ["login", "--platform", "{base}"], None, {TOKEN: [answer]})
      for i, answer in enumerate([
          (200, {"refresh_token": "r"}), (200, {"access_token": None}), (400, {"error": "access_denied"}),
          (400, {"error": "expired_token"}), (400, {"error": "x", "error_description": "y"}),
          (200, ref.NO_ANSWER)])],
]


def test_sign_in_against_the_reference(tmp_path):
    run_table(LOGIN_CASES, tmp_path)
