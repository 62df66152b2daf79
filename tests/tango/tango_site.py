"""A TANGO control system of the tests' own: a private MariaDB in a temporary
folder, the TANGO schema, DataBaseds on a free port, and dcaxis-tango servers
registered with tango_admin, each in front of virtual controllers.

Nothing of the machine's is used or touched: no system service, socket or
configuration file; every port is asked of the kernel.
"""
from __future__ import annotations

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Dict, List, Optional, Sequence

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "support"))
from virtual_controllers import BUILD, ROOT, Simulator  # noqa: E402
SERVER = ROOT / "tango" / "dcaxis-tango"
PYTHON = "/usr/bin/python3"  # Debian's, the one python3-tango serves
SCHEMA = "/usr/share/dbconfig-common/data/tango-db/install/mysql"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Output:
    """A child's merged output, collected by a thread into a log file, with a wait for a line."""

    def __init__(self, process: subprocess.Popen, log: Path) -> None:
        self.process = process
        self.lines: List[str] = []
        self._changed = threading.Condition()
        self._log = log
        self._thread = threading.Thread(target=self._collect, daemon=True)
        self._thread.start()

    def _collect(self) -> None:
        assert self.process.stdout
        with open(self._log, "a") as log:
            for line in self.process.stdout:
                log.write(line)
                log.flush()
                with self._changed:
                    self.lines.append(line)
                    self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def wait_for(self, text: str, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        with self._changed:
            while not any(text in line for line in self.lines):
                if self.process.poll() is not None and not self._thread.is_alive():
                    raise RuntimeError(f"{self.process.args[0]} ended ({self.process.returncode}) before "
                                       f"{text!r}:\n{''.join(self.lines)}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {text!r} from {self.process.args} in {timeout} s:\n{''.join(self.lines)}")
                self._changed.wait(min(left, 0.5))


def _stop(process: subprocess.Popen, timeout: float = 20) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Server:
    """One dcaxis-tango instance: its devices in the database and its process."""

    def __init__(self, site: "Site", instance: str, devices: Sequence[str]) -> None:
        self.site = site
        self.instance = instance
        self.devices = list(devices)
        self.process: Optional[subprocess.Popen] = None
        self.extra_environment: Dict[str, str] = {}  # beside the site's, for this server alone

    @property
    def name(self) -> str:
        return f"dcaxis-tango/{self.instance}"

    def start(self, timeout: float = 60) -> None:
        assert self.process is None or self.process.poll() is not None
        self.process = subprocess.Popen([PYTHON, str(SERVER), self.instance, "-ORBendPoint",
                                         f"giop:tcp:127.0.0.1:{free_port()}"],
                                        env={**self.site.environment(), **self.extra_environment},
                                        stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        Output(self.process, self.site.logs / f"server-{self.instance}.log").wait_for("Ready to accept request",
                                                                                     timeout)

    def stop(self) -> None:
        if self.process is not None:
            _stop(self.process)
            self.process = None


class Site:
    """MariaDB and DataBaseds in a temporary folder; `TANGO_HOST` names it to clients and servers."""

    def __init__(self, logs: Path) -> None:
        self.logs = logs
        logs.mkdir(parents=True, exist_ok=True)
        for old in logs.glob("*.log"):  # a restarted server appends to its own log of this run
            old.unlink()
        self.folder = Path(tempfile.mkdtemp(prefix="dcaxis-tango-"))
        self._processes: List[subprocess.Popen] = []
        self.servers: List[Server] = []
        self.simulators: List[Simulator] = []
        self.tango_port = 0

    def environment(self) -> Dict[str, str]:
        environment = dict(os.environ)
        environment["TANGO_HOST"] = f"127.0.0.1:{self.tango_port}"
        environment["PYTHONPATH"] = os.pathsep.join([str(ROOT / "python"), str(ROOT / "tango")])
        environment.setdefault("DCAXIS_LIBRARY", str(BUILD / "libdcaxis.so"))
        return environment

    def start(self) -> None:
        db, sock = self.folder / "db", self.folder / "mysqld.sock"
        made = subprocess.run(["mariadb-install-db", "--no-defaults", f"--datadir={db}",
                               "--auth-root-authentication-method=normal", "--user=root"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # What it said is the one trace of why a data folder could not be made.
        assert made.returncode == 0, f"mariadb-install-db failed ({made.returncode}):\n{made.stdout}"
        sql_port = free_port()
        mariadb = subprocess.Popen(["mariadbd", "--no-defaults", f"--datadir={db}", f"--socket={sock}",
                                    f"--port={sql_port}", "--bind-address=127.0.0.1", "--user=root",
                                    f"--pid-file={self.folder / 'mysqld.pid'}", "--skip-log-bin"],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self._processes.append(mariadb)
        Output(mariadb, self.logs / "mariadb.log").wait_for("ready for connections", 60)
        client = ["mariadb", "--no-defaults", "-S", str(sock), "-uroot"]
        # The user by host name too: the anonymous ''@'localhost' of a fresh data folder would win over '%'.
        users = "".join(f"CREATE USER 'tango'@'{host}' IDENTIFIED BY 'tango'; GRANT ALL ON tango.* TO 'tango'@'{host}';"
                        for host in ("localhost", "127.0.0.1", "%"))
        subprocess.run(client, input="CREATE DATABASE tango;" + users + "FLUSH PRIVILEGES;",
                       text=True, check=True)
        with open(SCHEMA) as schema:
            subprocess.run(client + ["tango"], stdin=schema, check=True, cwd="/usr/share/tango-db",
                           stdout=subprocess.DEVNULL)
        self.tango_port = free_port()
        environment = self.environment()
        environment.update(MYSQL_USER="tango", MYSQL_PASSWORD="tango", MYSQL_HOST=f"127.0.0.1:{sql_port}")
        databaseds = subprocess.Popen(["/usr/lib/tango/DataBaseds", "2", "-ORBendPoint",
                                       f"giop:tcp:127.0.0.1:{self.tango_port}"],
                                      env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self._processes.append(databaseds)
        Output(databaseds, self.logs / "databaseds.log").wait_for("Ready to accept request", 60)
        os.environ["TANGO_HOST"] = environment["TANGO_HOST"]  # for this process's own clients

    def admin(self, *args: str) -> None:
        completed = subprocess.run(["tango_admin", *args], env=self.environment(), capture_output=True,
                                   text=True, timeout=60)
        assert completed.returncode == 0, f"tango_admin {args}: {completed.stdout}{completed.stderr}"

    def simulator(self, name: str, count: int, turnaround_us: Optional[int] = None) -> Simulator:
        """``count`` controllers linked as FOLDER/NAME-0, ...; at the line's real pace with ``turnaround_us``."""
        simulator = Simulator(count, link=self.folder / f"{name}-", turnaround_us=turnaround_us)
        self.simulators.append(simulator)
        return simulator

    def add_server(self, instance: str, ports: Sequence[str], properties: Optional[Dict[str, str]] = None,
                   domain: str = "test") -> Server:
        """Registers dcaxis-tango/INSTANCE with one DcaxisMotor device per port, as a site does."""
        devices = [f"{domain}/{instance}/{i}" for i in range(len(ports))]
        self.admin("--add-server", f"dcaxis-tango/{instance}", "DcaxisMotor", ",".join(devices))
        for device, port in zip(devices, ports):
            self.admin("--add-property", device, "Port", port)
            for name, value in (properties or {}).items():
                self.admin("--add-property", device, name, value)
        server = Server(self, instance, devices)
        self.servers.append(server)
        return server

    def stop(self) -> None:
        for server in self.servers:
            server.stop()
        for simulator in self.simulators:
            simulator.stop()
        for process in reversed(self._processes):
            _stop(process)
        shutil.rmtree(self.folder, ignore_errors=True)
