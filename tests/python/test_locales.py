"""The command tool and the extension in the locales users run them in. The interpreter takes
LC_CTYPE from the environment, and with it every C library call that classifies or converts
characters; Turkish locales are the usual trap (their small "I" is the dotless one)."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from cli_support import config_path, sign_in

# Built on demand with localedef (Debian's libc-bin and locales packages): a machine usually has
# neither compiled.
LOCALES = ["tr_TR.UTF-8", "tr_TR.ISO-8859-9"]


@pytest.fixture(scope="module")
def locale_dir(tmp_path_factory):
    if shutil.which("localedef") is None or not os.path.exists("/usr/share/i18n/locales/tr_TR"):
        pytest.skip("localedef and the locale sources are needed to build the Turkish locales")
    root = tmp_path_factory.mktemp("locales")
    for name in LOCALES:
        source, charset = name.split(".")
        p = subprocess.run(["localedef", "-i", source, "-f", charset, str(root / name)], capture_output=True,
                           text=True, timeout=120)
        if not (root / name).exists():
            pytest.skip(f"localedef could not build {name}: {p.stderr}")
    return root


def run_in_locale(locale_dir, name, entry, args, stdin="", **env):
    env = dict(os.environ, LOCPATH=str(locale_dir), LC_ALL=name, **env)
    env.pop("PYTHONUTF8", None)
    code = f"import sys; from tovrel.__main__ import {entry}; sys.argv[0] = 'x'; sys.exit({entry}())"
    return subprocess.run([sys.executable, "-c", code, *args], input=stdin.encode(), capture_output=True, env=env,
                          timeout=60)


@pytest.mark.parametrize("name", LOCALES)
def test_registry_host_keys_fold_ascii_capitals_in_every_locale(home, mock, locale_dir, name):
    # The key is the host in ASCII small letters. std::tolower left "I" as it was in tr_TR.UTF-8, so
    # docker's request for REGISTRY.EXAMPLE found no profile, and turned it into the byte 0xFD in
    # tr_TR.ISO-8859-9, which made config.toml unreadable for every later command.
    sign_in(home, mock)
    mock.routes[("GET", "/v1/registry/info")] = lambda req: (200, {"host": "Registry.EXAMPLE.Io:5000"})
    p = run_in_locale(locale_dir, name, "main", ["registry", "login"], PYTHONIOENCODING="utf-8")
    assert p.returncode == 0, p.stderr
    text = config_path(home).read_bytes().decode("utf-8")
    assert 'registry_host = "registry.example.io:5000"' in text

    p = run_in_locale(locale_dir, name, "docker_credential_helper", ["get"], stdin="https://REGISTRY.example.IO:5000/v2")
    assert p.returncode == 0, p.stdout + p.stderr
    assert p.stdout.decode() == (
        '{"ServerURL":"https://REGISTRY.example.IO:5000/v2","Username":"user_1","Secret":"at-2"}\n')


TABLE = ("Profiles\n"
         "   PROFILE  PLATFORM            STATUS      \n"
         "{rule}\n"
         "{diamond}  a        http://127.0.0.1:9  {circle} signed out\n"
         "\n"
         "{diamond} default profile\n")


@pytest.mark.parametrize("encoding, locale", [("ascii", None), ("latin-1", None), (None, "tr_TR.ISO-8859-9")])
def test_output_that_the_stream_cannot_encode_is_escaped_rather_than_a_failure(home, request, encoding, locale):
    # The command's marks and rules have no form in a single-byte charset (a locale's, or the one
    # PYTHONIOENCODING names): every command that printed one failed with UnicodeEncodeError, those
    # that had done their work by then (a sign-in, a submitted evaluation) included.
    config_path(home).parent.mkdir(parents=True)
    config_path(home).write_text('default_profile = "a"\n[profiles.a]\nplatform_url = "http://127.0.0.1:9"\n')
    env = dict(os.environ)
    env.pop("PYTHONIOENCODING", None)
    if encoding is not None:
        env["PYTHONIOENCODING"] = encoding
    if locale is not None:
        env.update(LOCPATH=str(request.getfixturevalue("locale_dir")), LC_ALL=locale)
    code = "import sys; from tovrel.__main__ import main; sys.argv[0] = 'x'; sys.exit(main())"
    p = subprocess.run([sys.executable, "-c", code, "profile", "list"], capture_output=True, env=env, timeout=60)
    assert (p.returncode, p.stderr) == (0, b"")
    assert p.stdout.decode("ascii") == TABLE.format(rule="\\u2500" * 44, diamond="\\u25c6", circle="\\u25cb")
    # What the stream can carry is written as it is.
    env["PYTHONIOENCODING"] = "utf-8"
    p = subprocess.run([sys.executable, "-c", code, "profile", "list"], capture_output=True, env=env, timeout=60)
    assert p.stdout.decode() == TABLE.format(rule="─" * 44, diamond="◆", circle="○")


@pytest.mark.parametrize("encoding", ["ascii", "latin-1"])
def test_json_that_the_stream_cannot_encode_stays_the_same_json(home, mock, encoding):
    # The escapes are JSON's own, and non-ASCII characters stand only in a JSON document's
    # strings: a script reading the answer gets the platform's texts whole.
    sign_in(home, mock)
    answer = {"id": "eval_1", "name": "d\u00e9j\u00e0 \u2500 \U0001f600", "tags": {"\u00fc\u2603": ["\u00ff"]}}
    mock.routes[("GET", "/v1/evaluations/eval_1")] = lambda req: (200, answer)
    env = dict(os.environ, PYTHONIOENCODING=encoding)
    code = "import sys; from tovrel.__main__ import main; sys.argv[0] = 'x'; sys.exit(main())"
    p = subprocess.run([sys.executable, "-c", code, "eval", "get", "eval_1"], capture_output=True, env=env,
                       timeout=60)
    assert (p.returncode, p.stderr) == (0, b""), p.stderr
    assert json.loads(p.stdout.decode(encoding)) == answer
    assert "\\u2603" in p.stdout.decode(encoding) and ("\u00e9" in p.stdout.decode(encoding)) == (encoding == "latin-1")
