"""Who may drive the API from a browser: every authority a request names must be the loopback (HTTP/2
judges host as well as :authority), and a request that the browser marks as coming from a page of
another site is refused before any route, on both protocols, with no CORS field in any reply."""
import functools
import http.client
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading

import pytest

from conftest import ALLOWED_SHA256, HOST, PORT, SAMPLE_CORE, child_pids, live_cmdline, wait_until
from h2_raw import RawH2

PING = (200, ALLOWED_SHA256.encode())
HOST_REFUSED = (403, b"Host not allowed")
ORIGIN_REFUSED = (403, b"Origin not allowed")


def h2_exchange(fields):
    """One request on a new HTTP/2 connection with exactly `fields` (pseudo-header fields included);
    returns (status, body, lower-case response field names)."""
    with RawH2() as conn:
        conn.send(*conn.header_frames(1, fields))
        headers, body, reset, names = conn.responses([1])[1]
    assert reset is None, f"stream reset with error {reset}"
    return int(headers[":status"]), body, names


def h1_exchange(method, path, headers):
    conn = http.client.HTTPConnection(HOST, PORT, timeout=30)
    try:
        conn.request(method, path, headers=headers)
        reply = conn.getresponse()
        return reply.status, reply.read(), [name.lower() for name, _ in reply.getheaders()]
    finally:
        conn.close()


def h2_request(method, path, headers):
    fields = [(":method", method), (":scheme", "http"), (":path", path), (":authority", f"{HOST}:{PORT}")]
    return h2_exchange(fields + [(name.lower(), value) for name, value in headers.items()])


H2_AUTHORITIES = {
    # A client such as reqwest sends both; each must name the loopback.
    "both loopback": ([(":authority", "127.0.0.1:47890"), ("host", "127.0.0.1:47890")], PING),
    "both loopback, spelled differently": ([(":authority", "127.0.0.1:47890"), ("host", "localhost")], PING),
    "foreign host beside a loopback :authority": ([(":authority", "127.0.0.1:47890"), ("host", "evil.example")],
                                                  HOST_REFUSED),
    "foreign :authority beside a loopback host": ([(":authority", "evil.example"), ("host", "127.0.0.1")],
                                                  HOST_REFUSED),
    "host alone, loopback": ([("host", "[::1]:47890")], PING),
    "host alone, foreign": ([("host", "evil.example:47890")], HOST_REFUSED),
}


@pytest.mark.parametrize("authorities,expected", H2_AUTHORITIES.values(), ids=H2_AUTHORITIES.keys())
def test_http2_judges_host_as_well_as_authority(service, authorities, expected):
    fields = [(":method", "GET"), (":scheme", "http"), (":path", "/ping")] + authorities
    status, body, _ = h2_exchange(fields)
    assert (status, body) == expected


SITE_CASES = {
    # What Chromium sends with a form that a page of another site submits to the service.
    "form post from another site": ("POST", "/stop", {"Origin": "http://evil.test:8080", "Sec-Fetch-Site": "cross-site",
                                                      "Sec-Fetch-Mode": "navigate"}, ORIGIN_REFUSED),
    "sandboxed frame or file page": ("POST", "/stop", {"Origin": "null"}, ORIGIN_REFUSED),
    "foreign origin, no fetch metadata": ("POST", "/start", {"Origin": "https://evil.example",
                                                             "Content-Type": "application/json"}, ORIGIN_REFUSED),
    "cross-site preflight": ("OPTIONS", "/stop", {"Origin": "http://evil.test", "Sec-Fetch-Site": "cross-site",
                                                  "Access-Control-Request-Method": "POST"}, ORIGIN_REFUSED),
    # A site is the scheme and the host name: only a page under the request's own host name is same-site.
    "page served on the loopback under the same name": ("GET", "/ping", {"Origin": "http://127.0.0.1:8080",
                                                                         "Sec-Fetch-Site": "same-site"}, PING),
    # What Chromium sends from http://localhost:8080 to http://127.0.0.1:47890: the names differ.
    "page on localhost": ("GET", "/ping", {"Origin": "http://localhost:8080", "Sec-Fetch-Site": "cross-site"},
                          ORIGIN_REFUSED),
    "desktop client's web view": ("GET", "/ping", {"Origin": "app://localhost"}, PING),
    # Allowed pages get no CORS either: a preflight stays 405.
    "preflight from a page on the loopback": ("OPTIONS", "/stop", {"Origin": "http://127.0.0.1:8080",
                                                                   "Access-Control-Request-Method": "POST"},
                                              (405, b"HTTP method not allowed")),
}


