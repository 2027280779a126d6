"""End-to-end journeys: the client built for the simulated restaurant network runs
under Xvfb inside it, with the restaurant-server simulator serving the demo web
application (testbed/demo_app), a notification server of the test's own on a private
session bus, and the cloud simulator as its cloud. Assertions read what the peers
saw, cliente.json and the files; every stage leaves a screenshot in ARTIFACTS.

/usr/bin/python3 tests/e2e/linux/journey_test.py found|typed --client E2E_CLIENT --pki PKI_DIR
    --cloud-ca FILE --artifacts DIR

found: the loading page, discovery, the app, the HTTP bridge, a blob download, the
       background poll by focus, a call notification with the urgency hint, saves
       that must not plant hidden files in the home folder or open anything but a
       real PDF (with the PDF application), the theme
       across a restart, and an update's banner whose "Reiniciar" starts the new build
       (the update cycle runs at start and then every 30 minutes, so the build is
       published before the second start and downloaded slowly: it is installed while
       the server page is on screen).
typed: nothing to find; the failure card names every stage; a typed address connects;
       an opaque address of the app's scheme that names another host reaches nothing.
reconnect: the server at .150 stops: the lost banner within its bound while the app's
       bridge calls get status 0; back at .150: the banner goes, the page stays; a host
       with another key at .150 is never accepted; the server at .151 with the same key
       is found, cliente.json names it and the page reloads from it; a reload while the
       server is away shows the reconnecting page, then the app once it is back. Prints
       the times as "figure:" lines (bench/run-reconnect-bench reads them).

Needs root (namespaces); exits 77 without it.
"""
import argparse
import base64
import datetime
import hashlib
import json
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from cryptography import x509

import network
import peer_process
import read_back
from client_home import SettingsHome
from discovery_network import LAN
from journey_servers import NOT_FOUND_LINES, JourneyServers
from waits import wait_for

TESTBED = pathlib.Path(__file__).resolve().parents[3] / "testbed"
PYTHON = "/usr/bin/python3"
LIGHT_BG = "#F6F3EE"
DARK_BG = "#161412"
ACCENT = "#C2410C"
APP_BG = "#1D4E89"  # testbed/demo_app/style.css
BANNER_BG = "#1C1A17"
LOST_BG = "#7C2D12"  # the lost-server banner (assets/bridge.js)
LOST_PIXELS = 3000
# The watch's probes come every 5 s and three failures in a row mean lost: the last
# verdict is in by 15 s plus a probe's limit (1.5 s) after the watch began, which is
# at most a second after the server stopped (the demo app calls the bridge every
# second); a screenshot takes up to a second more.
PROBE_EVERY = 5.0
APP_CALL_EVERY = 1.0  # the demo app's command fetch, the first request to go unanswered
LOST_BOUND = 3 * PROBE_EVERY + 1.5
LOST_SLACK = 2.5
DISCOVERY_EVERY = 60.0
# --ink2 of the light theme, the progress line's colour: some pixels of it mean a step text is shown.
STEP_INK = "#6F6A62"
PAGE_PIXELS = 100000
URGENCY_HINT = 1 << 8  # XUrgencyHint in WM_HINTS
NEW_VERSION = "1.0.12"
DOWNLOAD_NAME = "relatorio-mesa-7.csv"
DOWNLOAD_TEXT = "mesa;item;valor\n7;Feijoada;59,90\n7;Guaraná;8,00\n"
CALL_TEXT = "Mesa 7 chamou o garçom"
PDF_TEXT = "%PDF-1.4\n%äüöß\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n"
# What a hostile page would save as "application/pdf" to have it run.
LAUNCHER_TEXT = "[Desktop Entry]\nType=Application\nName=x\nExec=/bin/true\n"


