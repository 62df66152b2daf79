"""Who reaches `dcaxis ui`: the page that opens the browser, the addresses it
prints and the Host names it takes, with the panel listening on loopback, on
one address or on every interface."""
import http.client
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from conftest import TOOL, UNDER_WINE

# Stands in for the desktop's xdg-open: tells the test what it was given and
# what it found at that path, while the panel runs.
FAKE_XDG_OPEN = f"""#!{sys.executable}
import json, os, socket, sys
report = {{"argv": sys.argv[1:]}}
try:
    path = sys.argv[1]
    file, folder = os.stat(path, follow_symlinks=False), os.stat(os.path.dirname(path), follow_symlinks=False)
    report.update(mode=file.st_mode, uid=file.st_uid, folder_mode=folder.st_mode, folder_uid=folder.st_uid,
                  text=open(path, encoding="utf-8").read())
except (IndexError, OSError) as error:
    report["error"] = str(error)
with socket.socket(socket.AF_UNIX) as s:
    s.connect(os.environ["FAKE_XDG_OPEN_SOCKET"])
    s.sendall(json.dumps(report).encode())
"""


class Panel:
    """`dcaxis ui` in a process of its own, until stop()."""

    def __init__(self, *args, env=None, devices=("/dev/null/none",)):
        named = [word for device in devices for word in ("-d", device)]
        self.process = subprocess.Popen(TOOL + named + ["ui", *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)
        self.urls = []
        for line in self.process.stdout:
            line = line.rstrip("\r\n")
            if line.startswith("dcaxis ui: device "):
                break
            assert line.startswith("dcaxis ui: http://") or line.startswith("dcaxis ui: or http://"), line
            self.urls.append(line.split()[-1])
        assert self.urls, self.stop()
        first = urlsplit(self.urls[0])
        self.port = first.port
        self.token = first.query.removeprefix("token=")

    def stop(self, sig=signal.SIGTERM):
        """Ends the panel; its exit code and standard error."""
        if self.process.poll() is None:
            # Windows has no SIGTERM: under wine both are Ctrl-C, which wine makes of a SIGINT.
            self.process.send_signal(signal.SIGINT if UNDER_WINE else sig)
        _, err = self.process.communicate(timeout=30)
        return self.process.returncode, err.replace("\r\n", "\n")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def get(host, port, path, headers):
    """One GET to host:port with exactly `headers` (Host among them); its status."""
    connection = http.client.HTTPConnection(host, port, timeout=30)
    try:
        connection.putrequest("GET", path, skip_host=True, skip_accept_encoding=True)
        for name, value in headers.items():
            connection.putheader(name, value)
        connection.endheaders()
        return connection.getresponse().status
    finally:
        connection.close()


# ---- the page that opens the browser ---------------------------------------------------

@pytest.fixture
def fake_xdg_open():
    """A PATH whose xdg-open reports to the test, and how to await its report."""
    with tempfile.TemporaryDirectory() as folder:  # short: a socket's path has a limit
        (Path(folder) / "xdg-open").write_text(FAKE_XDG_OPEN)
        (Path(folder) / "xdg-open").chmod(0o755)
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(os.path.join(folder, "s"))
        listener.listen(1)
        listener.settimeout(30)
        env = dict(os.environ, PATH=folder + os.pathsep + os.environ["PATH"],
                   FAKE_XDG_OPEN_SOCKET=os.path.join(folder, "s"))

        def report():
            connection, _ = listener.accept()
            with connection:
                data = b""
                while chunk := connection.recv(65536):
                    data += chunk
            return json.loads(data)

        yield env, report
        listener.close()


@pytest.mark.skipif(UNDER_WINE, reason="Windows hands the page to the program for .html files (ShellExecute)")
@pytest.mark.parametrize("ending, base", [
    (signal.SIGTERM, "XDG_RUNTIME_DIR"),
    (signal.SIGINT, "TMPDIR"),
], ids=["SIGTERM, in the runtime folder", "Ctrl-C, in the temporary folder"])
def test_the_browser_gets_a_private_page_not_the_token(fake_xdg_open, tmp_path, ending, base):
    env, report = fake_xdg_open
    (tmp_path / base).mkdir(mode=0o700)
    env = {name: value for name, value in env.items() if name not in ("XDG_RUNTIME_DIR", "TMPDIR")}
    env[base] = str(tmp_path / base)
    panel = Panel(env=env)
    try:
        opened = report()
        assert "error" not in opened, opened
        # The browser's command line, which every user can read, holds a path, not the token.
        assert len(opened["argv"]) == 1 and panel.token not in opened["argv"][0], opened["argv"]
        page = Path(opened["argv"][0])
        assert page.suffix == ".html" and page.parent.parent == tmp_path / base, page
        # Only this user can read the page or even reach its folder.
        assert stat.S_ISREG(opened["mode"]) and stat.S_IMODE(opened["mode"]) == 0o600, oct(opened["mode"])
        assert stat.S_ISDIR(opened["folder_mode"]) and stat.S_IMODE(opened["folder_mode"]) == 0o700, \
            oct(opened["folder_mode"])
        assert opened["uid"] == opened["folder_uid"] == os.geteuid()
        # It sends the browser on to the printed address.
        assert f'content="0; url={panel.urls[0]}"' in opened["text"], opened["text"]
    finally:
        code, err = panel.stop(ending)
    assert code == 0, err
    assert not page.exists() and not page.parent.exists(), "the page outlives the panel"


@pytest.mark.skipif(UNDER_WINE, reason="the Windows case below stops its panel as soon as it prints")
@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "Ctrl-C"])
def test_a_stop_as_soon_as_the_address_is_printed_ends_the_panel(fake_xdg_open, tmp_path, ending):
    # The stop comes while the server may not listen yet and the browser is
    # still to be opened: it is not lost, and the page goes with the panel.
    env, _ = fake_xdg_open
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    panel = Panel(env=dict(env, XDG_RUNTIME_DIR=str(runtime)))
    code, err = panel.stop(ending)
    assert code == 0, err
    assert not list(runtime.iterdir()), "the page outlives the panel"


