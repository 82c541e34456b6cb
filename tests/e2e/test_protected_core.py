"""The protected-core build option through the real service: where the core sits decides whether it starts.

ctest runs this file against the default build (NORVALE_PROTECTED_CORE=OFF: every copy of the sample
core starts, wherever it is) and against a build with the option ON (scripts/test builds that one's
executable alone in out/protected): then only a copy in a chain of folders that root alone can change
starts, and every other start is refused with the text below, logged, and launches nothing.

The fixtures need root, to own folders as root and to hand one to `nobody`; CI runs as root.
"""
import os
import pwd
import shutil
import stat
import tempfile

import pytest

from conftest import PROTECTED_CORE as PROTECTED, SAMPLE_CORE, UNPROTECTED_HEAD, child_pids, start_text, wait_until
from conftest import logs_text as logs

# A folder whose chain from "/" is root's alone on a Debian system; the good fixtures go below it.
PROTECTED_BASE = "/var/lib"

pytestmark = [
    pytest.mark.skipif(bool(os.environ.get("NORVALE_WINE")), reason="Linux owners and modes"),
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root to lay out root-owned and nobody-owned folders"),
]


def refusal(place, reason):
    return UNPROTECTED_HEAD + f"\"{place}\" {reason} (os error 5)"


def start(path, marker):
    return start_text(path, f"mark:e2e-protected-{os.getpid()}-{marker};sleep:60")


def core_of(svc):
    """The service's one core (its pid), once exactly one child runs."""
    assert wait_until(lambda: len(child_pids(svc.proc.pid)) == 1), child_pids(svc.proc.pid)
    return child_pids(svc.proc.pid)[0]


def place_core(folder, folder_mode, owner=0, file_owner=0):
    os.makedirs(folder)
    core = os.path.join(folder, "core")
    shutil.copyfile(SAMPLE_CORE, core)
    os.chmod(core, 0o755)
    os.chown(core, file_owner, -1)
    os.chown(folder, owner, -1)
    os.chmod(folder, folder_mode)  # after the chown, which may clear set-id bits
    return core


@pytest.fixture(scope="module")
def layout():
    for folder in ("/", "/var", PROTECTED_BASE):
        info = os.stat(folder)
        if info.st_uid != 0 or info.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            pytest.skip(f"{folder} is not root's alone on this machine")
    nobody = pwd.getpwnam("nobody").pw_uid
    base = tempfile.mkdtemp(prefix="norvale-e2e-protected-", dir=PROTECTED_BASE)
    tmp = tempfile.mkdtemp(prefix="norvale-e2e-protected-", dir="/tmp")
    try:
        os.chmod(base, 0o755)
        good = place_core(os.path.join(base, "good"), 0o755)
        link = os.path.join(tmp, "link-to-good")
        os.symlink(good, link)
        places = {
            "good": good,
            "link": link,
            "group": place_core(os.path.join(base, "group"), 0o775),
            "others": place_core(os.path.join(base, "others"), 0o757),
            "nobody": place_core(os.path.join(base, "nobody"), 0o755, owner=nobody),
            "nobody-file": place_core(os.path.join(base, "nobody-file"), 0o755, file_owner=nobody),
            "tmp": place_core(os.path.join(tmp, "core-folder"), 0o755),
        }
        yield places, nobody
    finally:
        shutil.rmtree(base, ignore_errors=True)
        shutil.rmtree(tmp, ignore_errors=True)


def refused_cases(places, nobody):
    """(name, the path a start names, the expected refusal)."""
    def folder(name):
        return os.path.dirname(places[name])
    return [
        ("group", places["group"], refusal(folder("group"), "is writable by its group")),
        ("others", places["others"], refusal(folder("others"), "is writable by others")),
        ("nobody", places["nobody"], refusal(folder("nobody"), f"is owned by uid {nobody}, not root")),
        ("nobody-file", places["nobody-file"], refusal(places["nobody-file"], f"is owned by uid {nobody}, not root")),
        # /tmp itself is the first place from the root down that another user may change (sticky, but
        # anyone may add to it), even though the core's own folder there is root's 755.
        ("tmp", places["tmp"], refusal("/tmp", "is writable by others")),
    ]


@pytest.mark.skipif(not PROTECTED, reason="the default build starts the core from anywhere (the test below)")
def test_only_a_core_that_root_alone_can_change_starts(service, layout):
    places, nobody = layout
    assert start(places["good"], "good") == ""
    core = core_of(service)
    for name, path, text in refused_cases(places, nobody):
        reply = start(path, name)
        assert reply == text, name
        # Nothing launched, and the running core was left alone: a refusal happens before the launch.
        assert child_pids(service.proc.pid) == [core], name
        assert text + "\n" in logs(), name
    # A symbolic link in /tmp is judged by where it leads.
    assert start(places["link"], "link") == ""
    assert core_of(service) != core


@pytest.mark.skipif(not PROTECTED, reason="the default build checks only the digest")
def test_the_place_is_judged_before_the_digest(service, layout):
    places, _ = layout
    # A file with other content in an unprotected place: the refusal names the place, so the hash never
    # decided (it would have refused with the digest).
    other = os.path.join(os.path.dirname(places["tmp"]), "other")
    with open(other, "wb") as f:
        f.write(b"#!/bin/sh\n")
    assert start(other, "other") == refusal("/tmp", "is writable by others")


@pytest.mark.skipif(PROTECTED, reason="built with NORVALE_PROTECTED_CORE")
def test_the_default_build_starts_the_core_from_anywhere(service, layout):
    places, nobody = layout
    previous = None
    for name, path in [("good", places["good"]), ("link", places["link"])] + [
            (name, path) for name, path, _ in refused_cases(places, nobody)]:
        assert start(path, name) == "", name
        core = core_of(service)
        assert core != previous, name
        previous = core
    assert "Refused to start" not in logs()