class Desktop:
    """Xvfb, a session bus with the notification server, and a home folder with a
    Downloads folder, for clients started in the network's client namespace."""

    def __init__(self, work, artifacts):
        from xsession import XSession

        self.work, self.artifacts = pathlib.Path(work), pathlib.Path(artifacts)
        self.settings = SettingsHome(self.work / "home")
        self.home, self.config_home = self.settings.home, self.settings.config_home
        self.downloads = self.home / "Downloads"
        self.downloads.mkdir()
        (self.config_home / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        # Default applications that record what they were asked to open: one for
        # PDFs, one for the types a page's disguised file really has.
        self.data_home = self.home / "data"
        self.pdf_opened = self.work / "pdf-aberto.txt"
        self.other_opened = self.work / "outro-aberto.txt"
        (self.data_home / "applications").mkdir(parents=True)
        for name, record, types in (("olvio-pdf.desktop", self.pdf_opened, "application/pdf;"),
                                    ("olvio-outro.desktop", self.other_opened,
                                     "application/x-desktop;text/plain;text/html;")):
            (self.data_home / "applications" / name).write_text(
                "[Desktop Entry]\nType=Application\nName=Recorder\n"
                f"Exec=/bin/sh -c 'echo \"$1\" >> {record}' sh %f\nMimeType={types}\n")
        (self.config_home / "mimeapps.list").write_text(
            "[Default Applications]\napplication/pdf=olvio-pdf.desktop\n"
            "application/x-desktop=olvio-outro.desktop\ntext/plain=olvio-outro.desktop\n"
            "text/html=olvio-outro.desktop\n")
        self.notifications = self.work / "notifications.jsonl"
        self.x = XSession.for_namespaces()
        self.processes = []
        # A path socket, which a client in another network namespace can reach.
        self.bus_address = f"unix:path={self.work / 'bus'}"
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address",
                                f"--address={self.bus_address}"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.processes.append(bus)
        self._read_line(bus, "dbus-daemon")
        server = subprocess.Popen([PYTHON, str(TESTBED / "notification_server.py"), str(self.notifications)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.bus_address})
        self.processes.append(server)
        assert self._read_line(server, "notification server") == b"ready\n"
        self.other = self.x.decoy_window()
        self.shots = 0

    @staticmethod
    def _read_line(popen, what):
        line = peer_process.first_line(popen, 20)
        assert line, f"{what} did not start"
        return line

    def env(self):
        return self.x.env({"PATH": "/usr/bin:/bin", **self.settings.env(), "XDG_DATA_HOME": str(self.data_home),
                           "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1",
                           "DBUS_SESSION_BUS_ADDRESS": self.bus_address})

    def screenshot(self, name):
        self.shots += 1
        path = self.artifacts / f"{self.shots:02d}-{name}.png"
        self.x.screenshot(str(path))
        return path, self.x.colour_counts(str(path))

    def wait_screen(self, name, check, timeout):
        """Screenshots until check(counts) holds; the last one is kept as the stage's."""
        deadline = time.monotonic() + timeout
        while True:
            path, counts = self.screenshot(name)
            if check(counts):
                return counts
            if time.monotonic() >= deadline:
                raise AssertionError(f"screen never showed {name}; see {path}")
            path.unlink()
            self.shots -= 1
            time.sleep(0.3)

    def focus(self, window):
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window.id)], env=self.x.env(), check=True,
                       timeout=20)

    def urgent(self, window):
        hints = window.get_wm_hints()
        return bool(hints and hints.flags & URGENCY_HINT)

    def key(self, window, *keys):
        self.focus(window)  # keys go through XTEST to the focused window: GTK drops sent events
        subprocess.run(["xdotool", "key", "--delay", "60", *keys], env=self.x.env(),
                       check=True, timeout=20)

    def type(self, text):
        subprocess.run(["xdotool", "type", "--delay", "60", text], env=self.x.env(), check=True, timeout=20)

    def click(self, x, y):
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], env=self.x.env(),
                       check=True, timeout=20)

    def click_in(self, window, x, y):
        origin = self.x.x.screen().root.translate_coords(window, 0, 0)
        self.click(origin.x + x, origin.y + y)

    def clipboard(self, timeout=5.0):
        """The CLIPBOARD selection as text, asked for as UTF8_STRING."""
        from Xlib import X
        d = self.x.x
        target, prop = d.intern_atom("UTF8_STRING"), d.intern_atom("OLVIO_CLIPBOARD")
        self.other.convert_selection(d.intern_atom("CLIPBOARD"), target, prop, X.CurrentTime)
        d.flush()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while d.pending_events():
                event = d.next_event()
                if event.type == X.SelectionNotify:
                    if event.property == X.NONE:
                        return None
                    value = self.other.get_full_property(prop, X.AnyPropertyType)
                    return value.value.decode("utf-8") if value else None
            time.sleep(0.05)
        return None

    def find_colour(self, colour, left, top, width, height):
        """The centre of the pixels of `colour` in a rectangle of the screen, or None."""
        from Xlib import X
        image = self.x.x.screen().root.get_image(left, top, width, height, X.ZPixmap, 0xFFFFFFFF)
        want = bytes.fromhex(colour[1:])[::-1]  # BGRX
        data = image.data
        xs, ys = [], []
        for y in range(height):
            row = y * width * 4
            for x in range(width):
                at = row + 4 * x
                if data[at:at + 3] == want:
                    xs.append(x)
                    ys.append(y)
        if len(xs) < 50:
            return None
        return left + (min(xs) + max(xs)) // 2, top + (min(ys) + max(ys)) // 2

    def notes(self):
        """The notifications the server got so far."""
        return read_back.json_lines(self.notifications)

    def read_config(self):
        return self.settings.read_config()

    def close(self):
        for p in reversed(self.processes):
            peer_process.stop(p, grace=5)  # the notification server ends on SIGTERM as on its input's end
        self.x.close()


