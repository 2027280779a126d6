"""The runtime prompt for real: olvio-garcom.exe under Wine on an Xvfb display of
its own, in a loopback-only namespace, (a) with Microsoft's WebView2Loader.dll
beside it, which finds no WebView2 runtime under Wine, and (b) with no loader DLL
at all. Either way the warning box titled "Olvio" shows the runtime text and the
failure in brackets; "No" ends the client with 0 and opens nothing; "Yes" hands
the download address to the default handler and ends with 0.

/usr/bin/python3 testbed/run_isolated.py --no-display /usr/bin/python3 tests/e2e/windows/runtime_prompt_test.py \
    --prefix WINEPREFIX --exe olvio-garcom.exe --probe dialog_probe.exe \
    --loader .../x64/WebView2Loader.dll --url DOWNLOAD_URL --artifacts DIR

Wine's ShellExecuteW opens an https address with the command registered for the
scheme (HKCR\\https\\shell\\open\\command: winebrowser.exe "%1"), and winebrowser
starts the first program of HKCU\\Software\\Wine\\WineBrowser "Browsers" that it can:
the test names its recorder there. The host's own openers are stubs that must stay
unused (wine.host_opener_stub).
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import read_back
import wine
from runtime_prompt import QUESTION, parse_report
from xsession import XSession

BROWSER_KEY = r"HKCU\Software\Wine\WineBrowser"
IDYES, IDNO = 6, 7
EXIT_TIMEOUT = 30.0
OPEN_TIMEOUT = 20.0
QUIET_WAIT = 3.0


def reg(prefix, env, *args):
    subprocess.run([wine.WINE, "reg", *args], env=wine.environment(prefix, env), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60, check=False)


def run_case(args, session, case, answer, failures):
    folder = pathlib.Path(tempfile.mkdtemp(prefix=f"olvio-aviso-{case}-{answer}-"))
    client_dir = folder / "cliente"
    client_dir.mkdir()
    exe = client_dir / "olvio-garcom.exe"
    shutil.copy2(args.exe, exe)
    if case == "com-loader":
        shutil.copy2(args.loader, client_dir / "WebView2Loader.dll")
    opened = folder / "aberto.txt"
    recorder = folder / "navegador"
    recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{opened}"\n')
    recorder.chmod(0o755)
    stub_env, host_opened = wine.host_opener_stub(folder / "host")
    env = {**stub_env, "DISPLAY": session.name}
    report_path = folder / "caixa.txt"

    failed_before = len(failures)

    def fail(message):
        failures.append(f"{case}/{answer}: {message}")

    wine.stop_server(args.prefix)
    reg(args.prefix, env, "add", BROWSER_KEY, "/v", "Browsers", "/t", "REG_SZ", "/d", str(recorder), "/f")
    client = subprocess.Popen([wine.WINE, str(exe)], env=wine.environment(args.prefix, env), cwd=client_dir,
                              stdout=open(folder / "saida.txt", "wb"), stderr=subprocess.STDOUT)
    try:
        # No pipes: a helper of Wine's that the probe happens to start first would
        # hold them open until the server ends.
        probe = subprocess.run([wine.WINE, args.probe, "Olvio", wine.windows_path(report_path), "40"],
                               env=wine.environment(args.prefix, env), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=120)
        if probe.returncode != 0:
            fail(f"no message box titled Olvio (probe exit {probe.returncode})")
            return
        report = parse_report(report_path.read_text(encoding="utf-8"))
        shot = os.path.join(args.artifacts, f"windows-runtime-prompt-{case}-{answer}.png")
        session.screenshot(shot)
        text = report.get("text", "")
        print(f"{case}/{answer}: text {text!r}, icon {report.get('icon')}, buttons "
              f"{ {k: v[2] for k, v in report['buttons'].items()} }, screenshot {shot}")
        error = text[len(QUESTION):]
        if not text.startswith(QUESTION) or not (error.startswith("(") and error.endswith(")")) or \
                len(error) < 3 or "\n" in error:
            fail(f"text {text!r}")
        if report.get("owner") != "0":
            fail("the box has an owner window")
        if not report.get("icon", "").startswith("warning "):
            fail(f"icon {report.get('icon')}, not the warning icon")
        if set(report["buttons"]) != {IDYES, IDNO}:
            fail(f"buttons {report['buttons']}")
            return
        x, y, _ = report["buttons"][IDYES if answer == "yes" else IDNO]
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=session.env(), check=True,
                       timeout=20)
        status = client.wait(timeout=EXIT_TIMEOUT)
        if status != 0:
            fail(f"exit status {status}")
        if answer == "yes":
            deadline = time.monotonic() + OPEN_TIMEOUT
            while not read_back.text(opened) and time.monotonic() < deadline:
                time.sleep(0.1)
            if read_back.text(opened) != args.url + "\n":
                fail(f"opened {read_back.text(opened)!r}, expected {args.url!r}")
        else:
            time.sleep(QUIET_WAIT)
            if read_back.text(opened):
                fail(f"opened {read_back.text(opened)!r} after No")
        if read_back.text(host_opened):
            fail(f"the host's opener got {read_back.text(host_opened)!r}")
    except subprocess.TimeoutExpired as e:
        fail(f"timed out: {e}")
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
        reg(args.prefix, env, "delete", BROWSER_KEY, "/v", "Browsers", "/f")
        wine.stop_server(args.prefix)
        output = read_back.text(folder / "saida.txt")
        if output:
            print(f"{case}/{answer} client output:\n{output}")
        if len(failures) == failed_before:
            shutil.rmtree(folder, ignore_errors=True)
        else:
            print(f"{case}/{answer}: kept {folder}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--loader", required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--only", help="one case, such as sem-loader/no")
    args = parser.parse_args()
    wine.require_test_namespace()
    os.makedirs(args.artifacts, exist_ok=True)
    failures = []
    session = XSession()
    try:
        for case in ("com-loader", "sem-loader"):
            for answer in ("no", "yes"):
                if args.only in (None, f"{case}/{answer}"):
                    run_case(args, session, case, answer, failures)
    finally:
        session.close()
    for failure in failures:
        print(f"FAIL: {failure}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
