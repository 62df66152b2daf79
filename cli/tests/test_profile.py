"""The tool with a profile: positions in its unit, refused beyond its limits
with no move sent, arrival by its tolerance and settle time, where it is
found, and the profile commands. What the controller got is read from the
frames it received and its own status counts."""
import json
import os
import struct

import pytest

from conftest import frames, run_tool

OK, BAD_ARGUMENTS, FAILED = 0, 1, 2
SERIAL = 20261222  # the virtual controller's

SLIT = """[axis]
name = "slit-x"
unit = "mm"
counts_per_unit = 2000
offset = 5.0
limits = [-10.0, 50.0]
tolerance = 0.001
settle_time = 0.05
"""


def environment(tmp_path, **extra):
    env = {name: value for name, value in os.environ.items() if name != "DCAXIS_PROFILE"}
    env["XDG_CONFIG_HOME"] = str(tmp_path / "config")
    env.update(extra)
    return env


def tool(controller, tmp_path, *args, **extra):
    return run_tool("-d", controller.path, *args, cwd=tmp_path, env=environment(tmp_path, **extra))


def moves_sent(controller):
    """Each move the controller received: its code and its counts."""
    return [(f[:4].decode(), struct.unpack("<i", f[4:8])[0]) for f in frames(controller)
            if f[:4] in (b"move", b"movr")]


def counts_held(controller, tmp_path):
    status = tool(controller, tmp_path, "--json", "status")
    assert status.code == OK, status
    return status.json()["status3"]


def in_the_search_folder(tmp_path, name, text):
    folder = tmp_path / "config" / "dcaxis" / "profiles"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_text(text)
    return folder / name


# How the profile reaches the tool: each way gives the same moves.
def given_with_option(tmp_path):
    (tmp_path / "slit.toml").write_text(SLIT)
    return ["--profile", "slit.toml"], {}


def named_by_environment(tmp_path):
    (tmp_path / "slit.toml").write_text(SLIT)
    return [], {"DCAXIS_PROFILE": "slit.toml"}


def found_by_serial(tmp_path):
    # The first file in name order with the controller's serial: another's comes before it.
    in_the_search_folder(tmp_path, "a-other.toml", SLIT.replace('unit = "mm"', 'serial = 7\nunit = "in"'))
    in_the_search_folder(tmp_path, "b-slit.toml", SLIT.replace("[axis]", f"[axis]\nserial = {SERIAL}"))
    in_the_search_folder(tmp_path, "c-later.toml", SLIT.replace("[axis]", f"[axis]\nserial = {SERIAL}")
                         .replace('unit = "mm"', 'unit = "in"'))
    return [], {}


@pytest.mark.parametrize("give", [given_with_option, named_by_environment, found_by_serial])
def test_moves_go_in_the_profiles_unit_and_arrive_there(controller, tmp_path, give):
    args, env = give(tmp_path)
    moved = tool(controller, tmp_path, *args, "move", "12.5", "--watch", **env)
    assert moved.code == OK, moved
    assert "position 12.5000 mm" in moved.out and "the axis stands at 12.5000 mm" in moved.err
    assert moves_sent(controller) == [("move", 15000)]  # (12.5 - 5) * 2000
    assert counts_held(controller, tmp_path) == 15000

    by = tool(controller, tmp_path, *args, "--json", "movr", "-0.25", "--watch", **env)
    assert by.code == OK, by
    last = json.loads(by.out.splitlines()[-1])
    assert (last["position"], last["unit"]) == (12.25, "mm")
    assert moves_sent(controller)[-1] == ("movr", -500)
    assert counts_held(controller, tmp_path) == 14500

    status = tool(controller, tmp_path, *args, "status", **env)
    assert status.code == OK, status
    assert "axis      slit-x" in status.out and "position  12.2500 mm  (status3)" in status.out
    assert "status3  14500" in status.out
    shown = tool(controller, tmp_path, *args, "--json", "status", **env).json()
    assert (shown["axis"], shown["position"], shown["unit"], shown["status3"]) == ("slit-x", 12.25, "mm", 14500)


@pytest.mark.parametrize("args, words", [
    (["move", "50.5"], "POS 50.5: 50.5 mm is outside the limits -10 to 50 mm; no move was sent"),
    (["move", "-10.0001"], "-10.0001 mm is outside the limits -10 to 50 mm"),
    (["movr", "40"], "OFFSET 40: 52.5 mm (12.5 mm by 40 mm) is outside the limits -10 to 50 mm"),
    (["movr", "-22.6", "--watch"], "-10.1 mm (12.5 mm by -22.6 mm) is outside"),
    (["--counts", "move", "95001"], "POS 95001: 52.5005 mm is outside the limits"),
    (["--counts", "movr", "80001"], "52.5005 mm is outside the limits"),
    (["move", "0x10"], "POS 0x10: not a number"),
])
def test_a_target_beyond_the_limits_exits_1_with_no_move_sent(controller, tmp_path, args, words):
    (tmp_path / "slit.toml").write_text(SLIT)
    assert tool(controller, tmp_path, "--profile", "slit.toml", "move", "12.5", "--watch").code == OK
    assert controller.control("clear") == "ok"
    refused = tool(controller, tmp_path, "--profile", "slit.toml", *args)
    assert refused.code == BAD_ARGUMENTS, refused
    assert words in refused.err
    assert moves_sent(controller) == []
    if "move" in args:
        assert frames(controller) == [], "an absolute target is checked before the port is opened"
    assert counts_held(controller, tmp_path) == 15000


