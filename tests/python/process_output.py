"""Reading what a child process printed after some of its lines were read."""
import threading


def read_rest(proc, timeout=30):
    """The rest of a process's output (stdout, stderr) once it ends, read
    through the text streams that earlier readline() calls used:
    communicate() reads the pipes themselves and misses lines that readline()
    had already buffered. A process that does not end within `timeout` fails
    with TimeoutExpired."""
    out, err = [], []
    readers = [threading.Thread(target=lambda: out.append(proc.stdout.read()), daemon=True),
               threading.Thread(target=lambda: err.append(proc.stderr.read()), daemon=True)]
    for reader in readers:
        reader.start()
    proc.wait(timeout)
    for reader in readers:
        reader.join(timeout)
    return (out[0] if out else ""), (err[0] if err else "")
