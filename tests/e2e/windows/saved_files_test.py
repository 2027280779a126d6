"""What a page's saved files can do to the Windows client, under Wine: the real
client (the test network's build, started from the Wine user's Downloads folder as a
client downloaded by hand is) with the stand-in WebView2Loader.dll beside it, signed
as that build takes its loader, and the tests' WinRT toast classes registered, the test playing the page (standin.Page). Runs in
the loopback-only namespace of testbed/run_isolated.py, on its Xvfb display:

/usr/bin/python3 testbed/run_isolated.py /usr/bin/python3 tests/e2e/windows/saved_files_test.py --prefix WINEPREFIX
    --client olvio-garcom.exe --standin WebView2Loader.dll --trust olvio_windows_trust_root.exe
    --toast olvio_toast_standin.dll --helper olvio_windows_process_helper.exe --artifacts DIR

- a page saves spd-say.exe and espeak-ng.exe beside the client, then posts "speak":
  nothing runs (the build has no speech, and would never take a program by its bare
  name from the client's or the working folder);
- relatório.pdf is saved, shown in the toast and opened under that name, not as
  relatÃ³rio.pdf;
- NUL, nul.txt and a.txt. are created as NUL_, nul_.txt and a.txt, the names the
  toasts give, instead of vanishing into the NUL device or losing a dot unseen;
- Wine keeps no named streams: the Mark of the Web leaves no second file
  (name:Zone.Identifier) beside a saved one.

Needs root (namespaces); exits 77 without it.
"""
import argparse
import functools
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import codesign
import netns
import standin
import wine
from waits import wait_for
from wine_user import PrefixUser

ARGS = None
EXE = "olvio-garcom.exe"
LOADER = "WebView2Loader.dll"
PDF = b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n"
QUIET = 3.0  # how long a check waits for something that must not happen


def toast_text(xml):
    """The body of a toast the client built (no markup in these texts)."""
    start = xml.index("<text>Olvio</text><text>") + len("<text>Olvio</text><text>")
    return xml[start:xml.index("</text>", start)]


class Client:
    """The prefix's user folder as the test needs it (a real Downloads folder, the
    toast classes registered, no cliente.json), and one client run from Downloads."""

    def __init__(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="olvio-salvos-"))
        self.ran = self.work / "ran.txt"
        self.standin = None
        self.host = None
        self.user = None
        try:
            self.user = PrefixUser(ARGS.prefix, ARGS.toast, self.work)
            self.downloads, self.toasts = self.user.downloads, self.user.toasts
            shutil.copy2(ARGS.client, self.downloads / EXE)
            signed = codesign.test_network_loader(ARGS.standin, pathlib.Path(self.work) / "carregador", ARGS.prefix,
                                                  ARGS.trust)
            shutil.copy2(signed, self.downloads / LOADER)
            self.standin = standin.StandIn()
            stub_env, self.host_opened = wine.host_opener_stub(self.work / "host")
            env = {**stub_env, "OLVIO_TEST_TOAST_LOG": wine.windows_path(self.toasts),
                   # What a saved helper does if anything starts it: leave a record.
                   "OLVIO_HELPER": "ran", "OLVIO_HELPER_RAN": wine.windows_path(self.ran)}
            self.output = open(pathlib.Path(ARGS.artifacts) / "cliente.log", "wb")
            # Started from Downloads, which is then its working folder as well.
            popen = functools.partial(subprocess.Popen, cwd=self.downloads)
            self.host = self.standin.start(popen, ARGS.prefix, str(self.downloads / EXE), env=env, output=self.output)
            self.standin.connected()
            self.page = standin.Page(self.standin)
            self.page.navigated(standin.FIRST)
        except BaseException:
            self.close()
            raise

    def windows_path(self, name):
        return self.user.downloads_path(name)

    def toasts_shown(self):
        return [toast_text(t["xml"]) for t in self.user.toasts_shown()]

    def save(self, name, mime, data):
        """Saves as the page would and returns the toast the save showed."""
        before = len(self.toasts_shown())
        self.page.save_file(name, mime, data)
        shown = wait_for(f"the toast of saving {name!r}", lambda: self.toasts_shown()[before:], 20)
        time.sleep(0.3)
        assert len(self.toasts_shown()) == before + 1, self.toasts_shown()[before:]
        return shown[0]

    def close(self):
        if self.host is not None and self.host.poll() is None:
            try:
                self.page.post({"t": "exit"})
                self.host.wait(30)
            except Exception:  # noqa: BLE001 -- the server's end below ends it anyway
                pass
        wine.stop_server(ARGS.prefix)
        if self.host is not None and self.host.poll() is None:
            self.host.kill()
            self.host.wait(10)
        if self.standin:
            self.standin.close()
        if getattr(self, "output", None):
            self.output.close()
        if self.user:
            self.user.close()
        shutil.rmtree(self.work, ignore_errors=True)


class SavedFiles(unittest.TestCase):
    maxDiff = None

    def test_saved_files(self):
        c = Client()
        try:
            helper = pathlib.Path(ARGS.helper).read_bytes()
            with self.subTest("a page saves speech programs beside the client, then asks to speak"):
                for name in ("spd-say.exe", "espeak-ng.exe"):
                    self.assertEqual(c.save(name, "application/octet-stream", helper),
                                     f"Arquivo salvo em {c.windows_path(name)}")
                    self.assertEqual((c.downloads / name).read_bytes(), helper)
                c.page.post({"t": "speak", "text": "Mesa 4 pediu a conta"})
                time.sleep(QUIET)
                self.assertFalse(c.ran.exists(), c.ran.exists() and c.ran.read_text(encoding="utf-8"))

            with self.subTest("an accented name is saved, shown and opened as it is"):
                mark = c.standin.mark()
                self.assertEqual(c.save("relatório.pdf", "application/pdf", PDF),
                                 f"Arquivo salvo em {c.windows_path('relatório.pdf')}")
                self.assertEqual((c.downloads / "relatório.pdf").read_bytes(), PDF)
                opened = wait_for("the PDF's opening", lambda: standin.opened(c.standin, mark), 15)
                self.assertEqual(opened, [c.windows_path("relatório.pdf")])

            with self.subTest("Windows' device names and trailing dots: the toast names the file created"):
                for name, created in (("NUL", "NUL_"), ("nul.txt", "nul_.txt"), ("a.txt.", "a.txt")):
                    data = f"conteúdo de {name}\n".encode()
                    self.assertEqual(c.save(name, "text/plain", data), f"Arquivo salvo em {c.windows_path(created)}")
                    self.assertEqual((c.downloads / created).read_bytes(), data)

            with self.subTest("the folder holds what was saved and nothing else (no stream as a second file)"):
                self.assertEqual(sorted(os.listdir(c.downloads)),
                                 sorted([EXE, LOADER, "spd-say.exe", "espeak-ng.exe", "relatório.pdf", "NUL_",
                                         "nul_.txt", "a.txt"]))
            self.assertFalse(os.path.exists(c.host_opened), "Wine handed something to the host's opener")
            c.page.post({"t": "exit"})
            self.assertEqual(c.host.wait(30), 0)
        finally:
            c.close()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--prefix", "--client", "--standin", "--trust", "--toast", "--helper", "--artifacts"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    netns.require_root()
    os.makedirs(ARGS.artifacts, exist_ok=True)
    program = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
