"""An independent reference of the command tool's local state: the profiles of `config.toml`, the
tokens of `credentials.json`, the profile commands, docker's credential-helper operations that need
no platform, the registry host key and where docker's `config.json` lies.

Written from the rules alone, without the extension, in plain Python. A `State` holds what the two
files hold (the configuration as a `Config`, the credentials as a dict); `simulate` runs one command
line against it and returns the `Outcome` the tool must reach (exit status, out and err texts) with
the state changed as the tool must change it. The tests run the same command lines through the
tool and compare outcome and files.

Linux has no keychain: every credential goes to the private file. The reference follows the file
rules only.
"""

from __future__ import annotations

import copy
import json
import os
from dataclasses import dataclass, field

from platform_reference import quoted

IDENTITY_KEYS = ("user_id", "email", "first_name", "last_name", "organization_id", "organization_name")
NOT_FOUND = "credentials not found in native keychain"


class Failed(Exception):
    """A command that ends with "Error:" and exit status 1."""


# ---------------------------------------------------------------- records


@dataclass
class Profile:
    platform_url: str | None = None
    registry_host: str | None = None
    identity: dict | None = None  # the six texts, every key present


@dataclass
class Config:
    default_profile: str | None = None
    profiles: dict = field(default_factory=dict)  # name -> Profile

    def names(self):
        """Profile names in the byte order of their UTF-8 text."""
        return sorted(self.profiles, key=lambda n: n.encode())


def _record(value, keys, record):
    """A table matched by key, or an array of the values in field order."""
    if isinstance(value, dict):
        return [value.get(k) for k in keys]
    if isinstance(value, list):
        if len(value) > len(keys):
            raise ValueError(f"too many values for struct {record}")
        return list(value) + [None] * (len(keys) - len(value))
    raise ValueError(f"expected struct {record}")


def _text(value):
    if value is not None and not isinstance(value, str):
        raise ValueError("expected a string")
    return value


def config_from_toml(doc: dict) -> Config:
    """The configuration that a parsed `config.toml` (tomllib's dict) reads as."""
    c = Config(default_profile=_text(doc.get("default_profile")))
    profiles = doc.get("profiles", {})
    if not isinstance(profiles, dict):
        raise ValueError("profiles is no table")
    for name, value in profiles.items():
        url, host, ident = _record(value, ("platform_url", "registry_host", "identity"), "Profile")
        p = Profile(_text(url), _text(host))
        if ident is not None:
            fields = _record(ident, IDENTITY_KEYS, "Identity")
            p.identity = {k: _text(v) or "" for k, v in zip(IDENTITY_KEYS, fields)}
        c.profiles[name] = p
    return c


def config_keys(c: Config) -> list:
    """Every key the written file holds, as dotted paths in the order they must appear."""
    out = ["default_profile"] if c.default_profile is not None else []
    for name in c.names():
        p = c.profiles[name]
        if p.platform_url is not None:
            out.append(("profiles", name, "platform_url"))
        if p.registry_host is not None:
            out.append(("profiles", name, "registry_host"))
        if p.identity is not None:
            out += [("profiles", name, "identity", k) for k in IDENTITY_KEYS]
    return out


def credentials_text(creds: dict) -> str | None:
    """`credentials.json` as written: pretty, two blanks, names in byte order, no final line break;
    no file at all for no entries."""
    if not creds:
        return None
    doc = {n: {"access_token": creds[n][0], "refresh_token": creds[n][1]}
           for n in sorted(creds, key=lambda n: n.encode())}
    return json.dumps(doc, indent=2, ensure_ascii=False)


# ---------------------------------------------------------------- helpers


def registry_host_key(text: str) -> str:
    t = text.strip(" \t\n\r\f\v")
    if t[:8].lower() == "https://":
        t = t[8:]
    elif t[:7].lower() == "http://":
        t = t[7:]
    cuts = [i for i in (t.find("/"), t.find("?"), t.find("#")) if i >= 0]
    if cuts:
        t = t[:min(cuts)]
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in t)


