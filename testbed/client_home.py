"""A settings home of a run's own: the folder the client (or a driver of its
parts) keeps Olvio/cliente.json in, made fresh, with or without a cliente.json.

    home = SettingsHome()                      # HOME in a new temporary folder, cfg/ in it
    client = subprocess.Popen([...], env={**os.environ, **home.env()})
    home.read_config()

On Linux the folder is XDG_CONFIG_HOME; the Windows build's is the Wine user's
roaming folder (wine_settings), which every prefix has once.
"""
import json
import pathlib
import shutil
import tempfile

CONFIG = pathlib.Path("Olvio") / "cliente.json"


class SettingsHome:
    def __init__(self, home=None, config_dir="cfg", prefix="olvio-home-"):
        """home: the HOME folder (made if missing; a new temporary one if None);
        config_dir: XDG_CONFIG_HOME inside it ("" for home itself)."""
        self.own = home is None
        self.home = pathlib.Path(home) if home is not None else pathlib.Path(tempfile.mkdtemp(prefix=prefix))
        self.config_home = self.home / config_dir if config_dir else self.home
        self.config_home.mkdir(parents=True, exist_ok=True)
        self.config = self.config_home / CONFIG

    def env(self):
        return {"HOME": str(self.home), **self.config_env()}

    def config_env(self):
        """Only the settings folder, for a program that takes nothing else from HOME."""
        return {"XDG_CONFIG_HOME": str(self.config_home)}

    def clear(self):
        shutil.rmtree(self.config.parent, ignore_errors=True)

    def write_config(self, config):
        """A fresh Olvio folder holding `config` as cliente.json (text as it is, else
        JSON), or empty for None; returns the text written (None for none)."""
        self.clear()
        self.config.parent.mkdir(parents=True)
        if config is None:
            return None
        text = config if isinstance(config, str) else json.dumps(config)
        self.config.write_text(text, encoding="utf-8")
        return text

    def read_config(self):
        return json.loads(self.config.read_text(encoding="utf-8")) if self.config.exists() else None

    def remove(self):
        if self.own:
            shutil.rmtree(self.home, ignore_errors=True)


def wine_user(prefix):
    """The prefix's one user folder (drive_c/users/NAME, not Public)."""
    users = [u for u in (pathlib.Path(prefix) / "drive_c" / "users").iterdir() if u.name != "Public"]
    if len(users) != 1:
        raise RuntimeError(f"{len(users)} user folders in the Wine prefix {prefix}: {users}")
    return users[0]


def wine_settings(prefix):
    """The Windows build's settings home: the Wine user's roaming folder."""
    return SettingsHome(wine_user(prefix) / "AppData" / "Roaming", config_dir="")
