"""The unit among its peers, as the Python application sees it: the subsystems
with the UPnP subsystem, a peer unit in a second process (a UpnpSubsystem made
from Python, with a unit root and UUID of its own) entering the room table,
the room woken when standby is left, the release with a peer that no
longer answers, and the release's cancellations reaching peers written with
the standard library."""
import http.client
import http.server
import os
import signal
import socket
import subprocess
import textwrap
import threading
import time
import urllib.parse

import pytest

from conftest import LIB, check
from outputlines import OutputLines
from patience import TIME_SCALE
from unitroot import unit_root

UNIT_UUID = "5eb50000-0000-4000-8000-0000000000d1"
PEER_UUID = "5eb50000-0000-4000-8000-0000000000d2"
PEER_MAC = "02:00:00:00:00:d2"
# A wait for a process or for traffic on the private network ends at this
# limit only on a fault: a loaded machine may take many seconds.
PATIENCE = 60 * TIME_SCALE


def upnp_config(uuid, name):
    return f"upnp_uuid {uuid}\nupnp_friendly_name {name}\nproduct_room Living Room\nmodel_name Q-8416\n"


class AnnouncementListener:
    """The SSDP announcements on loopback's multicast group, from its making on."""

    GROUP = "239.255.255.250"

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.sock.bind((self.GROUP, 1900))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton(self.GROUP) + socket.inet_aton("127.0.0.1"))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def wait_alive(self, uuid, timeout):
        end = time.monotonic() + timeout
        while (left := end - time.monotonic()) > 0:
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536).decode(errors="replace").lower()
            except socket.timeout:
                return False
            if data.startswith("notify") and "nts: ssdp:alive" in data and f"usn: uuid:{uuid}" in data:
                return True
        return False


