"""Helpers for the command-tool tests: a clean home, captured streams, one call of run_cli."""

import json
import os
import subprocess
import sys
from dataclasses import dataclass

import tovrel._tovrel as m


class Capture:
    """A text stream that records what is written and says whether it is a terminal."""

    def __init__(self, tty=False):
        self.parts = []
        self.tty = tty

    def write(self, text):
        self.parts.append(text)
        return len(text)

    def flush(self):
        pass

    def isatty(self):
        return self.tty

    @property
    def text(self):
        return "".join(self.parts)


@dataclass
class Run:
    status: int
    out: str
    err: str


def run(args, *, out_tty=False, err_tty=False, stdout=None, stderr=None):
    out = stdout if stdout is not None else Capture(out_tty)
    err = stderr if stderr is not None else Capture(err_tty)
    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = out, err
    try:
        status = m.run_cli(args)
    finally:
        sys.stdout, sys.stderr = saved
    return Run(status, getattr(out, "text", ""), getattr(err, "text", ""))


def clean_env(monkeypatch, home):
    """A fresh HOME and no variable that the tool reads."""
    for key in list(os.environ):
        if key.startswith(("TOVREL_", "XDG_")) or key in ("NO_COLOR", "DOCKER_CONFIG"):
            monkeypatch.delenv(key, raising=False)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("TERM", "xterm-256color")


def config_path(home):
    return home / ".config" / "tovrel" / "config.toml"


def credentials_path(home):
    return home / ".local" / "share" / "tovrel" / "credentials.json"


def sign_in(home, mock, profile="default", identity=True):
    cfg = config_path(home)
    cfg.parent.mkdir(parents=True, exist_ok=True)
    text = f'[profiles.{profile}]\nplatform_url = "{mock.base}"\n'
    if identity:
        text += (f"[profiles.{profile}.identity]\n"
                 'user_id = "user_1"\nemail = "ada@example.com"\nfirst_name = "Ada"\nlast_name = "Lovelace"\n'
                 'organization_id = "org_a"\norganization_name = "Acme"\n')
    cfg.write_text(text)
    creds = credentials_path(home)
    creds.parent.mkdir(parents=True, exist_ok=True)
    creds.write_text(json.dumps({profile: {"access_token": mock.access, "refresh_token": mock.refresh}}))


def stored(home):
    return json.loads(credentials_path(home).read_text())


def subprocess_run(args, stdin="", entry="main", prefix=()):
    """The console entry in a child; `prefix` runs it through another command (as another user)."""
    code = f"import sys; from tovrel.__main__ import {entry}; sys.argv[0] = 'x'; sys.exit({entry}())"
    return subprocess.run([*prefix, sys.executable, "-c", code, *args], check=False, input=stdin, capture_output=True,
                          text=True, timeout=60, env=os.environ.copy())