def registry_username(identity: dict | None) -> str:
    return identity["user_id"] if identity and identity["user_id"] else "tovrel"


def docker_config_path(environ, home) -> str:
    """Where docker itself reads its client configuration: DOCKER_CONFIG when it names a directory
    (docker takes an empty value as unset), else ~/.docker."""
    d = environ.get("DOCKER_CONFIG")
    if d:
        return os.path.join(d, "config.json")
    return os.path.join(home, ".docker", "config.json")


# ---------------------------------------------------------------- commands


@dataclass
class State:
    config: Config
    creds: dict  # name -> (access, refresh)
    config_written: bool = False


@dataclass
class Outcome:
    status: int
    out: str | None = ""  # None: a text of the platform conversation
    err: str = ""


def profile_name(c: Config, explicit: str | None) -> str:
    if explicit is not None:
        return explicit
    return c.default_profile if c.default_profile is not None else "default"


def _profile_use(s: State, name: str) -> str:
    if name not in s.config.profiles:
        raise Failed(f"no profile named {quoted(name)}; run `tovrel login --profile <name>` to create it")
    s.config.default_profile = name
    s.config_written = True
    return f"✓ Using profile {quoted(name)} by default\n"


def _profile_remove(s: State, name: str) -> str:
    deleted = s.creds.pop(name, None) is not None
    if name not in s.config.profiles:
        if not deleted:
            raise Failed(f"no profile named {quoted(name)}")
        return f"✓ Removed profile {quoted(name)}\n"
    del s.config.profiles[name]
    was_default = s.config.default_profile == name
    if was_default:
        s.config.default_profile = None
    s.config_written = True
    out = f"✓ Removed profile {quoted(name)}\n"
    if was_default and s.config.profiles:
        out += "  Choose a new default with `tovrel profile use <name>`.\n"
    return out


def _logout(s: State, explicit: str | None) -> str:
    name = profile_name(s.config, explicit)
    if s.creds.pop(name, None) is not None:
        return f"✓ Signed out of profile {quoted(name)}\n"
    return f"Profile {quoted(name)} is already signed out.\n"


def _credential_list(s: State) -> str:
    hosts = {}
    for name in s.config.names():
        p = s.config.profiles[name]
        if p.registry_host is not None:
            hosts[p.registry_host] = registry_username(p.identity)
    return json.dumps(dict(sorted(hosts.items())), separators=(",", ":"), ensure_ascii=False) + "\n"


def simulate(state: State, args: list, stdin: str = "", environ=None) -> Outcome:
    """One command line that needs no platform; `state` is changed in place as the tool must."""
    environ = environ or {}
    s = state
    try:
        if args[:2] == ["profile", "use"]:
            return Outcome(0, _profile_use(s, args[2]))
        if args[:2] == ["profile", "remove"]:
            return Outcome(0, _profile_remove(s, args[2]))
        if args[0] == "logout":
            explicit = args[args.index("--profile") + 1] if "--profile" in args else environ.get("TOVREL_PROFILE")
            return Outcome(0, _logout(s, explicit))
        if args[:2] == ["registry", "credential-helper"]:
            op = args[2]
            if op == "list":
                return Outcome(0, _credential_list(s))
            if op in ("store", "erase"):
                return Outcome(0)
            if op == "get":
                key = registry_host_key(stdin.strip(" \t\n\r\f\v"))
                if not any(s.config.profiles[n].registry_host == key for n in s.config.names()):
                    return Outcome(1, NOT_FOUND + "\n")
                # A held host: the answer is the refresh's (Part of the platform conversation),
                # its failure written on one line of the out stream.
                return Outcome(1, None)
            raise Failed(f"unknown credential-helper operation {quoted(op)}")
    except Failed as e:
        return Outcome(1, "", f"Error: {e}\n")
    raise NotImplementedError(args)


def copy_state(s: State) -> State:
    return State(copy.deepcopy(s.config), dict(s.creds))
