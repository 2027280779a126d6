"""Reading back a file a client or a peer writes, whether or not it has written it yet."""
import json
import pathlib


def text(path):
    """The file's text, or "" while there is no file."""
    path = pathlib.Path(path)
    return path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""


def json_lines(path):
    """One JSON value per line, [] while there is no file."""
    return [json.loads(line) for line in text(path).splitlines()]
