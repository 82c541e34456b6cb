"""The protected-core build option under Wine's service manager, as far as Wine's file security goes.

Wine keeps no owner or DACL for a file: it makes one up from the Unix owner and mode, with the prefix's
user (S-1-5-21-0-0-0-1000) as the owner of every file. So a build with NORVALE_PROTECTED_CORE refuses every
core under Wine, naming the core's own file as the first place that failed; what a protected chain looks
like is carried by the unit tables (windows_dacl_test.cpp, and windows_dacl_win32_test.cpp, which reads
them with the system's SDDL parser). This file shows the rest end to end: the check runs in the real
service on the start path, before the hash, answers the documented text, logs it and launches nothing.

tools/windows/test-under-wine runs it with the wine_service plugin against the default build (the core
starts) and against an executable built with the option (out/windows-protected, NORVALE_PROTECTED_CORE=1).
"""
import os
import shutil
import tempfile

import pytest

from conftest import PROTECTED_CORE as PROTECTED, UNPROTECTED_HEAD as HEAD, SAMPLE_CORE, fresh_service  # noqa: F401
from conftest import logs_text as logs, request, start_text as start, wait_until
from wine_service import processes_with, windows_path



@pytest.mark.skipif(not PROTECTED, reason="the default build starts the core from anywhere (the test below)")
def test_a_core_the_prefix_user_owns_is_refused_and_nothing_runs(fresh_service):
    token = f"protected-{os.getpid()}"
    reply = start(windows_path(SAMPLE_CORE), f"mark:{token};sleep:30")
    expected = (HEAD + f"\"{windows_path(SAMPLE_CORE)}\" is owned by S-1-5-21-0-0-0-1000, "
                "not by SYSTEM, Administrators or TrustedInstaller (os error 5)")
    assert reply == expected
    assert expected + "\n" in logs()
    assert processes_with(token) == []


@pytest.mark.skipif(not PROTECTED, reason="the default build checks only the digest")
def test_the_place_is_judged_before_the_digest(fresh_service):
    folder = tempfile.mkdtemp(prefix="norvale-wine-protected-")
    try:
        other = os.path.join(folder, "other.exe")
        with open(other, "wb") as f:
            f.write(b"MZ not the core")
        assert start(windows_path(other), "x").startswith(HEAD + f"\"{windows_path(other)}\" is owned by ")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.skipif(PROTECTED, reason="built with NORVALE_PROTECTED_CORE")
def test_the_default_build_starts_a_core_the_prefix_user_owns(fresh_service):
    token = f"unprotected-{os.getpid()}"
    assert start(windows_path(SAMPLE_CORE), f"mark:{token};sleep:30") == ""
    assert wait_until(lambda: len(processes_with(token)) >= 1)
    assert HEAD not in logs()
    assert request("POST", "/stop")[0] == 200