class Client:
    """One run of the client in the client namespace; its output goes to a file."""

    def __init__(self, net, desktop, exe, tag):
        self.desktop = desktop
        self.output = desktop.artifacts / f"client-{tag}.log"
        with open(self.output, "wb") as out:
            self.popen = net.client_popen([str(exe)], env=desktop.env(), stdout=out, stderr=subprocess.STDOUT)
        self.window = desktop.x.find_window("Olvio", timeout=30)
        assert self.window is not None, "no window titled Olvio"

    def close(self):
        self.desktop.x.request_close(self.window)
        return self.popen.wait(timeout=20)

    def kill(self):
        if self.popen.poll() is None:
            self.popen.kill()
            self.popen.wait()


class Journey:
    def __init__(self, args, net, work):
        self.args, self.net = args, net
        self.servers = JourneyServers(net, args.pki, work)
        self.pki, self.manifest, self.app_dir = self.servers.pki, self.servers.manifest, self.servers.app_dir
        self.fingerprint = self.manifest["identity_keys"]["main"]["fingerprint"]
        self._check_dates()
        self.work = pathlib.Path(work)
        # The client's own folder: an installed update replaces the file in it.
        self.bin = self.work / "bin"
        self.bin.mkdir()
        self.exe = self.bin / "olvio-garcom"
        shutil.copy2(args.client, self.exe)
        self.commands = 0
        self.clients = []

    def _check_dates(self):
        """The PKI is made once per build folder; its server certificates last 30 days."""
        cert = x509.load_pem_x509_certificate((self.pki / self.manifest["servers"]["valid"]["cert"]).read_bytes())
        ends = cert.not_valid_after.replace(tzinfo=datetime.timezone.utc)  # naive UTC in this version
        if ends < datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1):
            raise AssertionError(f"the test PKI in {self.pki} has expired: delete that folder and build again")

    def serve(self, host, identity="main", **options):
        return self.servers.serve(host, identity, **options)

    def start_cloud(self):
        return self.servers.start_cloud(self.args.cloud_ca)

    def start_client(self, desktop, tag):
        client = Client(self.net, desktop, self.exe, tag)
        self.clients.append(client)
        return client

    def command(self, action, **fields):
        """The next command for the demo app, picked up at its next poll."""
        self.commands += 1
        self.servers.command(self.commands, action, **fields)
        return self.commands

    @staticmethod
    def reports(server, what):
        """The bodies the demo app posted to /api/echo?relato=WHAT, decoded."""
        out = []
        for r in server.records("request"):
            if r["method"] == "POST" and r["target"] == f"/api/echo?relato={what}":
                out.append(json.loads(base64.b64decode(r["body_base64"])))
        return out

    def wait_report(self, server, what, n=None, timeout=15):
        def found():
            for body in self.reports(server, what):
                if n is None or body.get("n") == n:
                    return body
            return None
        try:
            return wait_for(f"the app's report {what!r}", found, timeout)
        except AssertionError as e:
            seen = [f"{r['method']} {r['target']}" for r in server.records("request")]
            raise AssertionError(f"{e}; the server saw {seen[-12:]}") from None

    @staticmethod
    def polls(server):
        kinds = []
        for r in server.records("request"):
            if r["target"].startswith("/api/ping?poll="):
                kinds.append(r["target"].split("=")[1].split("&")[0])
        return kinds

    def close(self):
        for c in self.clients:
            c.kill()


