"""End-to-end cases of the dcaxis tool: the binary runs against a virtual
controller over a real port, and its output, JSON and exit codes are checked."""
import json
import os
import signal
import struct
import subprocess
import time
from pathlib import Path

import pytest

from conftest import TOOL, UNDER_WINE, codes, frames, run_tool

OK, BAD_ARGUMENTS, FAILED, NO_DEVICE, SEVERAL, INTERRUPTED = 0, 1, 2, 3, 4, 130

SUBCOMMANDS = ["list", "info", "status", "move", "movr", "stop", "home", "zero", "left", "right", "calibrate",
               "settings", "settings get", "settings set", "settings save", "settings load", "settings store",
               "settings restore", "telemetry", "firmware", "firmware update", "firmware check", "key", "key write",
               "reset", "serial", "serial set"]

IMAGE = "@0000C000\n01 02 03 04\n05 06\n@0000D000\nAA BB\nq\n"


def tool(controller, *args, **kwargs):
    return run_tool("-d", controller.path, *args, **kwargs)


def setting(controller, code):
    answer = controller.control("setting " + code)
    assert answer.startswith("ok "), answer
    return bytes.fromhex(answer[3:].replace(" ", ""))


# ---- help and argument errors ---------------------------------------------------------

def test_top_level_help_explains_the_commands_and_exit_codes():
    result = run_tool("--help")
    assert result.code == OK, result
    for word in ["list", "firmware", "settings", "-d,--device", "-s,--serial", "--json", "-q",
                 "3  no such device", "4  several devices match", "130  interrupted", "--no-stop-on-interrupt "]:
        assert word in result.out, word
    assert "{false}" not in result.out and "{true}" not in result.out, result.out


@pytest.mark.parametrize("command", SUBCOMMANDS + ["ui"])
def test_each_sub_command_has_its_own_help(command):
    result = run_tool(*command.split(), "--help")
    assert result.code == OK, result
    assert "Usage:" in result.out or "Usage" in result.out
    assert command.split()[-1] in result.out
    # A flag is named as it is typed, without the parser's notes of its default.
    assert "{false}" not in result.out and "{true}" not in result.out, result.out