@pytest.mark.skipif(not UNDER_WINE, reason="the Windows side of the case above")
def test_under_windows_the_page_is_in_the_users_temporary_folder_until_the_panel_ends():
    prefix = Path(json.loads(os.environ["DCAXIS_WINE"])[-1])
    panel = Panel()
    try:
        # The page is written before the address is printed. An earlier run
        # cut short may have left one: this panel's holds its token.
        pages = [p for p in prefix.glob("drive_c/users/*/Temp/dcaxis-ui-*/dcaxis-ui.html")
                 if panel.token in p.read_text(encoding="utf-8")]
        assert len(pages) == 1, pages
        assert f'content="0; url={panel.urls[0]}"' in pages[0].read_text(encoding="utf-8")
    finally:
        code, err = panel.stop()
    assert code == 0, err
    assert not pages[0].exists() and not pages[0].parent.exists(), "the page outlives the panel"


# ---- listening for other machines ------------------------------------------------------

def machine_name():
    """The machine's name where it resolves here, which the panel prints first."""
    name = socket.gethostname()
    try:
        socket.getaddrinfo(name, None)
        return name
    except socket.gaierror:
        return None


@pytest.mark.parametrize("listen, printed, beyond", [
    (None, "127.0.0.1", False),
    ("127.0.0.2", "127.0.0.2", False),
    ("0.0.0.0", "machine", True),
    ("::", "machine", True),
], ids=["default", "127.0.0.2", "0.0.0.0", "::"])
def test_the_printed_address_reaches_the_panel_and_only_beyond_loopback_warns(listen, printed, beyond):
    with Panel("--no-browser", *(["--listen", listen] if listen else [])) as panel:
        hosts = [urlsplit(url).hostname for url in panel.urls]
        if printed != "machine" or machine_name():
            assert hosts[0] == (machine_name() if printed == "machine" else printed), panel.urls
        assert not {"0.0.0.0", "::", "0:0:0:0:0:0:0:0"} & set(hosts), panel.urls
        # Each printed address, as a browser takes it: a connection to what
        # its host resolves to, the address itself as Host.
        for url in panel.urls:
            parts = urlsplit(url)
            assert get(parts.hostname, parts.port, f"/?{parts.query}", {"Host": parts.netloc}) == 303, url
        code, err = panel.stop()
    assert code == 0, err
    warned = "anyone who reaches port" in err
    assert warned == beyond, err
    if beyond:
        assert "drives the motor" in err and f"ssh -L {panel.port}:127.0.0.1:{panel.port} " in err, err