class Peer:
    """A second process publishing a peer unit until its input closes."""

    SCRIPT = """
        import sys
        import libcorvina as c
        c.SetupLogging("peer")
        upnp = c.UpnpSubsystem()
        print("READY", flush=True)
        sys.stdin.read()
        del upnp
        print("STOPPED", flush=True)
    """

    def __init__(self, root, uuid=None):
        # A device starting up first says byebye for each of its announcements
        # and only then alive; a unit that found it meanwhile through a search
        # loses it to that byebye. The peer is up once its first alive is out.
        announcements = AnnouncementListener() if uuid else None
        env = dict(os.environ, AMP_ROOT=str(root), PYTHONPATH=LIB)
        self.process = subprocess.Popen(["/usr/bin/python3", "-c", textwrap.dedent(self.SCRIPT)], cwd=root,
                                        env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        # Its log lines share the output, which is read as it comes.
        self.output = OutputLines(self.process.stdout, "the peer")
        self.output.wait_for(r"^READY$", PATIENCE)
        if announcements:
            with announcements:
                assert announcements.wait_alive(uuid, PATIENCE), "the peer never announced itself alive"

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.kill()
        self.process.wait(timeout=10 * TIME_SCALE)


@pytest.fixture
def peer(tmp_path_factory):
    root = tmp_path_factory.mktemp("peer")
    unit_root(root, upnp_config(PEER_UUID, "Peer Unit"), "preamp-0077", PEER_MAC)
    p = Peer(root, PEER_UUID)
    yield p
    p.close()


@pytest.fixture
def tools(tmp_path, monkeypatch):
    """Fake ether-wake, wget and sync first on PATH: nothing leaves the unit."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "ether-wake").write_text(f"#!/bin/sh\necho \"$@\" >> '{tmp_path / 'woken'}'\n")
    (bin_dir / "wget").write_text("#!/bin/sh\nexit 4\n")
    (bin_dir / "sync").write_text("#!/bin/sh\nexit 0\n")
    for tool in bin_dir.iterdir():
        tool.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    return tmp_path


@pytest.mark.usefixtures("multicast_interface")
def test_a_peer_enters_the_room_table_and_leaving_standby_wakes_the_room(unit, peer, tools):
    unit_root(unit.root, upnp_config(UNIT_UUID, "Unit One"), "preamp-0042", "00:1a:2b:3c:4d:5e")
    # A book entry whose texts are not UTF-8 (the book file is outside text).
    (unit.root / "writeable" / "amplifier_errors.csv").write_bytes(
        b"amp-\xff,Q-2200,A17,LEFT_\xff,2,2017-Mar-05 14:02:09\n")
    result = check(unit.run(f"""
        import os, signal, time
        import libcorvina as c
        c.SetupLogging("preamp")
        c.CreateSubsystems()
        s = c.GetPreampSetting()
        assert s.GetUUID() == "{UNIT_UUID}" and s.GetMAC() == "00:1a:2b:3c:4d:5e"
        assert s.GetRoom() == "Living Room"
        assert c.GetSerialNumber() == "0042"

        table = c.RoomDeviceMap()
        end = time.monotonic() + {PATIENCE}
        while True:
            s.GetRoomDevices(table)
            if "{PEER_UUID}" in table and table["{PEER_UUID}"].deviceMAC and table["{PEER_UUID}"].deviceName:
                break
            assert time.monotonic() < end, "the peer never entered the room table"
            time.sleep(0.05)
        # Only the peer: the unit never lists itself.
        assert [e.key() for e in table] == ["{PEER_UUID}"]
        entry = [e.data() for e in table][0]
        assert isinstance(entry, c.RoomDevice)
        assert (entry.deviceName, entry.deviceRoom, entry.deviceMAC) == ("Peer Unit", "Living Room", "{PEER_MAC}")
        # Its serial and product name make it known to the error book too.
        amplifiers = c.AmplifierMap()
        s.GetAmplifiers(amplifiers)
        assert sorted(e.key() for e in amplifiers) == sorted(["{PEER_UUID}", "amp-\ufffd"])
        booked = [e.data() for e in amplifiers if e.key() == "amp-\ufffd"][0]
        assert [e.key() for e in booked.GetErrors()] == ["LEFT_\ufffd"]
        amplifier = amplifiers["{PEER_UUID}"]
        assert isinstance(amplifier, c.ConnectedAmplifier)
        assert amplifier.GetDisplayName() == "Peer Unit_0077"
        assert len(amplifier.GetErrors()) == 0 and isinstance(amplifier.GetErrors(), c.AmpErrorMap)

        locked = c.GetPreampSettingLock()
        locked.SetStandby(True)
        locked.SetStandby(False)
        c.ReleasePreampSettingLock(locked)
        # The tool runs beside the caller, without its locks.
        end = time.monotonic() + {PATIENCE}
        while not os.path.exists("{tools / 'woken'}") or open("{tools / 'woken'}").read() != "{PEER_MAC}\\n":
            assert time.monotonic() < end, "the room was never woken"
            time.sleep(0.05)

        # A subscribed peer that no longer answers does not hold up the release.
        os.kill({peer.process.pid}, signal.SIGSTOP)
        started = time.monotonic()
        del s, locked, entry, table, amplifier, amplifiers, booked
        c.CleanupSubsystems()
        print("RESULT released in", round(time.monotonic() - started, 2), "s", flush=True)
    """, timeout=4 * PATIENCE))
    assert "RESULT released in" in result.stdout
    log = (unit.root / "logout" / "preamp.log").read_text()
    order = ["Unit serial number is 0042", "UpnpSubsystem started", "Waking up room: Living Room",
             "AmpSubsystemManager Destroying Subsystems...", "About to call upnp stop", "Done upnp stop",
             "...AmpSubsystemManager reporting all subsystems destroyed."]
    positions = [log.find(text) for text in order]
    assert -1 not in positions and positions == sorted(positions), list(zip(order, positions))


def test_upload_log_files_runs_the_upload_under_the_upnp_lock(unit, tools):
    unit_root(unit.root, upnp_config(UNIT_UUID, "Unit One"), "preamp-0042", "00:1a:2b:3c:4d:5e")
    bin_dir = tools / "bin"
    (bin_dir / "python").write_text(f"#!/bin/sh\necho \"$@\" > '{tools / 'uploaded'}'\n")
    (bin_dir / "python").chmod(0o755)
    (unit.root / "tmp" / "amp-logs").mkdir(parents=True)
    (unit.root / "tmp" / "amp-logs" / "preamp.log").write_text("a log line\n")
    check(unit.run(f"""
        import os, time
        import libcorvina as c
        try:
            c.uploadLogFiles()
            raise AssertionError("an upload before CreateSubsystems")
        except RuntimeError as e:
            assert "CreateSubsystems" in str(e)
        c.CreateSubsystems()
        c.uploadLogFiles()
        end = time.monotonic() + {PATIENCE}
        while not os.path.exists("{tools / 'uploaded'}"):
            assert time.monotonic() < end, "the upload script never ran"
            time.sleep(0.05)
        c.CleanupSubsystems()
    """, timeout=2 * PATIENCE))
    arguments = (tools / "uploaded").read_text().split()
    assert arguments[:2] == ["upload_dir_to_s3.py", "0042"] and arguments[-1] == "preamp"


def test_emergency_shutdown_with_upnp_running_exits_with_187(unit):
    unit_root(unit.root, upnp_config(UNIT_UUID, "Unit One"), "preamp-0042", "00:1a:2b:3c:4d:5e")
    result = unit.run("""
        import libcorvina as c
        c.CreateSubsystems()
        c.EmergencyShutdown()
    """, timeout=PATIENCE)
    assert result.returncode == 187, result.stdout + result.stderr
    output = result.stdout + result.stderr
    assert output.index("Cleaning up UpnpSubsystem before quitting...") < output.index("Done upnp stop") \
        < output.index("About to exit.")


PRODUCT = ("urn:av-openhome-org:service:Product:1", "urn:av-openhome-org:serviceId:Product")
MAKERS = [(f"urn:quellon-amplifiers-com:service:{name}:1", f"urn:quellon-amplifiers-com:serviceId:{name}")
          for name in ("QuellonNetDevice", "QuellonNetAmplifier")]
SCPD = (b'<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0"><specVersion><major>1</major>'
        b'<minor>0</minor></specVersion><actionList/><serviceStateTable><stateVariable sendEvents="yes">'
        b'<name>Serial</name><dataType>string</dataType></stateVariable></serviceStateTable></scpd>')


class GenaPeers:
    """Devices of the maker's written with the standard library: each is
    announced over SSDP and describes three services; a subscription counts
    once the unit took its initial event, and every UNSUBSCRIBE is recorded
    by its subscription ID."""

    def __init__(self, count):
        self.subscribed, self.cancelled = set(), set()
        self.changed = threading.Condition()
        self.servers = [self._serve(i) for i in range(count)]
        self.running = True
        self.announcer = threading.Thread(target=self._announce, daemon=True)
        self.announcer.start()

    def _serve(self, index):
        peers = self
        udn = f"uuid:5eb50000-0000-4000-8000-0000000001{index:02x}"
        services = "".join(
            f"<service><serviceType>{kind}</serviceType><serviceId>{sid}</serviceId><SCPDURL>/s{n}.xml</SCPDURL>"
            f"<controlURL>/s{n}/control</controlURL><eventSubURL>/s{n}/event</eventSubURL></service>"
            for n, (kind, sid) in enumerate([PRODUCT] + MAKERS))
        description = (f'<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion>'
                       f'<major>1</major><minor>0</minor></specVersion><device><deviceType>'
                       f'urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><friendlyName>Amp {index}'
                       f'</friendlyName><manufacturer>Quellon Amplifiers, Inc.</manufacturer><UDN>{udn}</UDN>'
                       f'<serviceList>{services}</serviceList></device></root>').encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _answer(self, body=b"", headers=()):
                self.send_response(200 if body or self.command != "GET" else 404)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                self._answer(description if self.path == "/desc.xml" else SCPD if self.path.endswith(".xml")
                             else b"", [("Content-Type", 'text/xml; charset="utf-8"')])

            def do_SUBSCRIBE(self):
                sid = f"uuid:{udn[5:]}-{self.path.split('/')[1]}"
                self._answer(headers=[("SID", sid), ("TIMEOUT", "Second-1800")])
                callback = self.headers["CALLBACK"].strip("<>")
                threading.Thread(target=peers._confirm, args=(sid, callback), daemon=True).start()

            def do_UNSUBSCRIBE(self):
                with peers.changed:
                    peers.cancelled.add(self.headers["SID"])
                    peers.changed.notify_all()
                # A peer that takes its time keeps its connections busy, so
                # that further cancellations wait in the unit's queue.
                time.sleep(0.2)
                self._answer()

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # the unit closes its idle connections as it goes

        server = Server(("127.0.0.1", 0), Handler)
        server.udn = udn
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server

    def _confirm(self, sid, callback):
        """Sends the initial event until the unit takes it: it refuses an
        event whose subscription it does not know yet."""
        parts = urllib.parse.urlsplit(callback)
        body = (b'<?xml version="1.0"?><e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0">'
                b'<e:property><Serial></Serial></e:property></e:propertyset>')
        end = time.monotonic() + 20 * TIME_SCALE
        while self.running and time.monotonic() < end:
            try:
                connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=5 * TIME_SCALE)
                connection.request("NOTIFY", parts.path or "/", body, {
                    "Content-Type": 'text/xml; charset="utf-8"', "NT": "upnp:event", "NTS": "upnp:propchange",
                    "SID": sid, "SEQ": "0"})
                status = connection.getresponse().status
                connection.close()
            except OSError:
                status = 0
            if status == 200:
                with self.changed:
                    self.subscribed.add(sid)
                    self.changed.notify_all()
                return
            time.sleep(0.1)

    def _announce(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        while self.running:
            for server in self.servers:
                sock.sendto((f"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
                             f"LOCATION: http://127.0.0.1:{server.server_port}/desc.xml\r\nNT: upnp:rootdevice\r\n"
                             f"NTS: ssdp:alive\r\nSERVER: Linux/6 UPnP/1.0 test/1\r\n"
                             f"USN: {server.udn}::upnp:rootdevice\r\n\r\n").encode(), ("239.255.255.250", 1900))
            time.sleep(0.5)
        sock.close()

    def wait(self, what, count, timeout):
        with self.changed:
            return self.changed.wait_for(lambda: len(what) >= count, timeout)

    def close(self):
        self.running = False
        self.announcer.join()
        for server in self.servers:
            server.shutdown()
            server.server_close()


@pytest.mark.usefixtures("multicast_interface")
def test_the_release_sends_every_cancellation_it_queued(tmp_path):
    unit_root(tmp_path, upnp_config(UNIT_UUID, "Unit One"), "preamp-0042", "00:1a:2b:3c:4d:5e")
    peers = GenaPeers(6)
    # The unit is a UpnpSubsystem made from Python, released when its input closes.
    unit = Peer(tmp_path)
    try:
        # Every service of every device is subscribed: 18 subscriptions.
        assert peers.wait(peers.subscribed, 18, PATIENCE), sorted(peers.subscribed)
        unit.process.stdin.close()
        assert unit.process.wait(timeout=PATIENCE) == 0
        log = (tmp_path / "logout" / "peer.log").read_text(errors="replace")
        assert peers.wait(peers.cancelled, 18, PATIENCE), (sorted(peers.subscribed - peers.cancelled), log)
        assert peers.cancelled == peers.subscribed
    finally:
        unit.close()
        peers.close()
