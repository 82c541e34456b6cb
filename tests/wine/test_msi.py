"""The MSI: its service tables, and under Wine a silent installation into a fresh prefix, the service it
registers and starts, a restart of Wine (its stand-in for a reboot), the removal, and an upgrade over an
installed older version.

Run by tools/windows/test-under-wine in a pytest run of its own, without the wine_service plugin (whose
prefix has the service registered by hand). Environment: NORVALE_MSI and NORVALE_MSI_NEXT (the package
of the build and one built from the same source with a higher version), NORVALE_VERSION and
NORVALE_VERSION_NEXT, NORVALE_HELPER (the executable in NORVALE_MSI), NORVALE_SVC_CONTROL and
NORVALE_ALLOWED_SHA256.
"""
import hashlib
import http.client
import os
import shutil
import subprocess

import pytest

import wine_service
from wine_service import SERVICE_NAME, port_accepts, sc_query_state, svc_control, wait_until, wine, windows_path

MSI = os.environ.get("NORVALE_MSI", "")
MSI_NEXT = os.environ.get("NORVALE_MSI_NEXT", "")
VERSION = os.environ.get("NORVALE_VERSION", "")
VERSION_NEXT = os.environ.get("NORVALE_VERSION_NEXT", "")
ALLOWED_SHA256 = os.environ.get("NORVALE_ALLOWED_SHA256", "")

INSTALLED = r"C:\Program Files\Norvale Helper\norvale-helper.exe"
SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\" + SERVICE_NAME
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"

pytestmark = pytest.mark.skipif(not (MSI and MSI_NEXT), reason="NORVALE_MSI and NORVALE_MSI_NEXT not given")


@pytest.fixture
def prefix():
    wine_service.set_up_prefix(register_service=False)
    yield wine_service.wine_env()["WINEPREFIX"]
    wine_service.tear_down_prefix()


def unix_path(prefix_dir, path):
    assert path[:3].upper() == "C:\\"
    return os.path.join(prefix_dir, "drive_c", *path[3:].split("\\"))


def msiexec(*args):
    return wine("msiexec", *args, "/qn", timeout=300).returncode


def registry(key, recursive=False):
    """{key: {value name: value}} for the key (and its subkeys), or {} when the key does not exist."""
    done = wine("reg", "query", key, *(["/s"] if recursive else []))
    keys, current = {}, None
    for line in done.stdout.decode(errors="replace").splitlines():
        if line.startswith("HKEY_"):
            current = keys.setdefault(line.strip(), {})
        elif line.startswith("    ") and current is not None:
            parts = line.strip().split(None, 2)
            current[parts[0]] = parts[2] if len(parts) == 3 else ""
    return keys


def service_values():
    found = registry(SERVICE_KEY)
    assert len(found) == 1, found
    return next(iter(found.values()))


def image_file(image_path):
    # Wine's msiexec writes the path without quotes; Windows Installer's own form may differ (README).
    return image_path[1:-1] if image_path.startswith('"') and image_path.endswith('"') else image_path


def services_running_our_file():
    return [key for key, values in registry(r"HKLM\System\CurrentControlSet\Services", recursive=True).items()
            if "norvale-helper.exe" in values.get("ImagePath", "").lower()]


def installed_products():
    return {values.get("DisplayVersion") for values in registry(UNINSTALL_KEY, recursive=True).values()
            if values.get("DisplayName") == "Norvale Helper"}


def version_resource(path):
    return svc_control("version", path).splitlines()[0]


def ping():
    connection = http.client.HTTPConnection("127.0.0.1", 47890, timeout=10)
    try:
        connection.request("GET", "/ping")
        return connection.getresponse().read().decode()
    finally:
        connection.close()


def msi_table(package, table):
    """The rows of one table of the package, as msitools' msiinfo exports it: [{column: text}]."""
    msiinfo = shutil.which("msiinfo")
    assert msiinfo, "msiinfo not found: install the Debian package msitools"
    exported = subprocess.run([msiinfo, "export", package, table], capture_output=True, check=True, text=True)
    # An .idt file: column names, column types, the table name with its key columns, then one line a row.
    lines = exported.stdout.replace("\r\n", "\n").rstrip("\n").split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:]]


def running_service():
    """Waits for the service to run and serve, as the installer or a new Wine session starts it without
    being asked; returns its process id."""
    assert wait_until(lambda: wine_service.status()["state"] == 4, timeout=30), svc_control("status", SERVICE_NAME)
    assert wait_until(port_accepts, timeout=30), "the service runs but nothing accepts on 127.0.0.1:47890"
    assert sc_query_state() == "RUNNING"
    return wine_service.status()["pid"]