def journey_found(journey, desktop):
    net = journey.net
    net.add_silent(f"{LAN}.3")  # stage 1 waits on it, so the loading page stays a moment
    server = journey.serve(net.add_host(f"{LAN}.150"), identity_delay=0.5)
    cloud = journey.start_cloud()

    # 1. The loading page, then discovery finds the server in the upper range.
    client = journey.start_client(desktop, "1")
    desktop.wait_screen("carregando", lambda c: c.get(LIGHT_BG, 0) > PAGE_PIXELS and c.get(STEP_INK, 0) > 30,
                        15)
    desktop.wait_screen("app", lambda c: c.get(APP_BG, 0) > PAGE_PIXELS, 60)
    targets = [r["target"] for r in server.records("request")]
    assert any(t.startswith("/api/identidade?desafio=") for t in targets), targets
    for path in ("/", "/app.js", "/style.css"):
        assert path in targets, f"{path} never asked for: {targets}"
    config = desktop.read_config()
    assert config["lastIp"] == f"{LAN}.150" and config["servidorChave"] == journey.fingerprint, config
    assert config["org"] == journey.manifest["org"] and config["dark"] is False, config

    # 2. The page's bridge call is answered through __olvioHttpDone.
    answer = journey.wait_report(server, "http")
    assert answer == {"status": 200, "body": "pong", "error": None}, answer

    # 3. A blob download lands in the Downloads folder.
    desktop.focus(client.window)
    n = journey.command("baixar")
    journey.wait_report(server, "baixar", n)
    saved = desktop.downloads / DOWNLOAD_NAME
    wait_for("the saved file", saved.exists, 10)
    wait_for("the whole saved file", lambda: saved.read_bytes() == DOWNLOAD_TEXT.encode(), 5)
    assert os.listdir(desktop.downloads) == [DOWNLOAD_NAME], os.listdir(desktop.downloads)
    saved_note = wait_for("the saved-file notification", lambda: desktop.notes(), 10)
    assert [note["body"] for note in saved_note] == [f"Arquivo salvo em {saved}"], saved_note
    desktop.screenshot("baixado")

    # 4. The page's background poll runs every 2 s while the window is unfocused and
    # never while it is focused; the tick itself never reaches the page.
    def polls_over(seconds):
        time.sleep(1.0)  # a poll already on its way belongs to the state before
        start = len(journey.polls(server))
        time.sleep(seconds)
        return journey.polls(server)[start:]

    assert polls_over(5) == []
    desktop.focus(desktop.other)
    unfocused = polls_over(5)
    assert unfocused.count("background") >= 2 and set(unfocused) == {"background"}, unfocused

    # 5. A call notification while unfocused reaches the notification server and
    # raises the urgency hint, which focusing the window clears.
    assert not desktop.urgent(client.window)
    n = journey.command("notificar")
    journey.wait_report(server, "notificar", n)
    notes = wait_for("the call notification", lambda: desktop.notes()[1:], 10)
    assert [(note["app"], note["summary"], note["body"]) for note in notes] == [("Olvio", "Olvio", CALL_TEXT)], notes
    wait_for("the urgency hint", lambda: desktop.urgent(client.window), 5)
    desktop.screenshot("chamada")
    desktop.focus(client.window)
    wait_for("the urgency hint cleared", lambda: not desktop.urgent(client.window), 5)

    # 5b. Saves a hostile page would try.
    hostile_saves(journey, desktop, server)

    # 6. The theme is stored, and the next start shows the loading page dark.
    n = journey.command("tema", escuro=True)
    journey.wait_report(server, "tema", n)
    wait_for("dark in cliente.json", lambda: (desktop.read_config() or {}).get("dark") is True, 5)
    assert "tick" not in journey.polls(server)
    assert client.close() == 0
    (journey.app_dir / "comando.json").unlink()  # the next page would carry it out again
    assert cloud.requests() == ["https GET /api/app/versoes"], cloud.requests()

    # 7. The cloud publishes a new build; its download is slow, so it is installed
    # while the server page is on screen and the banner offers the restart.
    marker = journey.work / "nova-versao.txt"
    build = (f"#!/bin/sh\nif [ \"$1\" = --versao ]; then echo {NEW_VERSION}; exit 0; fi\n"
             f"echo \"iniciada $#\" >> {marker}\n").encode()
    pathlib.Path(cloud.folder, "build").write_bytes(build)
    cloud.set_routes({
        "/api/app/versoes": {"body": json.dumps({"linux": NEW_VERSION,
                                                 "sha256": {"linux": hashlib.sha256(build).hexdigest()}})},
        "/app/garcom/linux": {"file": "build", "drip_seconds": 15},
    })
    original = journey.exe.read_bytes()
    client = journey.start_client(desktop, "2")
    # The stored theme colours the window from the first frame; the search may be short.
    desktop.wait_screen("carregando-escuro", lambda c: c.get(DARK_BG, 0) > PAGE_PIXELS, 15)
    desktop.wait_screen("app-de-novo", lambda c: c.get(APP_BG, 0) > PAGE_PIXELS, 30)
    assert not marker.exists(), "the new build started before the server page was shown"
    desktop.wait_screen("aviso-de-versao", lambda c: c.get(BANNER_BG, 0) > 5000, 30)
    assert journey.exe.read_bytes() == build
    assert (journey.bin / "olvio-garcom.old").read_bytes() == original
    assert sorted(os.listdir(journey.bin)) == ["olvio-garcom", "olvio-garcom.lock", "olvio-garcom.old"], \
        os.listdir(journey.bin)
    assert cloud.requests()[1:] == ["https GET /api/app/versoes", "https GET /app/garcom/linux"], cloud.requests()

    # 8. "Reiniciar" (the banner's accent button, bottom right) starts the new build.
    origin = desktop.x.x.screen().root.translate_coords(client.window, 0, 0)
    size = client.window.get_geometry()
    button = desktop.find_colour(ACCENT, origin.x + size.width - 420, origin.y + size.height - 220, 420, 220)
    assert button, "no Reiniciar button in the banner"
    assert not marker.exists()
    desktop.click(*button)
    assert client.popen.wait(timeout=20) == 0
    wait_for("the new build started", marker.exists, 10)
    assert marker.read_text() == "iniciada 0\n", marker.read_text()
    assert desktop.read_config()["dark"] is True


