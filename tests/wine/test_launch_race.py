"""The core that runs is the file that was hashed, whatever happens to the path's directories meanwhile.

The start request names the core through a directory link that a thread keeps re-pointing between a
folder with the allowed core and a folder with a copy that has one extra trailing byte (so another
digest). Wine follows a Unix symbolic link inside a Windows path as Windows follows a junction. A
launch that looked the path up again after the hash would now and then start the copy; the one that
takes the file's name from the verified handle, and checks the new process's image before it runs, must
never do so. Which image ran is read from the new process's memory map (/proc/PID/maps), by the device
and inode of the mapped executable.

Run by tools/windows/test-under-wine with the wine_service plugin, like test_windows_service.py.
"""
import json
import os
import random
import re
import shutil
import threading
import time
from collections import Counter

from conftest import REFUSAL_HEAD, SAMPLE_CORE, fresh_service, request, wait_until  # noqa: F401
from wine_service import processes_with, windows_path

RUN_SECONDS = 40
MAX_LAUNCHES = 80


def start(path, arg):
    status, _, data = request("POST", "/start", json.dumps({"path": path, "arg": arg}).encode(),
                              {"Content-Type": "application/json"})
    assert status == 200
    return data.decode()


def mapped_files(pid):
    """(device, inode) of every file mapped into process `pid`."""
    files = set()
    try:
        with open(f"/proc/{pid}/maps") as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 6 and fields[5].startswith("/"):
                    major, minor = (int(part, 16) for part in fields[3].split(":"))
                    files.add((os.makedev(major, minor), int(fields[4])))
    except OSError:
        pass
    return files


def image_of(token, images):
    """Which of `images` ({name: (device, inode)}) the process marked with `token` has mapped."""
    seen = {}

    def look():
        for pid in processes_with(token):
            mapped = mapped_files(pid)
            seen.update({name: pid for name, key in images.items() if key in mapped})
        return bool(seen)

    wait_until(look, timeout=20)
    assert len(seen) <= 1, seen
    return next(iter(seen), None)


def test_a_relinked_directory_never_launches_another_file(fresh_service, tmp_path):
    allowed_dir, other_dir = tmp_path / "allowed", tmp_path / "other"
    allowed_dir.mkdir()
    other_dir.mkdir()
    shutil.copyfile(SAMPLE_CORE, allowed_dir / "core.exe")
    shutil.copyfile(SAMPLE_CORE, other_dir / "core.exe")
    with open(other_dir / "core.exe", "ab") as f:
        f.write(b"\0")
    images = {}
    for name, folder in (("allowed", allowed_dir), ("other", other_dir)):
        info = os.stat(folder / "core.exe")
        images[name] = (info.st_dev, info.st_ino)

    link = tmp_path / "current"
    os.symlink("allowed", link)
    done = threading.Event()

    def relink():
        spare = tmp_path / "next"
        target = "other"
        while not done.is_set():
            os.symlink(target, spare)
            os.replace(spare, link)  # atomic: the link always exists, pointing one way or the other
            target = "allowed" if target == "other" else "other"
            time.sleep(random.uniform(0.0005, 0.0035))

    flipper = threading.Thread(target=relink, daemon=True)
    flipper.start()
    outcomes = Counter()
    try:
        path = windows_path(str(link / "core.exe"))
        deadline = time.monotonic() + RUN_SECONDS
        for n in range(MAX_LAUNCHES):
            if time.monotonic() > deadline:
                break
            token = f"race-{os.getpid()}-{n}"
            reply = start(path, f"mark:{token};sleep:60")
            if reply == "":
                outcomes[image_of(token, images) or "launched, image not seen"] += 1
            elif reply.startswith(REFUSAL_HEAD):
                outcomes["refused at the hash"] += 1
            else:
                # The image check caught a name that led elsewhere; the reply is the launch failure text.
                assert re.fullmatch(r".* \(os error 1006\)", reply), reply
                outcomes["refused at the launch"] += 1
    finally:
        done.set()
        flipper.join()
        assert request("POST", "/stop")[0] == 200
    print(f"launch race outcomes: {dict(outcomes)}")
    assert outcomes["other"] == 0, outcomes
    # The race was on: the link pointed at the copy during some hashes, and most starts did launch
    # the allowed file, seen in the new process's map.
    assert outcomes["refused at the hash"] > 0, outcomes
    assert outcomes["allowed"] >= 20, outcomes