def test_counts_are_sent_and_shown_as_they_are_with_counts(controller, tmp_path):
    (tmp_path / "slit.toml").write_text(SLIT)
    moved = tool(controller, tmp_path, "--profile", "slit.toml", "--counts", "move", "2000", "--watch")
    assert moved.code == OK, moved
    assert moves_sent(controller) == [("move", 2000)]
    assert "the axis stands at 2000" in moved.err
    status = tool(controller, tmp_path, "--profile", "slit.toml", "--counts", "--json", "status").json()
    assert "position" not in status and status["status3"] == 2000


def test_a_move_is_done_only_once_the_axis_has_stood_for_the_settle_time(controller, tmp_path):
    (tmp_path / "slow.toml").write_text(SLIT.replace("settle_time = 0.05", "settle_time = 0.4"))
    moved = tool(controller, tmp_path, "--profile", "slow.toml", "--json", "move", "1", "--watch")
    assert moved.code == OK, moved
    readings = [json.loads(line) for line in moved.out.splitlines()]
    at_target = [r for r in readings if r["position"] == 1.0]
    assert at_target and readings[-1]["position"] == 1.0

    def seconds(reading):
        stamp = reading["time"]  # 2027-01-03T05:00:00.123Z
        hours, minutes, rest = stamp[11:-1].split(":")
        return int(hours) * 3600 + int(minutes) * 60 + float(rest)
    # The readings of a standing axis go on until the settle time has passed.
    assert seconds(at_target[-1]) - seconds(at_target[0]) >= 0.4 - 0.002, readings


def test_a_profile_with_faults_moves_nothing(controller, tmp_path):
    (tmp_path / "bad.toml").write_text("[axis]\nunit = \"mm\"\ncounts_per_unit = 0\n")
    refused = tool(controller, tmp_path, "--profile", "bad.toml", "move", "1")
    assert refused.code == BAD_ARGUMENTS, refused
    assert "bad.toml:3: axis.counts_per_unit: 0 is no scale" in refused.err
    missing = tool(controller, tmp_path, "--profile", "gone.toml", "status")
    assert missing.code == BAD_ARGUMENTS and "gone.toml: cannot read the file" in missing.err
    assert frames(controller) == []


def test_profile_check_names_every_fault_with_its_line_and_key(tmp_path):
    (tmp_path / "good.toml").write_text(SLIT)
    good = run_tool("profile", "check", "good.toml", cwd=tmp_path)
    assert (good.code, good.out) == (OK, "good.toml: a usable profile\n"), good
    (tmp_path / "bad.toml").write_text('[axis]\nlimits = [50, -10]\ncounts_per_unit = 1e9\n\n[fields]\n'
                                       'position = "status.status9"\nheight = "status.status5"\n')
    bad = run_tool("profile", "check", "bad.toml", cwd=tmp_path)
    assert bad.code == BAD_ARGUMENTS, bad
    assert bad.err.splitlines() == [
        "bad.toml:2: axis.limits: the limits are reversed: 50 is above -10",
        "bad.toml:6: fields.position: the status record has no field status9 (it has state, status1, status2, "
        "status3, status4, status5, status6, status7, reserved)",
        "bad.toml:7: fields.height: unknown meaning: [fields] has position, speed, moving, velocity, acceleration, "
        "deceleration",
    ]
    (tmp_path / "far.toml").write_text("[axis]\ncounts_per_unit = 1e9\nlimits = [-1, 10]\n")
    far = run_tool("--json", "profile", "check", "far.toml", cwd=tmp_path)
    assert far.code == BAD_ARGUMENTS
    report, _ = json.JSONDecoder().raw_decode(far.out)
    assert report == {"file": "far.toml", "faults": [
        "far.toml:3: axis.limits: 10 is 10000000000 counts, beyond what a 32-bit position reaches "
        "(-2147483648 to 2147483647)"]}
    broken = run_tool("profile", "check", "syntax.toml", cwd=tmp_path)
    assert broken.code == BAD_ARGUMENTS and "syntax.toml: cannot read the file" in broken.err
    (tmp_path / "syntax.toml").write_text("[axis]\nunit = mm\n")
    broken = run_tool("profile", "check", "syntax.toml", cwd=tmp_path)
    assert broken.code == BAD_ARGUMENTS and broken.err.startswith("syntax.toml:2: not TOML"), broken


def test_profile_show_prints_the_profile_in_force_and_where_it_came_from(controller, tmp_path):
    none = tool(controller, tmp_path, "profile", "show")
    assert none.code == OK, none
    assert none.out.startswith("# no profile: the defaults\n[axis]\ncounts_per_unit = 1\n"), none
    # A folder's files for other controllers leave the defaults in force.
    in_the_search_folder(tmp_path, "other.toml", SLIT.replace("[axis]", "[axis]\nserial = 7"))
    assert tool(controller, tmp_path, "profile", "show").out.startswith("# no profile: the defaults\n")
    assert tool(controller, tmp_path, "move", "300", "--watch").code == OK
    assert moves_sent(controller)[-1] == ("move", 300)
    found = in_the_search_folder(tmp_path, "slit.toml", SLIT.replace("[axis]", f"[axis]\nserial = {SERIAL}"))
    shown = tool(controller, tmp_path, "profile", "show")
    assert shown.code == OK, shown
    assert shown.out.splitlines()[0] == f"# found by the controller's serial number {SERIAL}: {found}"
    assert 'unit = "mm"\ncounts_per_unit = 2000\noffset = 5\nlimits = [-10, 50]\n' in shown.out
    assert 'position = "status.status3"' in shown.out
    (tmp_path / "given.toml").write_text('[axis]\nunit = "um"\n')
    given = run_tool("--profile", "given.toml", "profile", "show", cwd=tmp_path, env=environment(tmp_path))
    assert given.out.startswith("# given with --profile: given.toml\n"), given