def hostile_saves(journey, desktop, server):
    """Without a Downloads folder saves go to the home folder, where a name like
    .xsessionrc would run at the next login: it is saved as _.xsessionrc. A file
    the page calls "application/pdf" is opened only when it is a PDF, and then by
    the application for PDFs."""
    def saved(files, timeout=15):
        before = len(desktop.notes())
        n = journey.command("salvar", arquivos=[{"nome": name, "tipo": mime, "texto": text}
                                                for name, mime, text in files])
        journey.wait_report(server, "salvar", n)
        notes = wait_for(f"{len(files)} saved-file notification(s)",
                         lambda: len(desktop.notes()) >= before + len(files) and desktop.notes()[before:], timeout)
        return sorted(note["body"] for note in notes)

    home, downloads = desktop.home, desktop.downloads
    away = downloads.with_name("Downloads-fora")
    downloads.rename(away)  # the client looks for the folder at every save
    try:
        bodies = saved([(".xsessionrc", "text/plain", "xterm &\n"), (".pdf", "text/plain", "a"),
                        (".pdf", "text/plain", "a")])
    finally:
        away.rename(downloads)
    assert bodies == sorted(f"Arquivo salvo em {home / name}" for name in ("_.xsessionrc", "_.pdf", "_ (2).pdf")), bodies
    assert (home / "_.xsessionrc").read_text() == "xterm &\n"
    for hidden in (".xsessionrc", ".pdf", ". (2).pdf"):
        assert not (home / hidden).exists(), f"{hidden} written into the home folder"
    desktop.screenshot("salvos-na-pasta-pessoal")

    # The disguised launcher is saved, but nothing opens it.
    assert saved([("x.desktop", "application/pdf", LAUNCHER_TEXT), ("falso.pdf", "application/pdf", "<html>")]) == \
        sorted(f"Arquivo salvo em {downloads / name}" for name in ("x.desktop", "falso.pdf"))
    assert (downloads / "x.desktop").read_text() == LAUNCHER_TEXT
    assert saved([("conta.pdf", "application/pdf", PDF_TEXT)]) == [f"Arquivo salvo em {downloads / 'conta.pdf'}"]
    assert (downloads / "conta.pdf").read_text(encoding="utf-8") == PDF_TEXT
    wait_for("the PDF application", desktop.pdf_opened.exists, 10)
    time.sleep(1.0)  # every launch started before its notification: time for a stray one to write
    assert desktop.pdf_opened.read_text() == f"{downloads / 'conta.pdf'}\n", desktop.pdf_opened.read_text()
    assert not desktop.other_opened.exists(), desktop.other_opened.read_text()


