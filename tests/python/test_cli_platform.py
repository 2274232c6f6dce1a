"""The command tool against a mock platform and identity service on 127.0.0.1."""

import json
import os
import stat
import threading

from cli_support import config_path, credentials_path, run, sign_in, stored, subprocess_run
from mock_platform import MockPlatform
from other_user import as_other_user, as_user_without_rights, needs_root, unused_uid

# ---------------------------------------------------------------- sign-in


def test_login_device_flow(home, mock):
    mock.device_answers = [(400, {"error": "authorization_pending"})]
    r = run(["login", "--platform", f"127.0.0.1:{mock.port}"])
    assert r.status == 0, r.err
    assert r.err == ""
    path = credentials_path(home)
    assert r.out == (
        "Sign in to Tovrel\n"
        "  Profile       default\n"
        f"  Platform      {mock.base}\n"
        "\n"
        "Open this URL in your browser:\n"
        f"  {mock.base}/activate?code=ABCD-EFGH\n"
        "\n"
        "  Confirm code  ABCD-EFGH\n"
        "\n"
        "◌ Waiting for approval (expires in 2 min)\n"
        "\n"
        '✓ Signed in as profile "default"\n'
        f"  No usable OS keychain; credentials stored in {path} (mode 0600)\n"
        "  Next: tovrel registry login\n"
    )
    assert mock.paths() == ["GET /v1/info", "POST /oauth/device", "POST /oauth/token", "POST /oauth/token",
                            "GET /v1/me"]
    device, token = mock.requests[1], mock.requests[2]
    assert device.body == "client_id=client-1"
    assert device.content_type == "application/x-www-form-urlencoded"
    assert device.auth is None
    assert token.body == ("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
                          "&device_code=dev-1&client_id=client-1")
    assert mock.requests[4].auth == "Bearer at-1"
    assert stored(home) == {"default": {"access_token": "at-1", "refresh_token": "rt-1"}}
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert config_path(home).read_text() == (
        'default_profile = "default"\n'
        "\n[profiles.default]\n"
        f'platform_url = "{mock.base}"\n'
        "\n[profiles.default.identity]\n"
        'user_id = "user_1"\nemail = "ada@example.com"\nfirst_name = "Ada"\nlast_name = "Lovelace"\n'
        'organization_id = "org_a"\norganization_name = "Acme"\n'
    )


def test_login_refuses_untrusted_endpoints(home, mock):
    mock.info_extra = {"auth": {"cli": {"clientId": "c"}, "tokenEndpoint": "http://10.0.0.5/token"}}
    r = run(["login", "--platform", mock.base])
    assert r.status == 1
    assert r.err == ("Error: the platform advertised a non-https token endpoint (http://10.0.0.5/token); "
                     "refusing to send credentials to it\n")
    assert mock.paths() == ["GET /v1/info"]
    assert not credentials_path(home).exists()
    # A platform reached over plain http on another host is refused before any request.
    r = run(["login", "--platform", "http://platform.example"])
    assert r.status == 1 and r.out == ""
    assert r.err == ("Error: the platform http://platform.example is not https; "
                     "refusing to send credentials to it\n")


def test_login_denials_and_terminal_texts(home, mock, tmp_path, monkeypatch):
    # An interactive terminal opens http(s) addresses through xdg-open and prints a dot per pending answer.
    opened = tmp_path / "opened"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "xdg-open"
    fake.write_text(f'#!/bin/sh\necho "$1" >> {opened}\n')
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    monkeypatch.setenv("NO_COLOR", "1")
    mock.device_answers = [(400, {"error": "authorization_pending"}), (400, {"error": "access_denied"})]
    r = run(["login", "--platform", mock.base], out_tty=True)
    assert r.status == 1
    assert "✓ Browser opened\n  If it did not open, visit:\n" in r.out
    assert "(expires in 2 min).\n" in r.out  # one dot for the pending answer
    assert r.err == "Error: sign-in was declined\n"

    # A server's control characters never reach the terminal; a non-web address is never opened.
    def device(req):
        return 200, {"device_code": "d", "user_code": "AB\x1b[2JCD", "verification_uri": "file:///etc/passwd",
                     "expires_in": 60, "interval": 0}
    mock.routes[("POST", "/oauth/device")] = device
    mock.device_answers = [(400, {"error": "weird", "error_description": "x" * 400})]
    r = run(["login", "--platform", mock.base], out_tty=True)
    assert "Open this URL in your browser:\n  file:///etc/passwd\n" in r.out
    assert "AB\ufffd[2JCD" in r.out and "\x1b" not in r.out
    assert r.err == "Error: the token endpoint rejected the sign-in: weird: " + "x" * 293 + "\n"
    assert opened.read_text().splitlines() == [f"{mock.base}/activate?code=ABCD-EFGH"]