@pytest.mark.parametrize("listen", ["0.0.0.0", "::", "127.0.0.2"])
def test_the_host_check_takes_the_machines_names_and_addresses_and_nothing_else(listen):
    with Panel("--no-browser", "--listen", listen) as panel:
        port, cookie = panel.port, f"dcaxis_token={panel.token}"
        connect_to = "127.0.0.2" if listen == "127.0.0.2" else "127.0.0.1"
        cases = {
            "127.0.0.1": 200, "localhost": 200, "[::1]": 200,
            "evil.example": 403, "127.0.0.1.evil.example": 403, "": 403,
        }
        if listen == "127.0.0.2":
            cases["127.0.0.2"] = 200
        elif machine_name():
            cases[machine_name()] = 200
            cases[machine_name().upper()] = 200  # names are case-blind
        for host, status in cases.items():
            answer = get(connect_to, port, "/api/info", {"Host": f"{host}:{port}" if host else "", "Cookie": cookie})
            assert answer == status, f"Host {host}:{port}: {answer}"
        # The right name with another port is another server.
        assert get(connect_to, port, "/api/info", {"Host": f"127.0.0.1:{port + 1}", "Cookie": cookie}) == 403
        code, err = panel.stop()
    assert code == 0, err


# ---- the controllers it starts with ------------------------------------------------------

def test_every_port_named_on_the_command_line_has_its_card(make_controller):
    controllers = [make_controller(), make_controller()]
    wanted = sorted(c.path for c in controllers)
    with Panel("--no-browser", devices=wanted) as panel:
        connection = http.client.HTTPConnection("127.0.0.1", panel.port, timeout=30)
        try:
            connection.request("GET", "/api/events", headers={"Host": f"127.0.0.1:{panel.port}",
                                                              "Cookie": f"dcaxis_token={panel.token}"})
            stream = connection.getresponse()
            assert stream.status == 200
            # The controllers open, as each new list of them comes (each
            # controller joins it once its owner has said how it is).
            listed, deadline = [], time.monotonic() + 20
            while sorted(listed) != wanted:
                assert time.monotonic() < deadline, f"still only {listed}"
                line = stream.fp.readline()
                assert line, f"the stream ended with {listed}"
                if line.rstrip(b"\r\n") == b"event: controllers":
                    data = stream.fp.readline().decode()
                    assert data.startswith("data: "), data
                    listed = json.loads(data[len("data: "):])["devices"]
        finally:
            connection.close()
        code, err = panel.stop()
    assert code == 0, err


@pytest.mark.skipif(UNDER_WINE, reason="the simulator's ptys are found again through a folder of links")
def test_a_card_whose_controller_is_plugged_back_on_another_port_comes_back_by_itself(make_controller, tmp_path):
    before, after = make_controller(), make_controller()
    # A number of this test process's own: a pty that a controller leaves may come to another test's controller.
    serial = " ".join(f"{byte:02X}" for byte in (0x40000000 | os.getpid()).to_bytes(4, "little"))
    for c in (before, after):
        assert c.control("payload gser " + serial) == "ok"
    old, new = str(tmp_path / "axis0"), str(tmp_path / "axis1")
    os.symlink(before.path, old)
    with Panel("--no-browser", devices=[old], env=dict(os.environ, DCAXIS_PORT_PATH=str(tmp_path))) as panel:
        connection = http.client.HTTPConnection("127.0.0.1", panel.port, timeout=30)
        try:
            connection.request("GET", "/api/events", headers={"Host": f"127.0.0.1:{panel.port}",
                                                              "Cookie": f"dcaxis_token={panel.token}"})
            stream = connection.getresponse()
            assert stream.status == 200

            def next_event(wanted, deadline=time.monotonic() + 60):
                """The data of the next event named `wanted` that `wanted`'s test takes."""
                name, test = wanted
                while True:
                    assert time.monotonic() < deadline, f"no {name} event that passes"
                    line = stream.fp.readline()
                    assert line, "the stream ended"
                    if line.rstrip(b"\r\n") == b"event: " + name.encode():
                        data = json.loads(stream.fp.readline().decode()[len("data: "):])
                        if test(data):
                            return data

            next_event(("state", lambda d: d["condition"] == "connected"))
            assert before.control("hangup") == "ok"
            os.unlink(old)  # as an unplugged device's node goes
            next_event(("state", lambda d: d["condition"] == "lost"))
            os.symlink(after.path, new)
            back = next_event(("state", lambda d: d["condition"] == "connected"))
            assert back["device"] == old, "the same card"
            assert back["message"].startswith(f"replugged: back on {new} (was {old})"), back
            sample = next_event(("sample", lambda d: True))
            assert sample["device"] == old and sample["status"]["state"] == 2
        finally:
            connection.close()
        code, err = panel.stop()
    assert code == 0, err