def journey_typed(journey, desktop):
    net = journey.net
    typed = "198.51.100.7"  # behind the router: no stage looks there
    server = journey.serve(net.add_outside_host(typed))
    cloud = journey.start_cloud()

    client = journey.start_client(desktop, "1")
    desktop.wait_screen("falha", lambda c: c.get(ACCENT, 0) > 5000, 90)
    assert server.records("request") == [], "the typed address was looked at before it was typed"

    # The card's text, as the user would copy it: a click on the page's background
    # gives it the keyboard, then select all and copy.
    desktop.focus(client.window)
    desktop.click_in(client.window, 30, 30)
    desktop.key(client.window, "ctrl+a", "ctrl+c")
    text = wait_for("the card's text on the clipboard", desktop.clipboard, 10)
    print(text)
    expected = ("Não foi possível encontrar o servidor:\n" + "\n".join(NOT_FOUND_LINES) + "\n\n")
    assert "Servidor indisponível" in text, text
    assert expected in text, text
    assert "Suporte: suporte@olvio.com.br" in text and "App 1.0.11" in text, text
    assert desktop.read_config() is None, "cliente.json written without a change"

    # From the background, Tab reaches the retry button, then the address field.
    desktop.click_in(client.window, 30, 30)
    desktop.key(client.window, "Tab", "Tab")
    desktop.type(typed)
    desktop.screenshot("digitado")
    desktop.key(client.window, "Return")
    desktop.wait_screen("app", lambda c: c.get(APP_BG, 0) > PAGE_PIXELS, 30)
    targets = [r["target"] for r in server.records("request")]
    assert any(t.startswith("/api/identidade?desafio=") for t in targets) and "/" in targets, targets
    config = desktop.read_config()
    assert config["lastIp"] == typed and config["servidorChave"] == journey.fingerprint, config
    assert config["org"] == journey.manifest["org"], config
    answer = journey.wait_report(server, "http")
    assert answer == {"status": 200, "body": "pong", "error": None}, answer
    assert "https GET /api/app/" + journey.manifest["org"] + "/servidor-local" not in cloud.requests()

    opaque_address_reaches_nothing(journey, desktop, server)
    assert client.close() == 0