# ---------------------------------------------------------------- session


def test_token_refreshes_and_rotates(home, mock):
    sign_in(home, mock)
    r = run(["token"])
    assert (r.status, r.out, r.err) == (0, "at-1\n", "")
    refresh = mock.requests[1]
    assert mock.paths() == ["GET /v1/info", "POST /oauth/token"]
    assert refresh.body == "client_id=client-1&grant_type=refresh_token&refresh_token=rt-0"
    r = run(["token", "--json"], out_tty=True)
    assert r.out == json.dumps({"platform": mock.base, "token": "at-2"}, separators=(",", ":")) + "\n"
    assert mock.requests[3].body == "client_id=client-1&grant_type=refresh_token&refresh_token=rt-1"
    assert stored(home) == {"default": {"access_token": "at-2", "refresh_token": "rt-2"}}


def test_refused_refresh(home, mock):
    sign_in(home, mock)
    mock.refresh = "rt-other"
    r = run(["token"])
    assert (r.status, r.out) == (1, "")
    assert r.err == "Error: session refresh was rejected: invalid_grant: refresh token reused; run `tovrel login`\n"
    assert stored(home)["default"]["refresh_token"] == "rt-0"


def test_parallel_refreshes_never_race_the_rotating_token(home, mock):
    sign_in(home, mock)
    mock.refresh_delay = 0.3
    results = []

    def one():
        results.append(subprocess_run(["token"]))

    threads = [threading.Thread(target=one) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [p.returncode for p in results] == [0, 0, 0], [p.stderr for p in results]
    assert sorted(p.stdout for p in results) == ["at-1\n", "at-2\n", "at-3\n"]
    assert stored(home)["default"] == {"access_token": "at-3", "refresh_token": "rt-3"}


def test_whoami_verified_with_a_working_token(home, mock):
    sign_in(home, mock)
    before = config_path(home).stat().st_mtime_ns
    r = run(["whoami"])
    assert (r.status, r.err) == (0, "")
    assert r.out == (
        "Authentication\n"
        "  Profile       default (default)\n"
        f"  Platform      {mock.base}\n"
        "  Status        ● signed in\n"
        "  Account       ada@example.com\n"
        "  User          user_1\n"
        "  Organization  org_a\n"
        "  Session       ✓ verified\n"
    )
    assert mock.paths() == ["GET /v1/me"]
    assert config_path(home).stat().st_mtime_ns == before  # the same identity is not written again


def test_whoami_with_an_expired_token(home, mock):
    sign_in(home, mock)
    mock.access = "at-expired"  # the stored at-0 no longer works
    r = run(["whoami"])
    assert r.status == 0, r.out
    assert r.out.endswith("  Session       ✓ verified\n")
    assert mock.paths() == ["GET /v1/me", "GET /v1/info", "POST /oauth/token", "GET /v1/me"]
    assert stored(home)["default"]["access_token"] == "at-1"
    # A refused refresh shows its own text, not the 401.
    mock.access = "at-expired"
    mock.refresh = "rt-gone"
    r = run(["whoami"])
    assert r.status == 1 and r.err == ""
    assert r.out.endswith(
        "  Session       not verified — session refresh was rejected: invalid_grant: refresh token reused; "
        "run `tovrel login`\n")


# ---------------------------------------------------------------- organisations


def test_org_list_and_switch(home, mock):
    sign_in(home, mock)
    r = run(["org", "list"])
    assert r.status == 0, r.err
    assert r.out == (
        "Organizations\n"
        "  ● Acme org_a  not provisioned\n"
        "    Beta org_b  registry team-b\n"
        "\n"
        "  Switch with tovrel org switch <org_id>.\n"
    )
    assert mock.requests[-1].auth == "Bearer at-1"
    r = run(["org", "switch", "org_b"])
    assert (r.status, r.out) == (0, '✓ Profile "default" now uses Beta (org_b)\n'), r.err
    assert mock.requests[-2].body.endswith("&organization_id=org_b")
    assert 'organization_id = "org_b"\norganization_name = "Beta"\n' in config_path(home).read_text()
    r = run(["org", "switch", "org_zzz"])
    assert r.status == 1
    assert r.err == 'Error: the platform kept "org_b" active; is "org_zzz" an organization you belong to?\n'


# ---------------------------------------------------------------- evaluations


def test_eval_list(home, mock):
    sign_in(home, mock)
    mock.routes[("GET", "/v1/evaluations")] = lambda req: (200, {
        "items": [
            {"id": "eval_1", "status": "completed", "progress": {"completedEpisodes": 3, "totalEpisodes": 10},
             "name": "first"},
            {"id": "eval_2", "metadata": {"evaluationLabel": "second"}},
            {"id": "eval_3", "status": "a-very-long-status", "progress": {"completedEpisodes": 1}},
        ],
        "nextCursor": "c2",
    })
    r = run(["eval", "list", "--limit", "5", "--status", "running", "--tag", "a:b"])
    assert r.status == 0, r.err
    req = mock.requests[-1]
    assert (req.method, req.path, req.query, req.auth) == ("GET", "/v1/evaluations",
                                                           "limit=5&status=running&tag=a%3Ab", "Bearer at-1")
    assert r.out == (
        "eval_1  completed          3/10      first\n"
        "eval_2  ?               null/null    second\n"
        "eval_3  a-very-long-status       1/null    \n"
        "more: raise --limit or narrow the filter\n"
    )
    count = len(mock.requests)
    r = run(["eval", "list", "--tag", "team"])
    assert r.status == 1
    assert r.err == 'Error: --tag takes key:value, got "team"\n'
    assert mock.paths()[count:] == ["GET /v1/info", "POST /oauth/token"]  # refreshed, never listed


def test_eval_submit_preview_wait_cancel(home, mock, tmp_path):
    sign_in(home, mock)
    request = tmp_path / "request.json"
    request.write_text('{"env": "CartPole-v1", "episodes": 10}')
    r = run(["eval", "submit", str(request)])
    assert r.status == 0, r.err
    assert r.out == (
        "✓ Submitted eval_1\n"
        "  https://dash.example//evaluations/eval_1\n"
        "  warning: slow\n"
        "  warning: big\n"
    )
    submit = next(q for q in mock.requests if q.path == "/v1/evaluations")
    assert json.loads(submit.body) == {"env": "CartPole-v1", "episodes": 10}
    assert submit.content_type == "application/json"

    r = run(["eval", "submit", "--preview", "--wait", str(request)])
    assert (r.status, r.out) == (0, '3 workloads\n{\n  "a": 1,\n  "b": 2\n}\n  warning: w\n')

    mock.evaluation_statuses = [{"status": "completed", "progress": {"completedEpisodes": 10, "totalEpisodes": 10}}]
    p = subprocess_run(["eval", "submit", "-", "--wait", "--json"], stdin='{"from": "stdin"}')
    assert p.returncode == 0, p.stderr
    assert p.stdout == '{\n  "id": "eval_1",\n  "warnings": [\n    "slow",\n    3,\n    "big"\n  ]\n}\ncompleted  10/10 episodes\n'
    mock.evaluation_statuses = [{"status": "failed"}]
    r = run(["eval", "wait", "eval_1"])
    assert (r.status, r.out, r.err) == (1, "failed  null/null episodes\n", "")

    p = subprocess_run(["eval", "submit", "-"], stdin="not json")
    assert p.returncode == 1
    assert p.stderr.startswith("Error: parsing - as JSON: ")
    r = run(["eval", "submit", str(tmp_path / "missing.json")])
    assert r.err.startswith(f"Error: reading {tmp_path / 'missing.json'}: ")

    r = run(["eval", "cancel", "eval_1"])
    assert (r.status, r.out) == (0, "✓ eval_1 is cancelling\n")
    assert mock.requests[-1].body == "{}"


def test_eval_ids_are_one_path_segment(home, mock):
    sign_in(home, mock)
    r = run(["eval", "get", "../me"])
    assert r.status == 1
    assert mock.requests[-1].path == "/v1/evaluations/..%2Fme"
    assert r.err == "Error: GET /v1/evaluations/..%2Fme failed with HTTP 404 Not Found: no such evaluation\n"


def test_redirects_keep_the_token_at_home(home, mock):
    other = MockPlatform()
    try:
        other.routes[("GET", "/elsewhere")] = lambda req: (200, {"id": "x", "status": "completed"})
        mock.routes[("GET", "/v1/evaluations/moved")] = lambda req: (302, "", {"Location": other.base + "/elsewhere"})
        mock.routes[("GET", "/v1/evaluations/renamed")] = lambda req: (308, "", {"Location": "/v1/evaluations/eval_9"})
        mock.routes[("GET", "/v1/evaluations/eval_9")] = lambda req: (200, {"id": "eval_9"})
        sign_in(home, mock)
        # A request that carries the token never leaves its origin, not even without the token.
        r = run(["eval", "get", "moved"])
        assert (r.status, r.out) == (1, "")
        assert r.err == (f"Error: GET /v1/evaluations/moved: refusing a redirect to {other.base}/elsewhere: "
                         f"it leaves {mock.base} with a request that carries credentials or decides where they go\n")
        assert mock.requests[-1].auth == "Bearer at-1"
        assert other.requests == []
        # Within the origin a redirect is followed, the token with it.
        r = run(["eval", "get", "renamed"])
        assert (r.status, r.out) == (0, '{\n  "id": "eval_9"\n}\n'), r.err
        assert [(q.path, q.auth) for q in mock.requests[-2:]] == [("/v1/evaluations/renamed", "Bearer at-2"),
                                                                  ("/v1/evaluations/eval_9", "Bearer at-2")]
    finally:
        other.close()


# ---------------------------------------------------------------- registry


def test_registry_login_and_credential_helper(home, mock, tmp_path, monkeypatch):
    sign_in(home, mock)
    monkeypatch.setenv("PATH", "/usr/bin:/bin")  # no docker-credential-tovrel here
    docker = tmp_path / "docker" / "config.json"
    docker.parent.mkdir()
    docker.write_text('{"auths": {"x": {}}, "credHelpers": {"gcr.io": "gcloud"}}')
    docker.chmod(0o640)
    r = run(["registry", "login"])
    assert r.status == 0, r.err
    assert r.out == (
        "Container registry\n"
        "  Profile       default\n"
        f"  Platform      {mock.base}\n"
        "\n"
        "◌ Refreshing session…\n"
        "◌ Looking up registry…\n"
        "✓ Docker will authenticate to registry.example:5000 with the tovrel credential helper\n"
        f"  Registered in {docker}\n"
        "  Warning: docker-credential-tovrel is not on PATH; docker cannot invoke it. Install it alongside the "
        "tovrel binary.\n"
        "\n"
        "Push targets\n"
        "  • registry.example:5000/team-a\n"
    )
    assert docker.read_text() == (
        '{\n  "auths": {\n    "x": {}\n  },\n  "credHelpers": {\n    "gcr.io": "gcloud",\n'
        '    "registry.example:5000": "tovrel"\n  }\n}\n')
    assert stat.S_IMODE(docker.stat().st_mode) == 0o640
    assert 'registry_host = "registry.example:5000"' in config_path(home).read_text()

    helper = "docker_credential_helper"
    p = subprocess_run(["get"], stdin="https://registry.example:5000\n", entry=helper)
    assert p.returncode == 0, p.stdout + p.stderr
    assert p.stdout == ('{"ServerURL":"https://registry.example:5000","Username":"user_1","Secret":"at-2"}\n')
    p = subprocess_run(["get"], stdin="other.example\n", entry=helper)
    assert (p.returncode, p.stdout, p.stderr) == (1, "credentials not found in native keychain\n", "")
    p = subprocess_run(["list"], entry=helper)
    assert (p.returncode, p.stdout) == (0, '{"registry.example:5000":"user_1"}\n')
    p = subprocess_run(["store"], stdin='{"ServerURL": "x"}', entry=helper)
    assert (p.returncode, p.stdout, p.stderr) == (0, "", "")
    p = subprocess_run(["fetch"], stdin="x", entry=helper)
    assert (p.returncode, p.stdout) == (1, "")
    assert p.stderr == 'Error: unknown credential-helper operation "fetch"\n'
    # A new docker config is private; other registries' entries survive a second registration.
    docker.unlink()
    assert run(["registry", "login"]).status == 0
    assert stat.S_IMODE(docker.stat().st_mode) == 0o600
    # A refused refresh answers on the out stream with status 1.
    mock.refresh = "rt-gone"
    p = subprocess_run(["get"], stdin="registry.example:5000", entry=helper)
    assert p.returncode == 1 and p.stderr == ""
    assert p.stdout.startswith("session refresh was rejected: ")


def test_login_with_an_expired_code_sends_no_token_request(home, mock):
    answer = mock.device(None)[1]
    answer.update(expires_in=0)
    mock.routes[("POST", "/oauth/device")] = lambda req: (200, answer)
    r = run(["login", "--platform", mock.base])
    assert r.status == 1
    assert r.out.endswith("◌ Waiting for approval (expires in 0 min)\n")
    assert r.err == "Error: the sign-in code expired; run `tovrel login` again\n"
    assert "POST /oauth/token" not in mock.paths()
    assert not config_path(home).exists() and not credentials_path(home).exists()


def test_login_into_a_credential_folder_that_cannot_be_made(home, mock, tmp_path, monkeypatch):
    """The folder of credentials.json is made (and locked) before the file is written: a failure
    there is told as the failure of that write, under the file's name. (A configuration folder
    that cannot be made cannot be read either: every command fails reading config.toml.)"""
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("")
    monkeypatch.setenv("XDG_DATA_HOME", str(blocker))
    r = run(["login", "--platform", mock.base])
    folder = blocker / "tovrel"
    assert (r.status, r.err) == (1, f"Error: writing credential file {folder / 'credentials.json'}: "
                                    f"creating config directory {folder}: Not a directory\n")
    # The configuration is saved before the credentials.
    assert config_path(home).exists()


@needs_root
def test_a_store_in_folders_of_another_user(home, mock):
    """Files another user keeps and lets this one read: a change fails naming the file that it
    would write, and a refresh fails before it spends the stored refresh token."""
    sign_in(home, mock)
    config, creds = config_path(home), credentials_path(home)
    config.write_text(config.read_text() + f'[profiles.b]\nplatform_url = "{mock.base}"\n')
    for folder in (home, config.parent.parent, config.parent, creds.parent.parent.parent, creds.parent.parent,
                   creds.parent):
        folder.chmod(0o755)
    before = config.read_text(), creds.read_text()
    denied = "Operation not permitted"
    for args, said in [
        (["token"], f"saving refreshed credentials: writing credential file {creds}: "
                    f"securing config directory {creds.parent}: {denied}"),
        (["profile", "remove", "default"], f"deleting credential file {creds}: "
                                           f"securing config directory {creds.parent}: {denied}"),
        (["profile", "use", "default"], f"writing config {config}: securing config directory {config.parent}: {denied}"),
        # Nothing to refresh is told as such, before the folder is looked at.
        (["token", "--profile", "b"], 'profile "b" is not signed in; run `tovrel login --profile b`'),
    ]:
        p = subprocess_run(args, prefix=as_other_user())
        assert (p.returncode, p.stdout, p.stderr) == (1, "", f"Error: {said}\n"), args
    assert (config.read_text(), creds.read_text()) == before
    assert "POST /oauth/token" not in mock.paths()


def test_submit_without_an_id(home, mock, tmp_path):
    sign_in(home, mock)
    mock.routes[("POST", "/v1/evaluations")] = lambda req: (201, {"id": 7})
    request = tmp_path / "r.json"
    request.write_text("{}")
    r = run(["eval", "submit", "--json", str(request)])
    assert (r.status, r.out, r.err) == (1, "", "Error: submit response has no id\n")


def test_registry_login_refusals_leave_docker_config_alone(home, mock, tmp_path):
    # Without a platform nothing is written and the platform is never asked.
    r = run(["registry", "login", "--profile", "work"])
    assert (r.status, r.out) == (1, "")
    assert r.err == 'Error: profile "work" has no configured platform; run `tovrel login --profile work --platform <url>`\n'
    assert mock.requests == []
    sign_in(home, mock)
    docker = tmp_path / "docker" / "config.json"
    docker.parent.mkdir()
    for text, message in [
        ("[1, 2]", f"docker config {docker} is not a JSON object"),
        ('{"credHelpers": ["x"]}', f"credHelpers in docker config {docker} is not a JSON object"),
        ("{", f"parsing docker config {docker}: "),
    ]:
        docker.write_text(text)
        r = run(["registry", "login"])
        assert r.status == 1 and r.err.startswith("Error: " + message), (text, r.err)
        assert r.err.count("\n") == 1 and r.out.endswith("◌ Looking up registry…\n")
        assert docker.read_text() == text
        # The host is remembered before docker's file is looked at.
        assert 'registry_host = "registry.example:5000"' in config_path(home).read_text()


def test_registry_login_keeps_a_docker_config_it_may_not_write(home, mock, tmp_path):
    """A write-protected config.json of the user's own (docker's file kept from changes) is
    refused as writing it in place would be, and left as it was; the rename that writes it
    needs only the folder, and replaced it. Under root the command runs as the user whose
    files these are."""
    sign_in(home, mock)
    docker = tmp_path / "docker" / "config.json"
    docker.parent.mkdir()
    docker.write_text('{"auths": {}}')
    docker.chmod(0o444)
    if os.geteuid() == 0:
        for path in (tmp_path, *tmp_path.rglob("*")):
            os.lchown(path, unused_uid(), unused_uid())
    p = subprocess_run(["registry", "login"], prefix=as_user_without_rights())
    assert (p.returncode, p.stderr) == (1, f"Error: writing docker config {docker}: Permission denied\n")
    assert docker.read_text() == '{"auths": {}}'
    assert os.listdir(docker.parent) == ["config.json"]


def test_login_polling_reads_each_denial(home, mock, monkeypatch):
    monkeypatch.setenv("PATH", "/nonexistent")  # no browser to open
    monkeypatch.setenv("NO_COLOR", "1")
    # Pending, an empty code, an empty object and an object without the denial's keys each print a
    # dot; a body that is no JSON or has a code of the wrong type is skipped silently.
    mock.device_answers = [
        (400, {"error": "authorization_pending"}),
        (400, {"error": ""}),
        (400, {}),
        (400, {"message": "x"}),
        (400, "not json"),
        (400, {"error": 5}),
        (400, {"error": "expired_token"}),
    ]
    r = run(["login", "--platform", mock.base], out_tty=True)
    assert r.status == 1
    assert r.out.endswith("◌ Waiting for approval (expires in 2 min)....\n")
    assert r.err == "Error: the sign-in code expired; run `tovrel login` again\n"
    assert mock.paths().count("POST /oauth/token") == 7
    assert not config_path(home).exists() and not credentials_path(home).exists()
    # Codes are compared exactly: another case is a rejection, with the code alone when the
    # description is blank.
    mock.device_answers = [(400, {"error": "Authorization_Pending", "error_description": "  "})]
    r = run(["login", "--platform", mock.base])
    assert r.err == "Error: the token endpoint rejected the sign-in: Authorization_Pending\n"
    assert r.out.endswith("(expires in 2 min)\n")


def test_refresh_failure_texts(home, mock):
    sign_in(home, mock)
    creds = credentials_path(home)
    signed_in = {"default": {"access_token": "at-0", "refresh_token": "rt-0"}}
    refused = "Error: session refresh returned HTTP {} with an invalid response: "
    for tokens, answer, err in [
        ({"default": {"access_token": "at-0", "refresh_token": " \t"}}, None,
         'Error: profile "default" has no refresh token; run `tovrel login`\n'),
        (None, None, 'Error: profile "default" is not signed in; run `tovrel login`\n'),
        (signed_in, (500, "oops"), refused.format("500 Internal Server Error")),
        (signed_in, (418, '"a text"'), refused.format("418 I'm a teapot")),
        (signed_in, (200, {"refresh_token": "x"}), "Error: parsing session refresh response: missing field `access_token`\n"),
    ]:
        if tokens is None:
            creds.unlink(missing_ok=True)
        else:
            creds.write_text(json.dumps(tokens))
        mock.requests.clear()
        mock.routes[("POST", "/oauth/token")] = (lambda a: lambda r: a)(answer)
        r = run(["token"])
        assert (r.status, r.out) == (1, ""), err
        assert r.err.startswith(err) and r.err.count("\n") == 1, (err, r.err)
        # Nothing is sent without a usable refresh token; a failed refresh keeps the stored tokens.
        assert mock.paths() == ([] if answer is None else ["GET /v1/info", "POST /oauth/token"])
        assert (json.loads(creds.read_text()) if creds.exists() else None) == tokens
    r = run(["token", "--profile", "other"])
    assert (r.status, r.err) == (1, 'Error: profile "other" has no configured platform\n')


def test_whoami_of_a_signed_in_profile_without_platform(home):
    config_path(home).parent.mkdir(parents=True)
    config_path(home).write_text('[profiles.np.identity]\nuser_id = ""\nemail = ""\norganization_id = ""\n')
    credentials_path(home).parent.mkdir(parents=True)
    credentials_path(home).write_text(json.dumps({"np": {"access_token": "a", "refresh_token": "r"}}))
    r = run(["whoami", "--profile", "np"])
    assert (r.status, r.err) == (1, "")
    # Account and User are left out when empty; Organization is always shown.
    assert r.out == (
        "Authentication\n"
        "  Profile       np\n"
        "  Platform      not configured\n"
        "  Status        ● signed in\n"
        "  Organization  \n"
        '  Session       not verified — profile "np" has no configured platform\n'
    )


def test_registry_login_refuses_an_answer_without_host(home, mock, tmp_path):
    sign_in(home, mock)
    docker = tmp_path / "docker" / "config.json"
    for host in ["", "  ", "https:///v2/", "HTTP://?x"]:
        mock.routes[("GET", "/v1/registry/info")] = (lambda h: lambda r: (200, {"host": h}))(host)
        r = run(["registry", "login"])
        assert r.status == 1, (host, r.out)
        assert r.err == f"Error: the platform named no registry host (host {json.dumps(host)})\n"
        assert "Docker will authenticate" not in r.out
        assert "registry_host" not in config_path(home).read_text()
        assert not docker.exists()


def test_eval_list_shapes_colours_and_untouched_filters(home, mock):
    sign_in(home, mock)
    # No items: only the muted line, even with a cursor; filters are sent as typed.
    for body in ({"nextCursor": "c"}, {"items": [], "nextCursor": "c"}):
        mock.routes[("GET", "/v1/evaluations")] = (lambda b: lambda req: (200, b))(body)
        r = run(["eval", "list", "--tag", ":x", "--tag", "x:", "--q", " a b "])
        assert (r.status, r.out, r.err) == (0, "no evaluations\n", "")
        assert mock.requests[-1].query == "limit=25&q=+a+b+&tag=%3Ax&tag=x%3A"
    items = [
        {"id": "e1", "status": "completed", "name": "n"},
        {"id": "e2", "status": "failed"},
        {"id": 5, "status": "cancelled", "progress": {"completedEpisodes": "x", "totalEpisodes": [1]}},
        {"id": "e4", "status": "running", "metadata": {"evaluationLabel": 7}},
    ]
    mock.routes[("GET", "/v1/evaluations")] = lambda req: (200, {"items": items, "nextCursor": None})
    r = run(["eval", "list"], out_tty=True)
    # Padding comes before colour; only final statuses are coloured.
    assert r.out == (
        "e1  \x1b[32mcompleted   \x1b[0m    null/null    n\n"
        "e2  \x1b[33mfailed      \x1b[0m    null/null    \n"
        '?  \x1b[33mcancelled   \x1b[0m     "x"/[1]     \n'
        "e4  running         null/null    \n"
    )
    r = run(["eval", "list", "--json"], out_tty=True)
    assert r.out == json.dumps({"items": items, "nextCursor": None}, indent=2, sort_keys=True) + "\n"


def test_eval_submit_without_dashboard_get_and_cancel(home, mock, tmp_path):
    sign_in(home, mock)
    answers = [mock.info, lambda r: (503, "<html>down</html>")]  # sign-in configuration, then the dashboard
    mock.routes[("GET", "/v1/info")] = lambda r: (answers.pop(0) if answers else mock.info)(r)
    request = tmp_path / "r.json"
    request.write_text("[1]")
    r = run(["eval", "submit", str(request)])
    assert (r.status, r.out, r.err) == (0, "✓ Submitted eval_1\n  warning: slow\n  warning: big\n", "")
    assert json.loads(next(q for q in mock.requests if q.path == "/v1/evaluations").body) == [1]
    mock.routes[("GET", "/v1/evaluations/e1")] = lambda req: (200, {"z": 1, "a": {"y": 2, "b": [3]}})
    r = run(["eval", "get", "e1"], out_tty=True)
    assert (r.status, r.out) == (0, '{\n  "a": {\n    "b": [\n      3\n    ],\n    "y": 2\n  },\n  "z": 1\n}\n')
    mock.routes[("POST", "/v1/evaluations/e1/cancellations")] = lambda req: (200, {"status": "cancelled"})
    r = run(["eval", "cancel", "e1"], out_tty=True)
    assert (r.status, r.out) == (0, "\x1b[32m✓\x1b[0m e1 is cancelled\n")


def test_org_list_and_switch_edges(home, mock):
    sign_in(home, mock)
    hint = "\n  Switch with \x1b[1mtovrel org switch <org_id>\x1b[0m.\n"
    for organizations, out, err in [
        ([], "\x1b[1mOrganizations\x1b[0m\n" + hint, ""),
        # The array form of a membership; every active one is marked; nothing is aligned.
        ([["N", "p", "ns", True], {"providerId": "q", "active": True}],
         "\x1b[1mOrganizations\x1b[0m\n"
         "  \x1b[32m●\x1b[0m \x1b[1mN\x1b[0m p  \x1b[2mregistry ns\x1b[0m\n"
         "  \x1b[32m●\x1b[0m \x1b[1m\x1b[0m q  \x1b[2mnot provisioned\x1b[0m\n" + hint, ""),
        ([{"providerId": "p"}], "", "Error: parsing listing organizations response: missing field `active`\n"),
        ([{"providerId": "p", "active": None}], "", "Error: parsing listing organizations response: "),
    ]:
        mock.routes[("GET", "/v1/me/organizations")] = (lambda o: lambda r: (200, {"organizations": o}))(organizations)
        r = run(["org", "list"], out_tty=True)
        assert (r.status, r.out) == (0 if out else 1, out)
        assert r.err.startswith(err) and r.err.count("\n") == (1 if err else 0)
    # An organization without id is known by its provider id; without a name the line ends in the id.
    mock.routes[("GET", "/v1/me")] = lambda r: (
        200, {"subject": {"id": "user_1"}, "organization": {"id": None, "providerId": "org_b"}})
    r = run(["org", "switch", "org_b"])
    assert (r.status, r.out) == (0, '✓ Profile "default" now uses org_b\n')
    assert 'organization_id = "org_b"\norganization_name = ""\n' in config_path(home).read_text()
    mock.routes[("GET", "/v1/me")] = lambda r: (200, {"subject": {"id": "user_1"}, "organization": None})
    r = run(["org", "switch", "org_b"])
    assert (r.status, r.out) == (1, "")
    assert r.err == 'Error: the platform kept "" active; is "org_b" an organization you belong to?\n'


def test_login_with_huge_lifetimes_and_intervals(home, mock):
    # Lifetimes and intervals up to the largest whole number read as very long waits, never as
    # an expired code or no wait at all.
    big = 2**64 - 1
    for expires, interval, minutes, paths, status in [
        (big, 0, 307445734561825861, ["POST /oauth/token", "GET /v1/me"], 0),
        (2**63, 0, 153722867280912931, ["POST /oauth/token", "GET /v1/me"], 0),
        (1, big, 1, [], 1),
        (1, 2**63, 1, [], 1),
    ]:
        def device(req, expires=expires, interval=interval):
            return 200, {"device_code": "d", "user_code": "U", "verification_uri": mock.base + "/a",
                         "expires_in": expires, "interval": interval}

        mock.routes[("POST", "/oauth/device")] = device
        mock.requests.clear()
        r = run(["login", "--platform", mock.base])
        assert f"◌ Waiting for approval (expires in {minutes} min)\n" in r.out, (expires, interval)
        assert r.status == status, (expires, interval, r.err)
        assert mock.paths()[2:] == paths, (expires, interval)
        if status:
            assert r.err == "Error: the sign-in code expired; run `tovrel login` again\n"


def test_platform_requests_without_an_answer(home, mock):
    sign_in(home, mock)
    mock.server.handle_error = lambda *a: None  # the dropped connections below are intended

    def drop(req):
        raise ConnectionAbortedError("no answer")

    mock.routes[("GET", "/v1/evaluations")] = drop
    mock.routes[("POST", "/v1/evaluations/e1/cancellations")] = drop
    for args, label in [(["eval", "list", "--tag", "a:b"], "GET /v1/evaluations"),
                        (["eval", "cancel", "e1"], "POST /v1/evaluations/e1/cancellations")]:
        r = run(args)
        assert (r.status, r.out) == (1, "")
        # The path without base or query, then the base; the refresh before it is kept.
        assert r.err.startswith(f"Error: {label}: could not reach {mock.base}: "), r.err
    assert stored(home)["default"] == {"access_token": "at-2", "refresh_token": "rt-2"}
