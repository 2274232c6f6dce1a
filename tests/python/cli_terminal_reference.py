"""A small, independent statement of what the command tool and the terminal view must do with
a terminal, written from their description rather than from the extension's code:
test_cli_terminal_reference.py compares the extension with it over tables of inputs.

- the colour rule of one output stream (a terminal, NO_COLOR, TERM);
- which stream and which status each kind of parser outcome gets;
- the characters that text from outside (a peer, a file, a caller, an environment) may never
  bring to a terminal raw, and how the tool shows such text instead.
"""

from __future__ import annotations

# ---- colour


def colour_on(is_terminal: bool, no_color: bytes | None, term: bytes | None) -> bool:
    """Colour codes only on a terminal, unless NO_COLOR holds a non-empty value (any bytes,
    UTF-8 or not) or TERM is exactly b"dumb". The environment is not read for a stream that is
    not a terminal."""
    if not is_terminal:
        return False
    if no_color:  # None and b"" leave colour on
        return False
    return term != b"dumb"


# ---- parser outcomes

# kind of outcome -> (status, the stream that carries the parser's text)
PARSER_OUTCOMES = {
    "help": (0, "out"),  # a requested help display
    "version": (0, "out"),  # a requested version display
    "usage": (2, "err"),  # everything else the parser says: unknown words, missing commands
}


# ---- text from outside on a terminal


def unsafe_for_terminal(ch: str) -> bool:
    """C0 controls, DEL and C1 controls (they start, end or are escape sequences: a title, a
    cleared screen, a moved cursor) and the bidirectional embeddings, overrides and isolates
    (they reorder what is shown)."""
    c = ord(ch)
    return c < 0x20 or 0x7F <= c < 0xA0 or 0x202A <= c <= 0x202E or 0x2066 <= c <= 0x2069


def terminal_safe(text: str) -> str:
    """Text from outside as the tool shows it in human output: every unsafe character becomes
    U+FFFD, every other character stays."""
    return "".join("\ufffd" if unsafe_for_terminal(ch) else ch for ch in text)


def log_escaped(text: str) -> str:
    """Text from outside as a log line shows it: C0 controls and DEL as \\xNN (\\n, \\r and \\t by
    name), C1 controls and the bidirectional controls as \\u{hex}; every other character stays."""
    named = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}
    out = []
    for ch in text:
        c = ord(ch)
        if ch in named:
            out.append(named[ch])
        elif c < 0x20 or c == 0x7F:
            out.append(f"\\x{c:02x}")
        elif unsafe_for_terminal(ch):
            out.append(f"\\u{{{c:x}}}")
        else:
            out.append(ch)
    return "".join(out)


def unsafe_in(text: str, allowed: str = "\n") -> set[str]:
    """The unsafe characters of `text`, leaving out those the tool itself writes there (line
    breaks; for a colour stream the ESC of its own codes, which the caller strips first)."""
    return {ch for ch in text if unsafe_for_terminal(ch) and ch not in allowed}


# A text that tries each way of acting on a terminal: a window title (OSC ... BEL), a cleared
# screen (CSI), the one-character CSI of C1, NEL, a right-to-left override and an isolate, DEL.
HOSTILE = "a\x1b]0;pwned\x07b\x1b[2Jc\u009b31md\u0085e\u202ef\u2066g\x7fh"
