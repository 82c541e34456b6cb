"""Hashing large files holds up neither a small core's start nor the answers to other requests.

Eight clients start files of 256 MiB (sparse, so the test costs no disk; another digest than the
allowed one) at once, while one client starts and stops the real sample core and another pings every
50 ms. Each start of the core must be answered while most of the large files are still being hashed,
and no request may fail. The ping times are printed (run with -s): their bound, p99 under 50 ms, is a
figure to measure on a quiet machine, not to time in a test that shares the machine with builds.

Run by tools/windows/test-under-wine with the wine_service plugin, like test_windows_service.py: under
Wine a lowered thread priority has no effect, so only the number of hashing threads and the order of
their work keep the processors for the other requests. It runs against the Linux build as well when
pointed at it (NORVALE_HELPER, NORVALE_SAMPLE_CORE, NORVALE_ALLOWED_SHA256, PYTHONPATH=tests/e2e, in
tools/isolated); it is not among the Linux end-to-end tests, which ctest runs two at a time, because
its ping figures mean something only when nothing else loads the machine.
"""
import hashlib
import json
import os
import tempfile
import threading
import time

import pytest

from conftest import REFUSAL_HEAD, SAMPLE_CORE, fresh_service, request  # noqa: F401

if os.environ.get("NORVALE_WINE"):
    from wine_service import windows_path as service_path
else:
    def service_path(path):
        return path

LARGE_FILES = 8
LARGE_SIZE = 256 * 1024 * 1024
PING_EVERY = 0.05
CORE_STARTS = 5


def start(path, arg=""):
    status, _, data = request("POST", "/start", json.dumps({"path": path, "arg": arg}).encode(),
                              {"Content-Type": "application/json"}, timeout=120)
    assert status == 200
    return data.decode()


@pytest.fixture(scope="module")
def large_files():
    with tempfile.TemporaryDirectory(prefix="norvale-hashing-") as directory:
        paths = []
        for i in range(LARGE_FILES):
            path = os.path.join(directory, f"large-{i}.bin")
            with open(path, "wb") as f:
                f.truncate(LARGE_SIZE)
            paths.append(path)
        yield paths


def zeros_digest(size):
    digest = hashlib.sha256()
    block = bytes(1024 * 1024)
    for _ in range(size // len(block)):
        digest.update(block)
    return digest.hexdigest()


def test_small_starts_and_pings_go_on_while_large_files_are_hashed(fresh_service, large_files):
    failures = []
    large_replies = []
    core_replies = []
    ping_times = []
    large_done = threading.Event()

    def guarded(work):
        def run():
            try:
                work()
            except Exception as error:  # every failure counts, whatever its kind
                failures.append(repr(error))
        return run

    def large(path):
        large_replies.append(start(service_path(path)))

    def pinger():
        while not large_done.is_set():
            begun = time.monotonic()
            status, _, _ = request("GET", "/ping", timeout=30)
            ping_times.append(time.monotonic() - begun)
            assert status == 200
            time.sleep(max(0.0, PING_EVERY - (time.monotonic() - begun)))

    def core():
        for _ in range(CORE_STARTS):
            reply = start(service_path(SAMPLE_CORE), "sleep:30")
            core_replies.append((reply, len(large_replies)))
            status, _, _ = request("POST", "/stop", timeout=60)
            assert status == 200

    large_threads = [threading.Thread(target=guarded(lambda p=p: large(p))) for p in large_files]
    others = [threading.Thread(target=guarded(pinger))]
    for thread in large_threads + others:
        thread.start()
    # The core's starts begin once the large files are being hashed.
    time.sleep(0.5)
    core_thread = threading.Thread(target=guarded(core))
    core_thread.start()
    for thread in large_threads:
        thread.join(timeout=300)
    large_done.set()
    for thread in others + [core_thread]:
        thread.join(timeout=120)

    assert not failures, failures
    expected = REFUSAL_HEAD + zeros_digest(LARGE_SIZE)
    assert len(large_replies) == LARGE_FILES and all(r.startswith(expected) for r in large_replies), large_replies
    assert [reply for reply, _ in core_replies] == [""] * CORE_STARTS, core_replies
    # Each start of the core was answered while most of the large files were still being hashed: a queue
    # in the order of arrival answers it only once the files queued before it have been hashed.
    assert all(done < LARGE_FILES // 2 for _, done in core_replies), core_replies
    ping_times.sort()
    p99 = ping_times[int(len(ping_times) * 0.99)]
    print(f"{len(ping_times)} pings while hashing: p50 {ping_times[len(ping_times) // 2] * 1000:.1f} ms, "
          f"p99 {p99 * 1000:.1f} ms, max {ping_times[-1] * 1000:.1f} ms")