@pytest.mark.parametrize("args, words", [
    (["frobnicate"], "frobnicate"),
    ([], "subcommand"),
    (["move"], "POS"),
    (["move", "twelve"], "not a number"),
    (["move", "4294967296"], "outside 32 bits"),
    (["movr", "-2147483649"], "outside 32 bits"),
    (["settings", "get", "nosuch"], "unknown group nosuch"),
    (["settings", "set", "move", "setting9=1"], "unknown field setting9"),
    (["settings", "set", "move", "setting1"], "expected FIELD=VALUE"),
    (["settings", "set", "move", "setting1=0x1FFFFFFFF"], "outside 32 bits"),
    # A value its field cannot hold, by the field's width and signedness.
    (["settings", "set", "move", "setting1=70000"], "move setting1: 70000 is outside 0 to 65535"),
    (["settings", "set", "move", "setting1=-1"], "move setting1: -1 is outside 0 to 65535"),
    (["settings", "set", "feedback", "setting2=0x100"], "feedback setting2: 256 is outside 0 to 255"),
    (["settings", "set", "engine", "setting6=200"], "engine setting6: 200 is outside -128 to 127"),
    (["settings", "set", "calibration", "coeffs_b[5]=-32769"], "-32769 is outside -32768 to 32767"),
    (["settings", "set", "edges", "setting3=3000000000"], "3000000000 is outside -2147483648 to 2147483647"),
    (["settings", "set", "sync", "setting4=4"], "sync setting4: 4 is outside 0 to 3"),
    # Positions and offsets are signed: they never wrap.
    (["move", "4294967295"], "outside 32 bits signed"),
    (["movr", "3000000000"], "outside 32 bits signed"),
    (["move", "2147483648"], "outside 32 bits signed"),
    (["status", "--watch", "0"], "1 ms or more"),
    (["telemetry", "--watch", "-5"], "1 ms or more"),
    (["settings", "set", "nosuch", "a=1"], "unknown group"),
    (["key", "write", "0xZZ"], "not a number"),
    (["key", "write", "12ab"], "not a whole number"),
    (["serial", "set", "1"], "B"),
    (["-d", "/dev/null", "-s", "5", "info"], "excludes"),
    (["-s", "five", "info"], "not a number"),
    (["settings", "load", "no-such-file.json"], "cannot read no-such-file.json: No such file or directory"),
    (["settings", "diff", "no-such-file.json"], "cannot read no-such-file.json: No such file or directory"),
    (["firmware", "update", "no-such-image.txt"], "cannot read no-such-image.txt: No such file or directory"),
], ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_bad_arguments_exit_1_without_touching_a_controller(controller, args, words):
    # -d first so that a command that went on would reach the controller.
    result = run_tool(*(["-d", controller.path] if "-d" not in args and "-s" not in args else []), *args)
    assert result.code == BAD_ARGUMENTS, result
    assert words in result.out + result.err
    assert frames(controller) == [], "a bad command line must send nothing"


# ---- readings ------------------------------------------------------------------------------

def test_info_shows_the_identity(controller):
    result = tool(controller, "info")
    assert result.code == OK, result
    for line in ["manufacturer      QOVR", "long_text         DCAX0001", "serial_number     20261222",
                 "firmware_version  1.4.7"]:
        assert line in result.out
    data = tool(controller, "--json", "info").json()
    assert (data["manufacturer"], data["serial_number"], data["firmware_version"]) == ("QOVR", 20261222, "1.4.7")
    assert data["path"] == controller.path


def test_status_reports_the_position_after_a_move_watched_to_its_end(controller):
    result = tool(controller, "move", "1500", "--watch")
    assert result.code == OK, result
    assert "position 1500" in result.out and "stands at 1500" in result.err
    status = tool(controller, "--json", "status").json()
    assert list(status) == ["state", "status1", "status2", "status3", "status4", "status5", "status6", "status7"]
    assert status["status3"] == 1500 and status["state"] == 2
    assert "status3  1500" in tool(controller, "status").out


def test_movr_watch_follows_to_the_offset_target(controller):
    assert tool(controller, "move", "1000", "--watch").code == OK
    result = tool(controller, "--json", "movr", "-400", "--watch")
    assert result.code == OK, result
    positions = [json.loads(line)["position"] for line in result.out.splitlines()]
    assert positions[-1] == 600


def test_status_watch_prints_one_reading_per_line_until_its_count(controller):
    result = tool(controller, "status", "--watch", "10", "--count", "3")
    assert result.code == OK, result
    lines = result.out.splitlines()
    assert len(lines) == 3 and all("state=2" in line and "status3=" in line for line in lines)
    readings = [json.loads(line) for line in tool(controller, "--json", "status", "--watch", "10", "--count", "2").out.splitlines()]
    assert len(readings) == 2 and all("time" in r and r["status"]["state"] == 2 for r in readings)


@pytest.mark.skipif(UNDER_WINE, reason="a pty as the terminal is a Linux fixture")
# One controller: a time line and eight fields; several: a time line and a line each.
@pytest.mark.parametrize("count, lines", [(1, 9), (2, 3)], ids=["one controller", "two controllers"])
def test_status_watch_redraws_in_place_on_a_terminal(make_controller, count, lines):
    import pty
    controllers = [make_controller() for _ in range(count)]
    terminal, its_end = pty.openpty()
    process = subprocess.Popen(TOOL + ["-q"] + [a for c in controllers for a in ("-d", c.path)] +
                               ["status", "--watch", "10", "--count", "3"], stdout=its_end, stderr=subprocess.PIPE)
    os.close(its_end)
    shown = b""
    while True:
        try:
            chunk = os.read(terminal, 4096)
        except OSError:  # the tool has gone and closed its end
            break
        if not chunk:
            break
        shown += chunk
    os.close(terminal)
    assert process.wait(timeout=30) == OK
    text = shown.decode()
    # Three drawings, the later two each over the one before.
    assert text.count("status3") == 3 * count and text.count(f"\x1b[{lines}A") == 2, text
    if count > 1:
        # A path with its blank: /dev/pts/1 is also the start of /dev/pts/16.
        assert all(text.count(c.path + " ") == 3 for c in controllers), text


def test_settings_get_names_every_field_as_the_header_does(controller):
    assert tool(controller, "settings", "set", "engine", "setting5=-150", "setting7=-5").code == OK
    data = tool(controller, "--json", "settings", "get").json()
    assert list(data) == ["calibration", "pwm", "feedback", "move", "engine", "secure", "edges", "pid", "sync", "home"]
    assert list(data["calibration"])[:2] == ["coeffs_a[0]", "coeffs_a[1]"] and len(data["calibration"]) == 12
    assert data["pwm"] == {"freq": struct.unpack("<H", setting(controller, "gpwm"))[0]}
    move = struct.unpack("<HHH", setting(controller, "gmov"))
    assert data["move"] == {"setting1": move[0], "setting2": move[1], "setting3": move[2]}
    engine = setting(controller, "geng")  # setting5 in bytes 8-9, setting7 in byte 11
    assert engine[8:10] == bytes.fromhex("6AFF") and engine[11] == 0xFB
    assert data["engine"]["setting5"] == -150 and data["engine"]["setting7"] == -5
    assert len(data["pid"]) == 21
    one = tool(controller, "settings", "get", "move")
    assert one.code == OK and one.out == "[move]\nsetting1  %d\nsetting2  %d\nsetting3  %d\n" % move, one


def test_telemetry_logs_readings_with_time_stamps_to_csv(controller, tmp_path):
    result = tool(controller, "telemetry", "--watch", "10", "--count", "3", "--csv", "log.csv", cwd=tmp_path)
    assert result.code == OK, result
    rows = (tmp_path / "log.csv").read_text().splitlines()
    header = rows[0].split(",")
    assert header[:2] == ["time", "analog.value1"] and header[-1] == "chart.value7" and len(header) == 28
    assert len(rows) == 4 and all(len(r.split(",")) == 28 and r[:4].isdigit() and r.split(",")[0].endswith("Z")
                                  for r in rows[1:])
    data = tool(controller, "--json", "telemetry").json()
    assert len(data["analog"]) == 20 and len(data["chart"]) == 7 and data["chart"]["value6"] == 240


def test_firmware_check_tells_a_running_firmware_from_the_boot_loaders_answer(controller):
    # The presence query is the boot loader's: a running firmware is told by its
    # normal protocol, whatever that query answers.
    for held in ["no", "yes"]:
        controller.control("firmware-present " + held)
        running = tool(controller, "firmware", "check")
        assert running.code == OK, running
        assert running.out == "firmware running: version 1.4.7 (the controller answers its normal protocol)\n", running
    assert tool(controller, "--json", "firmware", "check").json() == {"running": "firmware", "firmware_version": "1.4.7"}
    assert tool(controller, "reset").code == OK
    assert mode_once_settled(controller, "boot-loader") == "ok boot-loader"
    for held, shown in [("yes", True), ("no", False)]:
        controller.control("firmware-present " + held)
        result = tool(controller, "firmware", "check")
        assert result.code == OK, result
        assert result.out == f"in the boot loader; it holds a complete firmware: {held} (its answer to the presence " \
                             "query)\n", result
        assert "firmware update IMAGE --no-backup" in result.err, result
        assert tool(controller, "--json", "firmware", "check").json() == {"running": "boot loader",
                                                                           "firmware_present": shown}


# ---- actions and writes --------------------------------------------------------------------

@pytest.mark.parametrize("args, code", [
    (["stop"], "stop"), (["home"], "home"), (["zero"], "zero"), (["left"], "left"), (["right"], "rigt"),
    (["calibrate"], "calb"), (["settings", "store"], "save"), (["settings", "restore"], "read"),
    (["move", "-5"], "move"), (["movr", "0x10"], "movr"), (["serial", "set", "7", "0xFFFFFFFF"], "sser"),
], ids=lambda v: " ".join(v) if isinstance(v, list) else v)
def test_each_action_sends_its_command(controller, args, code):
    result = tool(controller, *args)
    assert result.code == OK, result
    sent = [f for f in frames(controller) if f[:4] == code.encode()]
    assert len(sent) == 1, codes(controller)
    if code == "move":
        assert sent[0][4:8] == struct.pack("<i", -5)
    if code == "movr":
        assert sent[0][4:8] == struct.pack("<i", 16)
    if code == "sser":
        assert sent[0][4:12] == struct.pack("<iI", 7, 0xFFFFFFFF)


def mode_once_settled(controller, expected, seconds=10.0):
    """The controller's mode, once it is `expected` or the time is up: the
    reset frame has no answer, so the tool may end before the controller has
    read it."""
    deadline = time.monotonic() + seconds
    while True:
        answer = controller.control("mode")
        if answer == "ok " + expected or time.monotonic() > deadline:
            return answer
        time.sleep(0.01)


def test_reset_and_key_write_reach_the_boot_loader_and_name_the_way_out(controller, tmp_path):
    reset = tool(controller, "reset")
    assert reset.code == OK, reset
    assert mode_once_settled(controller, "boot-loader") == "ok boot-loader"
    result = tool(controller, "key", "write", "0x12345678")
    assert result.code == OK, result
    assert controller.control("key") == "ok 12345678"
    # Both name the way out; another reset is not one, the update they name is.
    way_out = "until a firmware update ends (dcaxis firmware update IMAGE --no-backup)"
    assert way_out in reset.err and way_out in result.err
    assert tool(controller, "reset").code == OK
    assert mode_once_settled(controller, "firmware", seconds=1) == "ok boot-loader"
    (tmp_path / "image.txt").write_text(IMAGE)
    update = tool(controller, "firmware", "update", "image.txt", "--no-backup", cwd=tmp_path)
    assert update.code == OK, update
    assert controller.control("mode") == "ok firmware"


def test_serial_set_reports_the_values_sent(controller):
    result = tool(controller, "-q", "serial", "set", "7", "8")
    assert result.code == OK, result
    # "gser" still gives the factory number; the message names what was set.
    assert result.err.splitlines() == ["serial number set: sent 7 and 8"], result
    assert "20261222" not in result.err


def test_settings_set_writes_and_reads_back(controller):
    first = setting(controller, "gmov")[:2]
    result = tool(controller, "settings", "set", "move", "setting2=1234", "setting3=0x10")
    assert result.code == OK, result
    assert setting(controller, "gmov") == first + struct.pack("<HH", 1234, 16)  # setting1 kept


@pytest.mark.parametrize("group, assignment, asked, held", [
    ("move", "setting1=70000", 70000, 4464),
    ("pwm", "freq=-1", -1, 65535),
    ("engine", "setting6=200", 200, -56),
    ("sync", "setting4=5", 5, 1),
], ids=lambda v: str(v))
def test_settings_set_raw_sends_the_low_bits_and_names_what_the_controller_holds(controller, group, assignment,
                                                                                   asked, held):
    result = tool(controller, "--raw", "settings", "set", group, assignment)
    assert result.code == FAILED, result
    field = assignment.split("=")[0]
    assert f"{group} {field}: asked {asked}, the controller holds {held}" in result.err


# ---- settings files -----------------------------------------------------------------------

def test_settings_save_and_load_round_trip(controller, tmp_path):
    saved = tool(controller, "settings", "save", "saved.json", cwd=tmp_path)
    assert saved.code == OK, saved
    assert "saved.json" in saved.err
    file = json.loads((tmp_path / "saved.json").read_text())
    assert (file["format_version"], file["serial_number"], file["firmware_version"]) == (1, 20261222, "1.4.7")
    assert len(file["settings"]) == 10
    before = {code: setting(controller, code) for code in ["gmov", "gpid", "ghom", "gsyn"]}
    assert tool(controller, "settings", "set", "move", "setting1=1").code == OK
    assert tool(controller, "settings", "set", "pid", "setting21=9").code == OK
    loaded = tool(controller, "settings", "load", "saved.json", cwd=tmp_path)
    assert loaded.code == OK, loaded
    assert loaded.err.count(": applied") == 10
    assert {code: setting(controller, code) for code in before} == before
    # Standard output and standard input, too.
    text = tool(controller, "settings", "save", "-").out
    assert json.loads(text) == file
    assert tool(controller, "settings", "load", "-", stdin=text).code == OK
    # A file of another controller is applied all the same, with a word about it.
    other = tool(controller, "settings", "load", "-", stdin=text.replace('"serial_number": 20261222', '"serial_number": 5'))
    assert other.code == OK, other
    assert "read from serial number 5, this controller is 20261222" in other.err


def test_settings_diff_names_each_field_the_controller_holds_otherwise(controller, tmp_path):
    saved = tool(controller, "settings", "save", "-")
    assert saved.code == OK, saved
    (tmp_path / "saved.json").write_text(saved.out)
    for source, stdin in [("saved.json", None), ("-", saved.out)]:
        same = tool(controller, "settings", "diff", source, stdin=stdin, cwd=tmp_path)
        assert same.code == OK and same.out == "", same
    assert tool(controller, "settings", "set", "move", "setting1=1").code == OK
    assert tool(controller, "settings", "set", "pid", "setting21=9").code == OK
    file = json.loads(saved.out)["settings"]
    differ = tool(controller, "settings", "diff", "saved.json", cwd=tmp_path)
    assert differ.code == FAILED, differ
    assert differ.out.splitlines() == [f"move setting1: file {file['move']['setting1']}, controller 1",
                                       f"pid setting21: file {file['pid']['setting21']}, controller 9"], differ
    assert "2 fields differ from saved.json" in differ.err, differ
    as_json = tool(controller, "--json", "settings", "diff", "-", stdin=saved.out)
    assert as_json.code == FAILED, as_json
    differences, _ = json.JSONDecoder().raw_decode(as_json.out)  # the error object follows
    assert [(d["group"], d["field"], d["controller"]) for d in differences] == [("move", "setting1", 1),
                                                                                 ("pid", "setting21", 9)], as_json
    # A diff writes nothing: the one "smov" and "spid" are the sets'.
    assert codes(controller).count("smov") == 1 and codes(controller).count("spid") == 1
    # A file of another controller is compared all the same, with a word about it.
    other = tool(controller, "settings", "diff", "-", stdin=saved.out.replace('"serial_number": 20261222',
                                                                            '"serial_number": 5'))
    assert other.code == FAILED and "read from serial number 5, this controller is 20261222" in other.err, other


def test_settings_load_reports_a_field_held_otherwise(controller, tmp_path):
    file = json.loads(tool(controller, "settings", "save", "-").out)
    file["settings"]["move"]["setting1"] = 70000
    (tmp_path / "cut.json").write_text(json.dumps(file, indent=2))
    refused = tool(controller, "settings", "load", "cut.json", cwd=tmp_path)
    assert refused.code == BAD_ARGUMENTS, refused
    assert "move setting1: 70000 is outside 0 to 65535" in refused.err and "nothing was sent" in refused.err
    result = tool(controller, "--raw", "settings", "load", "cut.json", cwd=tmp_path)
    assert result.code == FAILED, result
    assert "move setting1: asked 70000, the controller holds 4464" in result.err
    assert "pid: applied" in result.err  # a difference does not stop the other groups


def saved_text(controller):
    return tool(controller, "settings", "save", "-").out


@pytest.mark.parametrize("old, new, words", [
    ('"freq": {freq}', '"freq": {freq},', "line {after}: syntax error"),
    ('"freq": {freq}', '"freq": 5000000000', "line {line}: pwm freq: 5000000000 is outside 32 bits"),
    ('"freq": {freq}', '"freq": -2147483649', "line {line}: pwm freq"),
    ('"freq": {freq}', '"freq": 1.5', "line {line}: pwm freq: 1.5 is not a whole number"),
    ('"freq": {freq}', '"freq": 70000', "line {line}: pwm freq: 70000 is outside 0 to 65535"),
    ('"freq": {freq}', '"freq": "-0x1"', "line {line}: pwm freq: -1 is outside 0 to 65535"),
    ('"freq": {freq}', '"frequency": {freq}', 'line {line}: unknown field "frequency" in group "pwm"'),
    ('"pwm": {{', '"pwn": {{', 'line {pwm}: unknown group "pwn"'),
    ('"format_version": 1', '"format_version": 2', "line 2: format_version 2 is not 1"),
    ('"setting1": {feedback1},\n', '', 'group "feedback" has no field "setting1"'),
    ('"freq": {freq}', '"freq": {freq}, "freq": 3', 'line {line}: "settings/pwm/freq" appears twice'),
    (None, "", "line 1:"),
    ('"freq": {freq}', '"freq": 1e400', "line {line}: the number 1e400 is out of range"),
    ('"format_version": 1', '"format_version": 1, "x": [-1e400]', "line 2: the number -1e400 is out of range"),
    ('"pwm": {{', '"pwm\xff": {{', "line {pwm}: syntax error while parsing object key - invalid string: "
                                    "ill-formed UTF-8 byte; last read: '\"pwm\\xff'"),
    ('"freq": {freq}', '"\\u001b[2Jfreq": {freq}', 'line {line}: unknown field "\\x1b[2Jfreq" in group "pwm"'),
    ('"settings": {{', '"settings": ' + "[" * 40000 + "]" * 40000 + ', "x": {{',
     "line {settings}: nested deeper than 32 levels"),
    (None, " " * (1024 * 1024) + "{{}}", "the file is larger than 1024 KiB"),
], ids=["malformed", "above 32 bits", "below 32 bits", "fraction", "above 16 bits", "negative", "unknown field", "unknown group",
        "format version", "missing field", "duplicate", "empty", "beyond any number", "beyond any negative number",
        "not UTF-8", "control codes in a name", "nested deeply", "too large"])
def test_settings_load_checks_the_whole_file_before_sending_anything(controller, tmp_path, old, new, words):
    original = saved_text(controller)
    held = json.loads(original)["settings"]
    values = {"freq": held["pwm"]["freq"], "feedback1": held["feedback"]["setting1"]}
    lines = [line.strip() for line in original.splitlines()]
    values["pwm"] = lines.index('"pwm": {') + 1
    values["settings"] = lines.index('"settings": {') + 1
    values["line"] = lines.index(f'"freq": {values["freq"]}') + 1
    values["after"] = values["line"] + 1  # a stray comma shows at the next line's brace
    broken = new.format() if old is None else original.replace(old.format(**values), new.format(**values), 1)
    assert broken != original
    # A change that comes after the damage in the file's order: nothing may go out before it is found.
    move1 = held["move"]["setting1"]
    broken = broken.replace(f'"setting1": {move1}', f'"setting1": {move1 + 1}')
    (tmp_path / "broken.json").write_text(broken, encoding="latin-1")  # "\xff" is that byte
    controller.control("clear")
    result = tool(controller, "settings", "load", "broken.json", cwd=tmp_path)
    assert result.code == BAD_ARGUMENTS, result
    assert words.format(**values) in result.err and "nothing was sent" in result.err
    assert frames(controller) == []
    assert setting(controller, "gmov")[:2] == struct.pack("<H", move1)


# ---- firmware update ------------------------------------------------------------------------

def test_firmware_update_backs_up_shows_progress_and_checks_the_firmware(controller, tmp_path):
    (tmp_path / "image.txt").write_text(IMAGE)
    result = tool(controller, "firmware", "update", "image.txt", cwd=tmp_path)
    assert result.code == OK, result
    backup_line = [line for line in result.err.splitlines() if line.startswith("settings saved to ")]
    backup = tmp_path / backup_line[0][len("settings saved to "):]
    freq = struct.unpack("<H", setting(controller, "gpwm"))[0]
    assert json.loads(backup.read_text())["settings"]["pwm"] == {"freq": freq}
    assert "(estimate)" in result.err and "100%" in result.err and "the update took" in result.err
    assert "firmware present" in result.err
    assert controller.control("firmware") == "ok 0000C000:010203040506 0000D000:AABB"


def test_firmware_update_failure_says_how_to_recover(controller, tmp_path):
    (tmp_path / "image.txt").write_text(IMAGE)
    controller.control("refuse data")
    result = tool(controller, "-v", "firmware", "update", "image.txt", "--backup", "before.json", cwd=tmp_path)
    assert result.code == FAILED, result
    assert "dcaxis library warning: write_data failed" in result.err  # the library's own line, under -v
    # The update's own outcome, not the last of the thread that drew the progress.
    assert "the update failed: wrong echo: 44 11 06 00 came" in result.err, result
    assert "100%" not in result.err, result
    assert "boot loader" in result.err and "retry" in result.err
    assert "settings load before.json" in result.err
    assert (tmp_path / "before.json").exists()
    # The retry the message gives works on the controller left in its boot loader.
    retry = tool(controller, "firmware", "update", "image.txt", "--no-backup", cwd=tmp_path)
    assert retry.code == OK, retry


# Images the boot loader would refuse only once it has erased the firmware held:
# each refused before anything is sent, with its line and why.
@pytest.mark.parametrize("image, words", [
    (IMAGE.replace("q\n", ""), "line 6: no closing \"q\" line"),
    (IMAGE.replace("05 06", "314000"), "line 3: a data line is pairs of hexadecimal digits with blanks between them"),
    (IMAGE.replace("05 06", "05\t06"), "line 3: a data line is pairs of hexadecimal digits"),
    (IMAGE.replace("@0000D000", "@0000C002"), "line 4: section 0000C002 overlaps the section at line 1"),
    (IMAGE.replace("@0000D000", "@0000C000"), "line 4: section 0000C000 opened again (first at line 1)"),
    (IMAGE.replace("@0000D000", "@FFFFFFFF"), "line 4: section FFFFFFFF ends past the 32-bit address space"),
    (IMAGE.replace("\n", "\r\n").replace("AA BB", "AA BG"), "line 5: a data line"),
], ids=["no closing line", "digits without blanks", "a tab between pairs", "overlapping sections",
        "an address twice", "past 4 GiB", "CR LF line ends"])
@pytest.mark.parametrize("backup", [True, False], ids=["with a backup", "without a backup"])
def test_firmware_update_refuses_a_damaged_image_before_sending_anything(controller, tmp_path, image, words, backup):
    (tmp_path / "image.txt").write_bytes(image.encode())
    result = tool(controller, "firmware", "update", "image.txt", *([] if backup else ["--no-backup"]), cwd=tmp_path)
    assert result.code == BAD_ARGUMENTS, result
    assert f"image.txt: damaged image at {words}" in result.err, result
    assert "nothing was sent; the controller is untouched" in result.err, result
    for wrong in ["failed: ok", "boot loader", "100%", "settings saved"]:
        assert wrong not in result.err, result
    assert frames(controller) == [] and controller.control("mode") == "ok firmware"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["image.txt"], "a backup of an update that never began"


@pytest.mark.skipif(UNDER_WINE, reason="an endless POSIX file")
def test_firmware_update_reads_no_more_image_than_a_controller_could_hold(controller):
    result = tool(controller, "firmware", "update", "/dev/zero", "--no-backup", timeout=60)
    assert result.code == BAD_ARGUMENTS, result
    assert "/dev/zero: larger than 16 MiB" in result.err and "nothing was sent" in result.err, result
    assert frames(controller) == []
    missing = tool(controller, "firmware", "update", "no-such-image.txt")
    assert missing.code == BAD_ARGUMENTS and "cannot read no-such-image.txt: No such file or directory" in missing.err, \
        missing


def test_firmware_update_of_a_controller_in_its_boot_loader_says_so_before_asking_for_settings(controller, tmp_path):
    (tmp_path / "image.txt").write_text(IMAGE)
    assert tool(controller, "reset").code == OK
    assert mode_once_settled(controller, "boot-loader") == "ok boot-loader"
    controller.control("clear")
    result = tool(controller, "firmware", "update", "image.txt", cwd=tmp_path, timeout=60)
    assert result.code == FAILED, result
    assert "is in its boot loader" in result.err and "no reply" not in result.err, result
    way_out = f"dcaxis -d {controller.path} firmware update image.txt --no-backup"
    assert f"update it without one: {way_out}" in result.err, result
    # Asked the presence query only, which the boot loader answers: no settings, no reset.
    assert [f for f in frames(controller) if f[:2] in (b"\x00\xf0", b"\x34\x12")] == [], frames(controller)
    assert not any(code in codes(controller) for code in ["gpwm", "gpid"]), codes(controller)
    again = run_tool(*way_out.split()[1:], cwd=tmp_path)
    assert again.code == OK, again
    assert controller.control("mode") == "ok firmware"


@pytest.mark.skipif(UNDER_WINE, reason="Ctrl-C is a POSIX signal here")
def test_a_first_ctrl_c_does_not_abandon_the_update(controller, tmp_path):
    (tmp_path / "image.txt").write_text("@0000C000\n01\n@0000D000\n02\n@0000E000\n03\nq\n")
    process = subprocess.Popen(TOOL + ["-d", controller.path, "firmware", "update", "image.txt", "--no-backup"],
                               cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The first section frame means the update is under way.
    assert controller.control("await 3 10000") == "ok"
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=60)
    assert process.returncode == OK, err
    assert "the update goes on" in err and "left by estimate" in err
    assert controller.control("firmware") == "ok 0000C000:01 0000D000:02 0000E000:03"


@pytest.mark.skipif(UNDER_WINE, reason="Ctrl-C is a POSIX signal here")
def test_a_second_ctrl_c_abandons_the_update_and_names_the_command_that_recovers(controller, tmp_path):
    sections = 16  # each waits half a second: the update outlasts the two presses
    (tmp_path / "image.txt").write_text("".join(f"@{0xC000 + 0x100 * i:08X}\n{i:02X}\n" for i in range(sections)) + "q\n")
    process = subprocess.Popen(TOOL + ["-d", controller.path, "firmware", "update", "image.txt", "--backup", "b.json"],
                               cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert mode_once_settled(controller, "boot-loader", seconds=60) == "ok boot-loader"  # past the reset
    process.send_signal(signal.SIGINT)
    said = []
    while not any("the update goes on" in line for line in said):
        said.append(process.stderr.readline())
        assert said[-1], "".join(said)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=60)
    assert process.returncode == FAILED, err
    way_out = f"dcaxis -d {controller.path} firmware update image.txt --no-backup"
    assert "update abandoned" in err and f"retry: {way_out}" in err, err
    assert f"settings load b.json" in err, err
    assert mode_once_settled(controller, "boot-loader") == "ok boot-loader"
    again = run_tool(*way_out.split()[1:], cwd=tmp_path)
    assert again.code == OK, again


@pytest.mark.skipif(UNDER_WINE, reason="Ctrl-C is a POSIX signal here")
@pytest.mark.parametrize("count", [1, 2], ids=["one controller", "two controllers"])
def test_ctrl_c_ends_a_status_watch_with_success(make_controller, count):
    controllers = [make_controller() for _ in range(count)]
    process = subprocess.Popen(TOOL + [a for c in controllers for a in ("-d", c.path)] + ["status", "--watch", "20"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The first refresh that has every controller's reading.
    for _ in range(100):
        refresh = [process.stdout.readline() for _ in controllers]
        if all("state=2" in line for line in refresh):
            break
    assert all("state=2" in line for line in refresh), refresh
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=30)
    assert process.returncode == OK, err


@pytest.mark.skipif(UNDER_WINE, reason="Ctrl-C is a POSIX signal here")
@pytest.mark.parametrize("count", [1, 2], ids=["one controller", "two controllers"])
def test_a_status_watch_goes_on_past_missed_readings_and_ends_by_the_latest(make_controller, count):
    controllers = [make_controller() for _ in range(count)]
    quiet = controllers[0]
    process = subprocess.Popen(TOOL + [a for c in controllers for a in ("-d", c.path)] + ["status", "--watch", "20"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def next_refresh():
        line = [process.stdout.readline() for _ in controllers][0]  # the quiet one's comes first
        assert line, process.stderr.read()
        return line

    def refresh_until(words):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = next_refresh()
            if words in line:
                return line
        raise AssertionError(f"no refresh with {words!r}")

    try:
        refresh_until("state=2")
        assert quiet.control("silent on") == "ok"
        missed = refresh_until("failed: no reply")
        prefix = "" if count == 1 else quiet.path + ": "
        assert missed.split(" ", 1)[1].startswith(prefix + "reading the status"), missed
        assert process.poll() is None, "the watch ended at a missed reading"
        assert quiet.control("silent off") == "ok"
        refresh_until("state=2")
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=30)
    assert process.returncode == OK, err
    assert "missed; the latest came" in err, err


@pytest.mark.skipif(UNDER_WINE, reason="Ctrl-C is a POSIX signal here")
@pytest.mark.parametrize("args, stops", [
    (["move", "2000000000", "--watch"], True),
    (["left", "--watch"], True),
    (["right", "--watch"], True),
    (["move", "2000000000", "--watch", "--no-stop-on-interrupt"], False),
], ids=lambda v: " ".join(v) if isinstance(v, list) else str(v))
def test_ctrl_c_during_a_watched_motion_stops_the_motor_unless_told_not_to(controller, args, stops):
    process = subprocess.Popen(TOOL + ["-d", controller.path, *args], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    assert process.stdout.readline().startswith("position "), process
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=30)
    # A move interrupted before its target is not done; a run left or right ends only so.
    assert process.returncode == (INTERRUPTED if args[0] == "move" else OK), err
    sent = codes(controller)
    motion = {"move": "move", "left": "left", "right": "rigt"}[args[0]]
    assert sent.index(motion) >= 0
    assert ("stop" in sent[sent.index(motion):]) == stops, sent
    if stops:
        assert 'Ctrl-C: "stop" sent to the controller; the axis is at ' in err, err
    else:
        assert "the controller goes on moving" in err, err


@pytest.mark.parametrize("terminal", [False, True], ids=["piped", "on a terminal"])
@pytest.mark.parametrize("args", [["move", "200000", "--watch"], ["right", "--watch"]], ids=lambda v: " ".join(v))
def test_a_watched_motion_that_loses_its_controller_tries_a_stop_and_says_the_axis_may_move(controller, terminal,
                                                                                             args):
    if terminal and UNDER_WINE:
        pytest.skip("a pty as the terminal is a Linux fixture")
    if terminal:
        import pty
        shown_end, its_end = pty.openpty()
        process = subprocess.Popen(TOOL + ["-d", controller.path, *args], stdout=its_end, stderr=its_end)
        os.close(its_end)
        seen = b""
        while b"position " not in seen:
            seen += os.read(shown_end, 4096)
    else:
        process = subprocess.Popen(TOOL + ["-d", controller.path, *args], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        assert process.stdout.readline().startswith("position "), process
    assert controller.control("silent on") == "ok"
    controller.control("clear")
    if terminal:
        while True:
            try:
                chunk = os.read(shown_end, 4096)
            except OSError:  # the tool has gone and closed its end
                break
            if not chunk:
                break
            seen += chunk
        os.close(shown_end)
        code = process.wait(timeout=60)
        lines = seen.decode().replace("\r\n", "\n").split("\n")
        said = "\n".join(lines)
    else:
        out, said = process.communicate(timeout=60)
        code = process.returncode
        lines = said.splitlines()
    assert code == FAILED, said
    assert "stop" in codes(controller), "no stop was tried"
    # Each on a line of its own, not glued onto the position's.
    failure = [line for line in lines if "reading the status failed: no reply" in line]
    assert len(failure) == 1 and failure[0].startswith("reading the status failed"), said
    warning = [line for line in lines if "may still be moving" in line]
    assert len(warning) == 1 and warning[0].startswith("a stop was sent; the axis may still be moving: it was last "
                                                       "seen at "), said


# ---- failures of the controller -----------------------------------------------------------

@pytest.mark.parametrize("fault, words", [
    ("fault wrong-echo", "failed: wrong echo: "),
    ("fault bad-crc", "failed: checksum mismatch: "),
], ids=["wrong echo", "bad checksum"])
@pytest.mark.parametrize("args", [["info"], ["status"], ["settings", "get", "pid"], ["telemetry"], ["stop"],
                                  ["settings", "set", "pwm", "freq=1"], ["serial", "set", "1", "2"]],
                         ids=lambda v: " ".join(v))
def test_a_failing_exchange_exits_2_naming_the_result(controller, fault, words, args):
    if fault == "fault bad-crc" and args[0] in ("stop", "serial"):
        pytest.skip("a command without reply data has no checksum to damage")
    # --raw: the fault then hits the command's own reply, not the handshake's.
    controller.control(fault)
    result = run_tool("-d", controller.path, "--raw", *args)
    assert result.code == FAILED, result
    assert words in result.err


@pytest.mark.parametrize("flags, library_lines", [([], False), (["-q"], False), (["-v"], True), (["-vv"], True),
                                                   (["-q", "-v"], False), (["-q", "-vv"], False)],
                         ids=lambda v: repr(v))
def test_the_library_speaks_only_under_verbose(controller, tmp_path, flags, library_lines):
    (tmp_path / "image.txt").write_text(IMAGE)
    controller.control("refuse data")
    result = run_tool(*flags, "-d", controller.path, "firmware", "update", "image.txt", "--no-backup", cwd=tmp_path)
    assert result.code == FAILED, result
    assert "the update failed: " in result.err, result
    library = [line for line in result.err.splitlines() if line.startswith("dcaxis library ")]
    assert ("dcaxis library warning: write_data failed" in library) == library_lines, result
    assert bool(library) == library_lines, result


def test_very_verbose_shows_every_frame_with_its_port(controller):
    result = tool(controller, "-vv", "stop")
    assert result.code == OK, result
    prefix = f"dcaxis library frame: {controller.path}: "
    shown = [line[len(prefix):] for line in result.err.splitlines() if line.startswith("dcaxis library frame: ")]
    assert all(line.startswith(prefix) for line in result.err.splitlines()
               if line.startswith("dcaxis library frame: ")), result
    # Each request the controller got, in its order, then its reply.
    sent = [line for line in shown if line.startswith("sent ")]
    assert sent == [f"sent {len(f)} bytes: {f.hex(' ').upper()}" for f in frames(controller)], result
    assert shown[-2:] == ["sent 4 bytes: 73 74 6F 70", "received 4 bytes: 73 74 6F 70"], result
    assert len(shown) == 2 * len(sent), result
    # A reply that does not come says so.
    controller.control("clear")
    controller.control("fault silence")
    silent = tool(controller, "-vv", "--raw", "stop")
    assert silent.code == FAILED, silent
    assert f"{prefix}received 0 of 4 bytes" in silent.err.splitlines(), silent
    # -v shows no frame.
    assert "frame" not in tool(controller, "-v", "stop").err


def test_verbose_says_what_came_of_each_call(controller):
    controller.control("clear")
    calls = [line for line in tool(controller, "-v", "stop").err.splitlines() if line.startswith("dcaxis library call: ")]
    # The handshake of the open, then the stop.
    assert calls[-1] == f"dcaxis library call: {controller.path}: stop: done", calls
    assert f"dcaxis library call: {controller.path}: open: done" in calls, calls
    controller.control("fault silence")
    silent = tool(controller, "-v", "--raw", "stop")
    assert silent.code == FAILED, silent
    assert f"dcaxis library call: {controller.path}: stop: no reply (0 of 4 bytes)" in silent.err.splitlines(), silent


def test_a_silent_controller_is_told_with_the_time_the_open_took(controller):
    assert controller.control("silent on") == "ok"
    started = time.monotonic()
    result = tool(controller, "-v", "status", timeout=60)
    elapsed = time.monotonic() - started
    assert result.code == FAILED, result
    said = [line for line in result.err.splitlines() if line.startswith(f"{controller.path}: the open failed: ")]
    assert len(said) == 1 and f"no reply from the controller on {controller.path} after 1.0 s (the open's tries " \
        "took " in said[0], result
    total = float(said[0].split("took ")[1].split(" s")[0])
    assert 1.0 < total <= elapsed + 0.05, (total, elapsed)
    # Under -v the boot loader's query that got nothing is a no reply, not words nobody sent.
    assert "received 0:0" not in result.err, result
    assert f"dcaxis library call: {controller.path}: ask for firmware: no reply (0 of 8 bytes)" in result.err, result


def test_quiet_leaves_the_tools_own_errors(controller):
    bad = run_tool("-q", "-d", controller.path, "move", "1", "2", "3")
    assert bad.code == BAD_ARGUMENTS, bad
    assert "not expected: 3 2" in bad.err or "not expected" in bad.err, bad
    missing = run_tool("-q", "-d", "\\\\.\\COM1097" if UNDER_WINE else "/dev/no-such-port", "info")
    assert missing.code == NO_DEVICE and "no such device" in missing.err, missing


def test_version():
    result = run_tool("--version")
    assert result.code == OK, result
    words = result.out.split()
    assert words[0] == "dcaxis" and len(words) == 2 and all(part.isdigit() for part in words[1].split(".")), result


@pytest.mark.parametrize("args, fault, code, words", [
    (["--raw", "info"], "fault wrong-echo", FAILED, "reading the identity failed: wrong echo"),
    (["move", "twelve"], None, BAD_ARGUMENTS, "POS twelve: not a number"),
    (["settings", "set", "move", "setting1=70000"], None, BAD_ARGUMENTS, "move setting1: 70000 is outside"),
    (["status", "--watch", "0"], None, BAD_ARGUMENTS, "1 ms or more"),
], ids=["failed exchange", "bad argument", "out of range", "argument check"])
def test_json_failures_end_standard_output_with_an_error_object(controller, args, fault, code, words):
    if fault:
        controller.control(fault)
    result = tool(controller, "--json", *args)
    assert result.code == code, result
    error = json.loads(result.out.splitlines()[-1])
    assert error["exit"] == code and words in error["error"], error
    assert error["messages"][-1] == error["error"] and words in result.err  # standard error as before


# The reason is the system's own, as the open met it.
@pytest.mark.parametrize("kind, reason", [("directory", "Is a directory"),
                                          ("regular file", "Inappropriate ioctl for device"),
                                          ("fifo", "Inappropriate ioctl for device"),
                                          ("null device", "Inappropriate ioctl for device")])
def test_a_path_that_is_no_serial_port_says_why(controller, tmp_path, kind, reason):
    path = tmp_path / "port"
    if UNDER_WINE and kind in ("fifo", "null device"):
        pytest.skip("a POSIX file")
    if kind == "directory":
        path.mkdir()
    elif kind == "regular file":
        path.write_text("")
    elif kind == "fifo":
        os.mkfifo(path)
    else:
        path = Path("/dev/null")
    given = "Z:" + str(path).replace("/", "\\") if UNDER_WINE else str(path)
    started = time.monotonic()
    result = run_tool("-d", given, "info", timeout=30)
    assert time.monotonic() - started < 10, result  # no handshake's waits on it
    if UNDER_WINE and kind == "directory":
        # Windows refuses a directory as it refuses a port another program holds.
        assert result.code == FAILED and "Access denied. (another program may hold the port, or it is no port)" \
            in result.err, result
        return
    assert result.code == NO_DEVICE, result
    assert f"{given}: no serial port there" in result.err, result
    if not UNDER_WINE:
        assert f"({reason})" in result.err, result


@pytest.mark.skipif(UNDER_WINE, reason="the exclusive open of a pty")
def test_a_port_another_program_holds_says_so(controller):
    import fcntl
    with open(controller.path, "rb+", buffering=0) as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        result = run_tool("-d", controller.path, "info")
    assert result.code == FAILED, result
    assert "Device or resource busy (another program holds the port)" in result.err, result


def test_a_controller_in_its_boot_loader_is_named_with_the_way_out(controller):
    assert tool(controller, "reset").code == OK
    assert controller.control("mode") == "ok boot-loader"
    started = time.monotonic()
    result = tool(controller, "status", timeout=30)
    assert time.monotonic() - started < 10, result  # "within seconds, not 24"
    assert result.code == FAILED, result
    assert "is in its boot loader" in result.err and "firmware update IMAGE --no-backup" in result.err, result


def test_a_missing_port_is_no_such_device():
    path = "\\\\.\\COM1098" if UNDER_WINE else "/dev/no-such-port"
    result = run_tool("-d", path, "info")
    assert result.code == NO_DEVICE, result
    assert "no such device" in result.err


def test_a_port_that_vanishes_is_a_lost_device(make_controller, tmp_path):
    controller = make_controller()
    if UNDER_WINE:
        path = controller.path
    else:
        path = str(tmp_path / "ttyACM9")
        os.symlink(controller.path, path)
    process = subprocess.Popen(TOOL + ["-d", path, "status", "--watch", "20"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    assert "state=2" in process.stdout.readline()
    # The adapter goes, its port with it, and the next exchange fails.
    controller.close()  # the simulator removes the controller and its port
    out, err = process.communicate(timeout=60)
    assert process.returncode == FAILED, err
    # A pty hung up (and a COM port wine lost) reads as the system's error; an
    # adapter unplugged as lost.
    assert any(words in err for words in ["failed: device lost (", path + ": Input/output error",
                                          path + ": Not ready."]), err


@pytest.mark.skipif(UNDER_WINE, reason="the simulator's ptys are found again through a folder of links")
@pytest.mark.parametrize("args, reading", [
    (["status", "--watch", "20"], "state=2"),
    (["--json", "status", "--watch", "20"], '"state":2'),
    (["telemetry", "--watch", "20"], "analog."),
    (["left", "--watch"], "position "),
])
def test_a_watch_goes_on_after_its_controller_is_plugged_back_on_another_port(make_controller, tmp_path, args, reading):
    before, after = make_controller(), make_controller()
    # A number of this test process's own: a pty that a controller leaves may come to another test's controller.
    serial = " ".join(f"{byte:02X}" for byte in (0x40000000 | os.getpid()).to_bytes(4, "little"))
    for c in (before, after):
        assert c.control("payload gser " + serial) == "ok"
    os.symlink(before.path, tmp_path / "axis0")
    environment = dict(os.environ, DCAXIS_PORT_PATH=str(tmp_path))
    process = subprocess.Popen(TOOL + ["-d", str(tmp_path / "axis0"), "--replug-wait", "60000"] + args,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=environment)
    try:
        assert reading in process.stdout.readline()
        assert before.control("hangup") == "ok"
        os.unlink(tmp_path / "axis0")
        os.symlink(after.path, tmp_path / "axis1")
        said = []
        for line in process.stdout:
            said.append(line)
            if line.startswith("replugged: "):
                break
        assert any(": device lost; waiting for the controller to come back" in line for line in said), said
        assert said[-1].startswith(f"replugged: back on {tmp_path / 'axis1'} (was {tmp_path / 'axis0'})"), said
        assert reading in process.stdout.readline(), "the watch goes on"
        frames = after.control("frames")
        assert frames.startswith("ok 67 65 74 69 | 67 73 65 72 | 67 65 74 73"), "asked who it is, then its status"
        assert "6C 65 66 74" not in frames, "the motion is not sent again"
    finally:
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=60)


@pytest.mark.skipif(UNDER_WINE, reason="the simulator's ptys are found again through a folder of links")
def test_a_watch_whose_controller_does_not_come_back_ends_at_its_replug_wait(make_controller, tmp_path):
    controller = make_controller()
    serial = 0x40000000 | os.getpid()
    assert controller.control("payload gser " + " ".join(f"{b:02X}" for b in serial.to_bytes(4, "little"))) == "ok"
    os.symlink(controller.path, tmp_path / "axis0")
    process = subprocess.Popen(TOOL + ["-d", str(tmp_path / "axis0"), "--replug-wait", "300", "status", "--watch",
                                       "20"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, DCAXIS_PORT_PATH=str(tmp_path)))
    assert "state=2" in process.stdout.readline()
    assert controller.control("hangup") == "ok"
    os.unlink(tmp_path / "axis0")  # as an unplugged device's node goes
    out, err = process.communicate(timeout=60)
    assert process.returncode == FAILED, err
    assert "waiting for the controller to come back" in err
    assert f"failed: device lost (no controller with serial number {serial} answered" in err, err


# ---- device selection through discovery ---------------------------------------------------

def port_names(count):
    return [f"COM{1090 + i}" for i in range(count)] if UNDER_WINE else [f"ttyUSB{i}" for i in range(count)]


def test_list_shows_ports_with_serial_number_and_firmware(fake_host, make_controller):
    first, second = make_controller(), make_controller()
    second.control("payload gser 07000000")
    names = port_names(3)
    fake_host.add(names[0], first)
    fake_host.add(names[1])  # leads nowhere
    fake_host.add(names[2], second)
    with fake_host:
        paths = fake_host.names()
        # Without --probe the ports are named, not opened: nothing reaches a controller.
        listed = fake_host.run("--json", "list")
        assert listed.code == OK, listed
        assert listed.json() == [{"path": path} for path in paths]
        assert fake_host.run("list").out == "".join(path + "\n" for path in paths)
        assert frames(first) == [] and frames(second) == []
        probed_json = fake_host.run("--json", "list", "--probe")
        assert probed_json.json() == [
            {"path": paths[0], "answers": True, "serial_number": 20261222, "firmware_version": "1.4.7"},
            {"path": paths[2], "answers": True, "serial_number": 7, "firmware_version": "1.4.7"},
        ]
        probed = fake_host.run("list", "--probe")
        assert probed.code == OK, probed
        assert probed.out == (f"{paths[0]}  serial 20261222  firmware 1.4.7\n"
                              f"{paths[2]}  serial 7  firmware 1.4.7\n")


def test_the_device_is_chosen_by_serial_number_or_as_the_only_one(fake_host, make_controller):
    first, second = make_controller(), make_controller()
    second.control("payload gser 07000000")
    names = port_names(2)
    fake_host.add(names[0], first)
    fake_host.add(names[1], second)
    with fake_host:
        paths = fake_host.names()
        several = fake_host.run("info")
        assert several.code == SEVERAL, several
        assert paths[0] in several.err and paths[1] in several.err
        chosen = fake_host.run("-s", "7", "--json", "info")
        assert chosen.code == OK, chosen
        assert chosen.json()["path"] == paths[1]
        missing = fake_host.run("-s", "8", "info")
        assert missing.code == NO_DEVICE, missing
        assert "no controller with serial number 8" in missing.err


def test_the_only_controller_present_needs_no_name(fake_host, controller):
    fake_host.add(port_names(1)[0], controller)
    with fake_host:
        result = fake_host.run("--json", "info")
        assert result.code == OK, result
        assert result.json()["path"] == fake_host.names()[0]


def test_no_controller_present_is_no_such_device(fake_host):
    fake_host.add(port_names(1)[0])  # a port with nothing behind it
    with fake_host:
        for args in (["status"], ["list", "--probe"]):
            result = fake_host.run(*args)
            assert result.code == NO_DEVICE, result


# ---- the virtual controller the cases run against ---------------------------------------

@pytest.mark.skipif(UNDER_WINE, reason="the native simulator's own options")
def test_the_simulator_in_the_background_ignores_standard_input_and_ends_on_a_signal():
    version = subprocess.run([os.environ["DCAXIS_SIM"], "--version"], capture_output=True, text=True, timeout=30)
    assert version.returncode == OK and version.stdout.startswith("dcaxis-sim "), version
    # Its input ends at once: without --background that would end it.
    process = subprocess.Popen([os.environ["DCAXIS_SIM"], "--background"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, text=True)
    try:
        path = process.stdout.readline().split()[2]
        for _ in range(2):  # a second open finds it still there
            result = run_tool("-d", path, "--json", "status")
            assert result.code == OK and result.json()["state"] == 2, result
        assert process.poll() is None
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=10) == OK
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


# ---- several controllers in one command ------------------------------------------------------

def test_stop_on_several_controllers_stops_each_and_names_each(make_controller):
    first, second = make_controller(), make_controller()
    missing = "\\\\.\\COM1096" if UNDER_WINE else "/dev/no-such-port"
    result = run_tool("-d", first.path, "-d", second.path, "stop")
    assert result.code == OK, result
    assert result.out.splitlines() == [f"{first.path}: stop: ok", f"{second.path}: stop: ok"], result
    assert codes(first).count("stop") == 1 and codes(second).count("stop") == 1
    # One that cannot be opened costs its own line and the exit code, not the others' stop.
    result = run_tool("-d", first.path, "-d", missing, "stop")
    assert result.code == NO_DEVICE, result
    assert result.out.splitlines() == [f"{first.path}: stop: ok"], result
    assert f"{missing}: no such device" in result.err, result
    assert codes(first).count("stop") == 2


@pytest.mark.parametrize("command", [["status"], ["stop"], ["status", "--watch", "20", "--count", "2"]],
                         ids=lambda v: " ".join(v))
def test_one_port_named_twice_is_refused_before_the_tool_holds_it_against_itself(controller, tmp_path, command):
    result = run_tool("-d", controller.path, "-d", controller.path, *command)
    assert result.code == BAD_ARGUMENTS, result
    assert f"-d {controller.path} is given twice: name each controller once" in result.err, result
    assert "another program" not in result.err, result
    if not UNDER_WINE:
        alias = tmp_path / "ttyACM7"
        os.symlink(controller.path, alias)
        result = run_tool("-d", controller.path, "-d", alias, *command)
        assert result.code == BAD_ARGUMENTS, result
        assert f"-d {controller.path} and -d {alias} name the same port" in result.err, result
    assert frames(controller) == []


def test_a_failure_among_several_names_its_path_once(controller):
    other = "\\\\.\\COM1094" if UNDER_WINE else "/dev/null"
    result = run_tool("-d", controller.path, "-d", other, "status")
    assert result.code in (FAILED, NO_DEVICE), result
    failed = [line for line in result.err.splitlines() if other in line]
    assert len(failed) == 1 and failed[0].startswith(other + ": ") and failed[0].count(other) == 1, result
    assert result.out.startswith(controller.path + " state="), result


def test_status_of_every_controller_present_one_line_each(fake_host, make_controller):
    controllers = [make_controller(), make_controller()]
    assert controllers[1].control("state 3") == "ok"
    for name, controller in zip(port_names(2), controllers):
        fake_host.add(name, controller)
    with fake_host:
        result = fake_host.run("status", "--all")
        assert result.code == OK, result
        lines = result.out.splitlines()
        assert [line.split()[0] for line in lines] == fake_host.names(), result
        assert " state=2 " in lines[0] and " state=3 " in lines[1], result
        as_json = fake_host.run("--json", "status", "--all")
        assert [entry["path"] for entry in as_json.json()] == fake_host.names(), as_json
        watched = fake_host.run("--json", "status", "--all", "--watch", "20", "--count", "5")
        assert watched.code == OK, watched
        refreshes = [json.loads(line) for line in watched.out.splitlines()]
        assert len(refreshes) == 5 and all("time" in refresh for refresh in refreshes), watched
        for refresh in refreshes:
            assert [c["path"] for c in refresh["controllers"]] == fake_host.names(), watched
        assert [c["state"] for c in refreshes[-1]["controllers"]] == [2, 3], watched


def test_status_watch_of_several_polls_each_by_itself(make_controller):
    slow, prompt = make_controller(), make_controller()
    refreshes = 60
    process = subprocess.Popen(TOOL + ["-d", slow.path, "-d", prompt.path, "status", "--watch", "50", "--count",
                                       str(refreshes)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    started = time.monotonic()
    # Each line: the time, the path (with a colon after it while it has no
    # reading), the reading or the failure. Both are read before one goes silent.
    first = []
    while not (first and all("state=2" in words for words in first[-2:])):
        first += [process.stdout.readline().split()[1:] for _ in range(2)]
        assert len(first) < 2 * refreshes, first
    # One stops answering: each of its readings now waits out the time-out
    # (about a second) while the other is read at every interval.
    assert slow.control("silent on") == "ok"
    slow.control("clear")
    prompt.control("clear")
    out, err = process.communicate(timeout=120)
    elapsed = time.monotonic() - started
    assert process.returncode == FAILED, err
    lines = first + [line.split()[1:] for line in out.splitlines()]
    assert [words[0].rstrip(":") for words in lines] == [slow.path, prompt.path] * refreshes, out
    assert all("state=2" in words for words in lines[len(first) + 1::2]), out  # the prompt one's
    assert f"{slow.path}: reading the status failed: no reply from the controller on {slow.path}" in err, err
    assert any(words[1:3] == ["reading", "the"] for words in lines[::2]), out
    slow_reads, prompt_reads = codes(slow).count("gets"), codes(prompt).count("gets")
    assert prompt_reads >= 3 * max(slow_reads, 1), (slow_reads, prompt_reads)
    assert elapsed < 20, elapsed  # not a second per refresh


def test_status_watch_of_several_goes_on_past_one_that_cannot_be_opened(controller):
    missing = "\\\\.\\COM1095" if UNDER_WINE else "/dev/no-such-port"
    result = run_tool("-d", controller.path, "-d", missing, "status", "--watch", "20", "--count", "3")
    assert result.code == NO_DEVICE, result
    lines = [line.split(maxsplit=1)[1] for line in result.out.splitlines()]
    assert len(lines) == 6 and all(line.startswith(controller.path + " state=2 ") for line in lines[::2]), result
    assert all(line.startswith(missing + ": no such device") for line in lines[1::2]), result
    assert f"{missing}: no such device" in result.err, result


# A firmware update holds its controller in the boot loader for its whole run;
# another controller is served meanwhile, by another run of the tool.
def test_status_of_one_controller_runs_while_another_is_updated(make_controller, tmp_path):
    updated, other = make_controller(), make_controller()
    sections = 16  # each section waits half a second
    image = "".join(f"@{0xC000 + 0x100 * i:08X}\n{i:02X}\n" for i in range(sections)) + "q\n"
    (tmp_path / "image.txt").write_text(image)
    update = subprocess.Popen(TOOL + ["-d", updated.path, "firmware", "update", "image.txt", "--no-backup"],
                              cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The first section frame means the update is under way.
        assert updated.control("await 3 30000") == "ok"
        status = tool(other, "status", timeout=60)
        assert status.code == OK and status.out.split()[:2] == ["state", "2"], status
        assert update.poll() is None, "the update ended before the other controller's status came"
        assert updated.control("mode") == "ok boot-loader"
    finally:
        out, err = update.communicate(timeout=120)
    assert update.returncode == OK, err
    assert "firmware updated" in err, err
    held = updated.control("firmware").split()[1:]
    assert held == [f"{0xC000 + 0x100 * i:08X}:{i:02X}" for i in range(sections)], held


@pytest.mark.parametrize("args", [["-d", "A", "-d", "B", "info"], ["-d", "A", "-d", "B", "telemetry", "--watch"],
                                  ["-d", "A", "status", "--all"], ["-d", "A", "status", "--all", "--watch"],
                                  ["-s", "7", "status", "--all"]],
                         ids=lambda v: " ".join(v))
def test_several_controllers_only_where_the_command_takes_them(args):
    result = run_tool(*args)
    assert result.code == BAD_ARGUMENTS, result