def opaque_address_reaches_nothing(journey, desktop, server):
    """The app page loads olvio:@HOST:PORT/x in an <img> and a no-cors fetch, naming
    a listener on the LAN: the client answers 400 itself, and nothing connects."""
    host = f"{LAN}.99"
    listener = journey.net.call_in(journey.net.add_host(host), lambda: socket.create_server((host, 8080)))
    listener.settimeout(0.2)
    seen, stop = [], threading.Event()

    def accept():
        while not stop.is_set():
            try:
                connection, peer = listener.accept()
            except socket.timeout:
                continue
            seen.append(peer)
            connection.close()  # so a client that did connect fails fast instead of waiting

    watcher = threading.Thread(target=accept, daemon=True)
    watcher.start()
    try:
        n = journey.command("opaco", alvo=f"{host}:8080")
        outcome = journey.wait_report(server, "opaco-fim", n, timeout=30)
        time.sleep(1.0)  # a connection on its way would have arrived by now
    finally:
        stop.set()
        watcher.join(5)
        listener.close()
    desktop.screenshot("endereco-opaco")
    assert seen == [], f"the client connected to {host}:8080 for the page: {seen}"
    assert outcome["imagem"] == "falhou", outcome
    requests = [r["target"] for r in server.records("request")]
    assert not any("olvio:" in t for t in requests), requests


def page_loads(server):
    return sum(1 for r in server.records("request") if r["target"] == "/")


def identity_probes(server):
    return [r["time"] for r in server.records("request") if r["target"].startswith("/api/identidade?desafio=")]


def figure(name, seconds, bound=None):
    print(f"figure: {name} {seconds:.1f} s" + (f" (bound {bound:.1f} s)" if bound is not None else ""), flush=True)