@pytest.mark.parametrize("protocol", ["HTTP/1.1", "HTTP/2"])
@pytest.mark.parametrize("method,path,headers,expected", SITE_CASES.values(), ids=SITE_CASES.keys())
def test_pages_of_other_sites_are_refused_before_routing(service, protocol, method, path, headers, expected):
    exchange = h1_exchange if protocol == "HTTP/1.1" else h2_request
    status, body, names = exchange(method, path, headers)
    assert (status, body) == expected
    assert not [name for name in names if name.startswith("access-control-")]


# --- a real browser ---------------------------------------------------------------------------------

CHROMIUM = shutil.which("chromium")
PAGE = """<!doctype html><html><body>
<form id="f" method="POST" action="http://127.0.0.1:47890/stop" enctype="text/plain">
<input name="a" value="b"></form>
<script>document.getElementById("f").submit();</script>
</body></html>"""


@pytest.fixture
def page_server():
    """Serves PAGE at / on an unused loopback port; yields the port."""
    with tempfile.TemporaryDirectory(prefix="norvale-page-") as root:
        with open(os.path.join(root, "index.html"), "w") as page:
            page.write(PAGE)
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
        handler.log_message = lambda *args: None
        server = http.server.ThreadingHTTPServer((HOST, 0), handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            yield server.server_address[1]
        finally:
            server.shutdown()
            server.server_close()


def open_in_chromium(url, hosts_file):
    """Loads `url` in headless Chromium, with `hosts_file` as /etc/hosts in a mount namespace of its
    own, until the page and what it navigates to have settled; returns the final page's DOM."""
    with tempfile.TemporaryDirectory(prefix="norvale-chromium-") as profile:
        command = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts_file,
                   CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   f"--user-data-dir={profile}", "--virtual-time-budget=10000", "--dump-dom", url]
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-2000:]
    return done.stdout.decode(errors="replace")


def start_core(marker):
    body = json.dumps({"path": SAMPLE_CORE, "arg": f"mark:{marker};sleep:120"}).encode()
    conn = http.client.HTTPConnection(HOST, PORT, timeout=60)
    try:
        conn.request("POST", "/start", body, {"Content-Type": "application/json"})
        reply = conn.getresponse()
        assert (reply.status, reply.read()) == (200, b"")
    finally:
        conn.close()


def running_core(service):
    cores = [pid for pid in child_pids(service.proc.pid) if live_cmdline(pid) is not None]
    assert len(cores) <= 1
    return cores[0] if cores else None


# The same page from a name of another site, from localhost (another site to 127.0.0.1 as far as the
# browser is concerned) and from the loopback address itself: the last shows that the browser's form
# post does reach the service and stop the core when the page may do so.
@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")
@pytest.mark.skipif(os.geteuid() != 0, reason="maps a name in /etc/hosts inside a mount namespace")
@pytest.mark.skipif(bool(os.environ.get("NORVALE_WINE")), reason="reads the service's children from /proc")
@pytest.mark.parametrize("page_host,stopped,dom_text", [
    ("evil.test", False, "Origin not allowed"),
    ("localhost", False, "Origin not allowed"),
    ("127.0.0.1", True, None),
], ids=["page of another site", "page on localhost", "page on the loopback"])
def test_a_browser_form_post_to_stop(service, page_server, tmp_path, page_host, stopped, dom_text):
    hosts = tmp_path / "hosts"
    hosts.write_text("127.0.0.1 localhost\n127.0.0.1 evil.test\n")
    start_core(f"e2e-cross-site-{os.getpid()}")
    core = running_core(service)
    assert core is not None
    dom = open_in_chromium(f"http://{page_host}:{page_server}/", str(hosts))
    if dom_text:
        # The page ended on the service's reply: the post arrived and was refused.
        assert dom_text in dom, dom
    if stopped:
        assert wait_until(lambda: live_cmdline(core) is None, timeout=10), "the core still runs"
    else:
        assert live_cmdline(core) is not None, "the core was stopped"
        assert running_core(service) == core
