"""The operator's view: a Taurus form on a device, under Xvfb, kept as a screenshot."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
import textwrap

import tango

from conftest import OUTPUT, wait_state


def test_a_taurus_form_shows_the_device(alpha, tmp_path):
    device = alpha.devices[1]
    wait_state(tango.DeviceProxy(device), tango.DevState.ON)
    shot = OUTPUT / "taurus-form.png"
    shot.unlink(missing_ok=True)
    # The form and its screenshot in one program: the grab happens once the
    # form has read every attribute, not after a guessed wait.
    program = tmp_path / "form.py"
    program.write_text(textwrap.dedent(f"""
        import sys
        from taurus.external.qt import Qt
        from taurus.qt.qtgui.application import TaurusApplication
        from taurus.qt.qtgui.panel import TaurusForm

        app = TaurusApplication(sys.argv, cmd_line_parser=None)
        form = TaurusForm()
        names = [f"{device}/{{name}}" for name in ("State", "Status", "Position", "Velocity", "Speed", "status5")]
        form.setModel(names)
        window = Qt.QWidget()  # the device's name above the form, as a window title would show it
        layout = Qt.QVBoxLayout(window)
        layout.addWidget(Qt.QLabel("DcaxisMotor {device} (TANGO_HOST " + "{os.environ['TANGO_HOST']})"))
        layout.addWidget(form)
        window.resize(900, 460)
        window.show()

        def grab():
            # The State row's reading is a lamp; the others are labels with their text.
            values = [widget.readWidget().text() for widget in form if hasattr(widget.readWidget(), "text")]
            if (len(values) < 5 or not all(values[1:])) and grab.tries < 100:
                grab.tries += 1
                Qt.QTimer.singleShot(100, grab)
                return
            Qt.QApplication.primaryScreen().grabWindow(0).save(sys.argv[1])
            print("values", values, flush=True)
            app.quit()
        grab.tries = 0
        Qt.QTimer.singleShot(1500, grab)
        sys.exit(app.exec_())
    """))
    # Xvfb picks a free display itself and names it (-displayfd): /tmp is the
    # machine's, where other runs' servers may be starting at the same time.
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1000x500x24", "-nolisten", "tcp"],
                              pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.close(write_end)
    try:
        with os.fdopen(read_end) as display:
            number = display.readline().strip()
        assert number.isdigit(), server.stderr.read().decode() if server.poll() is not None else number
        completed = subprocess.run(["/usr/bin/python3", str(program), str(shot)], capture_output=True, text=True,
                                   timeout=120, env={**os.environ, "DISPLAY": f":{number}"})
    finally:
        server.terminate()
        server.wait(timeout=30)
    (OUTPUT / "taurus-form.log").write_text(completed.stdout + completed.stderr)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    assert shot.exists() and shot.stat().st_size > 5000, completed.stderr
    # The form read the device's values: not an empty window.
    line = [text for text in completed.stdout.splitlines() if text.startswith("values")]
    assert line and "240" in line[0], completed.stdout + completed.stderr
