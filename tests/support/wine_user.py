"""The Wine prefix's user folder as a client run needs it, and put back after: the
tests' WinRT toast classes registered (toast_standin/, its log in the work folder),
a real Downloads folder (a new prefix links it to the host user's home) and no
cliente.json.

    user = PrefixUser(prefix, toast_dll, work)   # wine.run; or run= for a namespace
    env = {"OLVIO_TEST_TOAST_LOG": wine.windows_path(user.toasts)}
    ...
    user.close()
"""
import os
import pathlib
import shutil
import subprocess

import client_home
import read_back
import wine

TOAST_CLASSES = ("Windows.UI.Notifications.ToastNotificationManager", "Windows.UI.Notifications.ToastNotification",
                 "Windows.Data.Xml.Dom.XmlDocument")
RUNTIME_CLASSES = r"HKEY_LOCAL_MACHINE\Software\Microsoft\WindowsRuntime\ActivatableClassId"
# The identity toasts go under when no Start-menu shortcut names the program's own.
POWERSHELL_APP_ID = "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe"


class PrefixUser:
    def __init__(self, prefix, toast_dll, work, run=None):
        """run(argv, **kwargs): a Windows program in the prefix, wine.run's way (the
        default); a driver outside a test namespace runs it in one."""
        self.prefix, self.work = str(prefix), pathlib.Path(work)
        self._run = run or (lambda argv, **kwargs: wine.run(self.prefix, argv, **kwargs))
        self.user = client_home.wine_user(prefix)
        self.downloads = self.user / "Downloads"
        self.settings = client_home.wine_settings(prefix)
        self.toasts = self.work / "toasts.jsonl"
        self.link = os.readlink(self.downloads) if self.downloads.is_symlink() else None
        self.registered = False
        try:
            if self.link is not None:
                self.downloads.unlink()
            shutil.rmtree(self.downloads, ignore_errors=True)
            self.downloads.mkdir()
            self.forget()
            dll = wine.windows_path(toast_dll).replace("\\", "\\\\")  # a .reg file's string escapes
            self._registry([f'[{RUNTIME_CLASSES}\\{name}]\n"DllPath"="{dll}"\n"ActivationType"=dword:00000000\n'
                            for name in TOAST_CLASSES])
            self.registered = True
        except BaseException:
            self.close()
            raise

    def _registry(self, sections):
        reg = self.work / "classes.reg"
        reg.write_text("REGEDIT4\n\n" + "\n".join(sections), encoding="ascii")
        done = self._run(["reg", "import", wine.windows_path(reg)], timeout=120,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert done.returncode == 0, f"reg import ended with {done.returncode}"

    def forget(self):
        """No cliente.json: the next run is a first contact."""
        self.settings.clear()

    def read_config(self):
        return self.settings.read_config()

    def downloads_path(self, name):
        """`name` in Downloads as the client names it."""
        return f"C:\\users\\{self.user.name}\\Downloads\\{name}"

    def toast_lines(self):
        return read_back.json_lines(self.toasts)

    def toasts_shown(self):
        return [t for t in self.toast_lines() if "xml" in t]

    def close(self):
        self.forget()
        shutil.rmtree(self.downloads, ignore_errors=True)
        if self.link is not None and not os.path.lexists(self.downloads):
            os.symlink(self.link, self.downloads)
        if self.registered:
            self._registry([f"[-{RUNTIME_CLASSES}\\{name}]\n" for name in TOAST_CLASSES])
            self.registered = False