def journey_reconnect(journey, desktop):
    net = journey.net
    home = net.add_host(f"{LAN}.150")
    server = journey.serve(home)
    journey.start_cloud()
    app = lambda c: c.get(APP_BG, 0) > PAGE_PIXELS  # noqa: E731
    lost = lambda c: c.get(LOST_BG, 0) > LOST_PIXELS  # noqa: E731

    client = journey.start_client(desktop, "1")
    desktop.wait_screen("app", app, 60)
    assert journey.wait_report(server, "http") == {"status": 200, "body": "pong", "error": None}
    assert desktop.read_config()["lastIp"] == f"{LAN}.150"

    # Every request answered: nothing is probed, however long the page runs.
    probes = len(identity_probes(server))
    idle = time.monotonic()
    time.sleep(2 * PROBE_EVERY + 1)
    extra = len(identity_probes(server)) - probes
    print(f"figure: probes while answered {extra} in {time.monotonic() - idle:.1f} s", flush=True)
    assert extra == 0, "the server was probed while it answered"

    # 1. The server stops: the banner within its bound.
    server.stop()
    stopped = time.monotonic()
    desktop.wait_screen("sem-conexao", lambda c: app(c) and lost(c), LOST_BOUND + LOST_SLACK + 5)
    to_banner = time.monotonic() - stopped
    figure("server stopped to banner", to_banner, LOST_BOUND + APP_CALL_EVERY)
    assert to_banner <= LOST_BOUND + LOST_SLACK, f"banner after {to_banner:.1f} s"

    # 2. Back at .150: one probe finds it, the banner goes, the page stays.
    server = journey.serve(home)
    back = time.monotonic()
    desktop.wait_screen("conexao-de-volta", lambda c: app(c) and not lost(c), PROBE_EVERY + DISCOVERY_EVERY)
    figure("server back to banner gone", time.monotonic() - back)
    n = journey.command("falhas")
    failures = journey.wait_report(server, "falhas", n)
    assert failures["count"] > 0 and failures["statuses"] == [0], failures
    time.sleep(2 * PROBE_EVERY)
    assert page_loads(server) == 0, "the page was loaded again though the server kept its address"
    # One watch, and it ended with the server's answer: at most the probe that found
    # it (and a background run's), none since.
    assert len(identity_probes(server)) <= 2, identity_probes(server)
    probes = len(identity_probes(server))
    time.sleep(PROBE_EVERY + 1)
    assert len(identity_probes(server)) == probes, "the watch went on after the server answered"
    assert desktop.read_config()["lastIp"] == f"{LAN}.150"

    # 3. The server stops again, and another one comes up at .150 with a key of its
    # own (its certificate is the restaurant's): never accepted, the banner stays.
    server.stop()
    desktop.wait_screen("sem-conexao-2", lambda c: app(c) and lost(c), LOST_BOUND + LOST_SLACK + 5)
    lost_at = time.monotonic()
    impostor = journey.serve(home, identity="other")
    # The watch probes every 5 s; failing requests by the dozen never start a second one.
    time.sleep(4 * PROBE_EVERY)
    times = identity_probes(impostor)
    assert len(times) >= 4, times
    window = [t for t in times if t >= times[-1] - 4 * PROBE_EVERY + 1]
    assert len(window) <= 4 + 2, f"more probes than one watch makes: {times}"
    assert page_loads(impostor) == 0
    assert desktop.read_config()["lastIp"] == f"{LAN}.150"
    assert lost(desktop.screenshot("outro-servidor-ainda")[1])

    # 4. The server comes up at .151 with the same key: the next background run finds it.
    impostor.stop()
    moved = journey.serve(net.add_host(f"{LAN}.151"))
    appeared = time.monotonic()
    wait_for("the page loaded from .151", lambda: page_loads(moved) > 0,
             DISCOVERY_EVERY - (appeared - lost_at) + 45)
    figure("server at new address to page reloaded", time.monotonic() - appeared, DISCOVERY_EVERY)
    desktop.wait_screen("novo-endereco", lambda c: app(c) and not lost(c), 20)
    targets = [r["target"] for r in moved.records("request")]
    for path in ("/", "/app.js", "/style.css"):
        assert path in targets, f"{path} never asked of .151: {targets}"
    config = desktop.read_config()
    assert config["lastIp"] == f"{LAN}.151" and config["servidorChave"] == journey.fingerprint, config
    journey.wait_report(moved, "http")

    # 5. A reload while the server is away: the reconnecting page, then the app again.
    n = journey.command("recarregar", atraso=3)
    journey.wait_report(moved, "recarregar", n)
    (journey.app_dir / "comando.json").unlink()  # the reloaded page would carry it out again
    moved.stop()
    desktop.wait_screen("reconectando", lambda c: c.get(LIGHT_BG, 0) > PAGE_PIXELS and not app(c), 20)
    moved = journey.serve(net.hosts[-1])
    desktop.wait_screen("app-outra-vez", app, PROBE_EVERY + DISCOVERY_EVERY)
    assert page_loads(moved) >= 1
    journey.wait_report(moved, "http")
    assert client.close() == 0


JOURNEYS = {"found": journey_found, "typed": journey_typed, "reconnect": journey_reconnect}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("journey", choices=sorted(JOURNEYS))
    parser.add_argument("--client", required=True)
    parser.add_argument("--pki", required=True)
    parser.add_argument("--cloud-ca", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    network.require_root()
    shutil.rmtree(args.artifacts, ignore_errors=True)
    os.makedirs(args.artifacts)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="olvio-journey-") as work, network.RestaurantNetwork() as net:
        desktop = Desktop(work, args.artifacts)
        journey = Journey(args, net, work)
        try:
            JOURNEYS[args.journey](journey, desktop)
        finally:
            journey.close()
            desktop.close()
    print(f"journey {args.journey}: ok in {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
