"""The runtime prompt as the Windows tests read it back: the question the box asks
before the failure in brackets, and the report of dialog_probe.exe (key=value lines;
the text's line breaks and backslashes escaped).

    report = parse_report(path.read_text(encoding="utf-8"))
    report["text"].startswith(QUESTION)
"""

QUESTION = ("O Olvio precisa do Microsoft Edge WebView2, que não está instalado neste computador.\n\n"
            "Abrir a página da Microsoft para instalar?\n\n")


def parse_report(text):
    """{"buttons": {id: (centre x, centre y, label)}, "text", "owner", "icon"} as found."""
    report = {"buttons": {}}
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if key == "button":
            ident, left, top, right, bottom, label = value.split(" ", 5)
            report["buttons"][int(ident)] = ((int(left) + int(right)) // 2, (int(top) + int(bottom)) // 2, label)
        elif key == "text":
            report[key] = value.replace("\\n", "\n").replace("\\r", "\r").replace("\\\\", "\\")
        elif key in ("owner", "icon"):
            report[key] = value
    return report
