"""A profile through the Python package: the same library reads it and holds
its rules. Moves in the profile's unit, refused beyond its limits with
nothing sent, checked against the counts the virtual controller received
and holds."""
from __future__ import annotations

import struct
from pathlib import Path
from typing import List, Tuple

import pytest

import dcaxis
from dcaxis import Profile, ProfileError

from conftest import Simulator, open_descriptors_to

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


def moves(sim: Simulator) -> List[Tuple[str, int]]:
    """Each move the controller received since the last "clear": its code and counts."""
    found = []
    for frame in sim.frames():
        raw = bytes.fromhex(frame.replace(" ", ""))
        if raw[:4] in (b"move", b"movr"):
            found.append((raw[:4].decode(), struct.unpack("<i", raw[4:8])[0]))
    return found


@pytest.fixture
def slit(tmp_path: Path) -> Path:
    path = tmp_path / "slit.toml"
    path.write_text(SLIT)
    return path


def test_positions_and_moves_are_in_the_profiles_unit(sim: Simulator, slit: Path) -> None:
    with dcaxis.Controller(sim.path, profile=slit) as controller:
        assert (controller.profile.name, controller.profile.unit) == ("slit-x", "mm")
        sim.control("clear")
        controller.move_to(12.5)
        assert moves(sim) == [("move", 15000)]  # (12.5 - 5) * 2000
        controller.wait_until_arrived(12.5)
        assert controller.position == 12.5
        assert controller.status().status3 == 15000
        sim.control("clear")
        controller.move_by(-0.25)
        assert moves(sim) == [("movr", -500)]
        controller.wait_until_arrived(12.25)
        assert controller.position == 12.25 and not controller.moving
        controller.move_to(12.50024)  # 0.48 of a count above 15000
        controller.wait_until_arrived(12.5)
        assert controller.status().status3 == 15000


@pytest.mark.parametrize("call, words", [
    (lambda c: c.move_to(50.5), "50.5 mm is outside the limits -10 to 50 mm"),
    (lambda c: c.move_to(-10.0001), "-10.0001 mm is outside the limits -10 to 50 mm"),
    (lambda c: c.move_by(45), "55 mm (10 mm by 45 mm) is outside the limits -10 to 50 mm"),
    (lambda c: c.move_to(float("nan")), "nan is no position"),
])
def test_a_target_beyond_the_limits_raises_before_anything_is_sent(sim: Simulator, slit: Path, call, words) -> None:
    with dcaxis.Controller(sim.path, profile=slit) as controller:
        controller.move_to(10)
        controller.wait_until_arrived(10)
        sim.control("clear")
        with pytest.raises(ValueError, match=words.replace("(", r"\(").replace(")", r"\)")):
            call(controller)
        assert moves(sim) == []
        assert controller.status().status3 == 10000


def test_a_profile_with_faults_is_refused_before_the_port_opens(sim: Simulator, tmp_path: Path) -> None:
    bad = tmp_path / "bad.toml"
    bad.write_text('[axis]\nunit = "mm"\nlimits = [5, -5]\n\n[fields]\nposition = "status.status9"\n')
    with pytest.raises(ProfileError) as refused:
        dcaxis.Controller(sim.path, profile=bad)
    assert [(f.line, f.key) for f in refused.value.faults] == [(3, "axis.limits"), (6, "fields.position")]
    assert str(refused.value).splitlines()[0] == f"{bad}:3: axis.limits: the limits are reversed: 5 is above -5"
    assert open_descriptors_to(sim.path) == 0 and sim.frames() == []
    with pytest.raises(ProfileError, match="cannot read the file"):
        dcaxis.Controller(sim.path, profile=tmp_path / "gone.toml")


def test_the_profile_is_found_by_the_controllers_serial_number_or_named_by_the_environment(
        sim: Simulator, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    folder = tmp_path / "config" / "dcaxis" / "profiles"
    folder.mkdir(parents=True)
    (folder / "a.toml").write_text(SLIT.replace("[axis]", "[axis]\nserial = 7").replace('"mm"', '"in"'))
    (folder / "b.toml").write_text(SLIT.replace("[axis]", f"[axis]\nserial = {SERIAL}"))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    with dcaxis.Controller(sim.path) as controller:
        assert controller.profile.source == str(folder / "b.toml")
        controller.move_to(0)
        controller.wait_until_arrived(0)
        assert controller.status().status3 == -10000
    named = tmp_path / "named.toml"
    named.write_text(SLIT.replace("offset = 5.0", "offset = 0"))
    monkeypatch.setenv("DCAXIS_PROFILE", str(named))
    with dcaxis.Controller(sim.path) as controller:
        assert controller.profile.origin == dcaxis.profile.ENVIRONMENT
        assert controller.position == -5.0


def test_without_a_profile_positions_are_counts_as_move_sends_them(sim: Simulator) -> None:
    with dcaxis.Controller(sim.path) as controller:
        assert not controller.profile.from_file
        sim.control("clear")
        controller.move_to(300)
        assert [frame[:11] for frame in sim.frames()] == ["6D 6F 76 65"], "no exchange before the move"
        controller.wait_until_arrived(300)
        controller.move_by(-50)
        assert moves(sim) == [("move", 300), ("movr", -50)]
        controller.wait_until_arrived(250)
        assert controller.position == 250 and isinstance(controller.position, int)
        with pytest.raises(TypeError):
            controller.move_by(False)


def test_the_profile_objects_rules_are_the_librarys() -> None:
    profile = Profile.parse(SLIT, "site.toml")
    assert profile.counts(12.5) == 15000 and profile.units(15000) == 12.5
    assert profile.relative(15000, 0.25) == (500, 15500)
    assert profile.limits == (-10.0, 50.0) and profile.decimals == 4
    assert profile.field(dcaxis.profile.POSITION) == (dcaxis.core.GROUP_STATUS, "status3")
    assert Profile.parse(profile.text).text == profile.text
    arrival = profile.arrival()
    assert [arrival.reading(15000, p, m, t) for p, m, t in [(14000, 1, 0.0), (15001, 0, 0.01), (15001, 0, 0.07)]] \
        == [False, False, True]
    with pytest.raises(ProfileError) as refused:
        Profile.parse("[axis]\ncounts_per_unit = 0\n", "zero.toml")
    assert refused.value.faults[0].text.startswith("zero.toml:2: axis.counts_per_unit: 0 is no scale")
    assert isinstance(refused.value, ValueError)