def assert_nothing_left(prefix_dir):
    assert registry(SERVICE_KEY) == {}
    assert services_running_our_file() == []
    assert installed_products() == set()
    assert not os.path.exists(os.path.dirname(unix_path(prefix_dir, INSTALLED)))
    # The Service Control Manager no longer knows the name: 1060, ERROR_SERVICE_DOES_NOT_EXIST.
    done = wine(os.environ["NORVALE_SVC_CONTROL"], "status", SERVICE_NAME)
    assert (done.returncode, done.stderr.strip()) == (1, b"OpenServiceW: error 1060")


@pytest.mark.parametrize("package", ["MSI", "MSI_NEXT"])
def test_package_installs_a_vital_automatic_service_and_starts_it(package):
    rows = msi_table(globals()[package], "ServiceInstall")
    assert [{name: row[name] for name in ("Name", "ServiceType", "StartType", "ErrorControl", "StartName")}
            for row in rows] == [{
                "Name": SERVICE_NAME,
                "ServiceType": "16",  # SERVICE_WIN32_OWN_PROCESS
                "StartType": "2",  # SERVICE_AUTO_START
                # SERVICE_ERROR_NORMAL with msidbServiceInstallErrorControlVital: a service that cannot be
                # created fails the installation instead of being left out of it.
                "ErrorControl": "32769",
                "StartName": "LocalSystem",
            }]
    # Started on installation (1), stopped on installation and on removal (2, 32), deleted on removal
    # (128), each waited for.
    rows = msi_table(globals()[package], "ServiceControl")
    assert [{name: row[name] for name in ("Name", "Event", "Wait")} for row in rows] == [
        {"Name": SERVICE_NAME, "Event": str(1 | 2 | 32 | 128), "Wait": "1"}]


def test_install_registers_and_starts_the_service_and_uninstall_removes_it(prefix):
    assert msiexec("/i", windows_path(MSI)) == 0

    values = service_values()
    assert {name: values.get(name) for name in ("Type", "Start", "ErrorControl", "ObjectName", "DisplayName")} == {
        "Type": "0x10",  # SERVICE_WIN32_OWN_PROCESS
        "Start": "0x2",  # SERVICE_AUTO_START
        "ErrorControl": "0x1",  # SERVICE_ERROR_NORMAL; the Vital bit is the installer's, not the service's
        "ObjectName": "LocalSystem",
        "DisplayName": "Norvale Helper",
    }
    assert values.get("Description")
    assert image_file(values["ImagePath"]) == INSTALLED
    with open(unix_path(prefix, INSTALLED), "rb") as installed, open(os.environ["NORVALE_HELPER"], "rb") as built:
        assert hashlib.sha256(installed.read()).digest() == hashlib.sha256(built.read()).digest()
    assert version_resource(INSTALLED) == f"file {VERSION}.0 product {VERSION}.0"
    assert installed_products() == {VERSION}

    # The installation started it.
    installed_pid = running_service()
    assert ping() == ALLOWED_SHA256

    # After a "reboot" it runs again, started by the service manager alone.
    wine_service.restart_wine()
    pid = running_service()
    assert pid != installed_pid
    assert ping() == ALLOWED_SHA256

    # The removal stops the service first: its process ends and the port is free again.
    assert msiexec("/x", windows_path(MSI)) == 0
    assert wait_until(lambda: not port_accepts(), timeout=20)
    assert svc_control("process", str(pid)) in ("none", "exited 0")
    assert_nothing_left(prefix)


def test_newer_package_replaces_the_running_older_one_and_starts_it(prefix):
    assert msiexec("/i", windows_path(MSI)) == 0
    old_pid = running_service()
    assert ping() == ALLOWED_SHA256

    assert msiexec("/i", windows_path(MSI_NEXT)) == 0
    # The older version's removal stopped its service, and the new installation started the new one.
    assert svc_control("process", str(old_pid)) in ("none", "exited 0")
    new_pid = running_service()
    assert new_pid != old_pid
    assert ping() == ALLOWED_SHA256
    assert installed_products() == {VERSION_NEXT}
    assert len(services_running_our_file()) == 1
    values = service_values()
    assert (image_file(values["ImagePath"]), values.get("Start")) == (INSTALLED, "0x2")
    assert version_resource(INSTALLED) == f"file {VERSION_NEXT}.0 product {VERSION_NEXT}.0"

    # An older package does not go over a newer one: the launch condition fails the installation
    # (1603, ERROR_INSTALL_FAILURE, of which a Unix exit status keeps the low 8 bits) and leaves the newer
    # one as it was.
    assert msiexec("/i", windows_path(MSI)) == 1603 & 0xFF
    assert installed_products() == {VERSION_NEXT}
    assert port_accepts()
    assert wine_service.status()["pid"] == new_pid

    assert msiexec("/x", windows_path(MSI_NEXT)) == 0
    assert wait_until(lambda: not port_accepts(), timeout=20)
    assert_nothing_left(prefix)
