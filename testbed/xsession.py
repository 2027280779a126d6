"""An X display of its own (Xvfb) for a window test, with screenshots and a
polite close request (WM_DELETE_WINDOW), as a window manager would send."""
import os
import subprocess
import time

from Xlib import X, display as xdisplay, protocol


def end_client(proc):
    """Kills a client still running and prints what it wrote, for a test's finally."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    output = proc.stdout.read().decode(errors="replace")
    if output:
        print(output)


class XSession:
    def __init__(self, width=1400, height=900, number=None):
        """number: a display number of the caller's choosing instead of the first free
        one, for clients in other network namespaces: they reach the server only through
        its socket file, which a second server starting with the same number replaces."""
        read_fd, write_fd = os.pipe()
        where = [f":{number}"] if number is not None else []
        self.xvfb = subprocess.Popen(
            ["Xvfb", *where, "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as r:
            number = r.readline().strip()
        if not number:
            self.xvfb.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"
        self.x = xdisplay.Display(self.name)

    @classmethod
    def for_namespaces(cls, **kwargs):
        """A server numbered after this process, for clients in other network namespaces:
        they reach it only through its socket file, so its number must be nobody else's."""
        for attempt in range(20):
            number = 300 + (os.getpid() + 37 * attempt) % 600
            if os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            try:
                return cls(number=number, **kwargs)
            except RuntimeError:
                continue
        raise RuntimeError("no free X display number")

    def env(self, base=None):
        env = dict(base if base is not None else os.environ)
        env["DISPLAY"] = self.name
        return env

    def start_client(self, argv, **env):
        """A program on this display with a small environment of its own (plus `env`),
        its output captured for end_client."""
        base = {"PATH": "/usr/bin:/bin", "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8", **env}
        return subprocess.Popen(argv, env=self.env(base), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.name, "-window", "root", path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def colour_counts(self, path):
        """Pixel count per colour ("#RRGGBB") of a screenshot."""
        out = subprocess.run(["convert", path, "-alpha", "off", "-format", "%c", "histogram:info:-"],
                             check=True, capture_output=True, text=True).stdout
        counts = {}
        for line in out.splitlines():
            count, _, rest = line.strip().partition(":")
            hex_at = rest.find("#")
            if count.strip().isdigit() and hex_at >= 0:
                counts[rest[hex_at:hex_at + 7].upper()] = int(count)
        return counts

    def find_window(self, title, timeout=20.0):
        deadline = time.monotonic() + timeout
        atom_name = self.x.intern_atom("_NET_WM_NAME")
        while time.monotonic() < deadline:
            for w in self.x.screen().root.query_tree().children:
                try:
                    name = w.get_full_text_property(atom_name) or w.get_wm_name()
                except Exception:
                    continue
                if name == title and w.get_attributes().map_state == X.IsViewable:
                    return w
            time.sleep(0.2)
        return None

    def decoy_window(self, x=0, y=0):
        """A small mapped window of the test's own, to move the keyboard focus to."""
        screen = self.x.screen()
        w = screen.root.create_window(x, y, 40, 40, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                                      background_pixel=screen.white_pixel)
        w.map()
        self.x.sync()
        return w

    def request_close(self, window):
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event)
        self.x.flush()

    def close(self):
        try:
            self.x.close()
        except Exception:
            pass
        self.xvfb.terminate()
        try:
            self.xvfb.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.xvfb.kill()
