"""The console entries `tovrel` and `docker-credential-tovrel`."""

import sys


def main() -> int:
    from tovrel import _tovrel

    return int(_tovrel.run_cli(sys.argv[1:]))


def docker_credential_helper() -> int:
    """docker runs `docker-credential-tovrel OPERATION` with the request on standard input."""
    from tovrel import _tovrel

    return int(_tovrel.run_cli(["registry", "credential-helper", *sys.argv[1:]]))


if __name__ == "__main__":
    sys.exit(main())
