"""This unit's device against a hostile host on the network: bodies without
end, floods of subscriptions, and keep-alive connections closed by the
client. The figures (memory, descriptors, time to stop) are printed; run with
`pytest -s` to see them.
"""

import http.client
import os
import queue
import socket
import threading
import time
import urllib.parse

import pytest

from test_device_peer import (LOOPBACK, OWN_TYPE, PRODUCT_TYPE, NotifySink, Rig, description, end, peer_root, request,
                              services)
from unitroot import unit_root
from test_device_peer import rig  # noqa: F401 (the fixture)
from patience import TIME_SCALE

# Every case finds the device by SSDP.
pytestmark = pytest.mark.usefixtures("multicast_interface")

MIB = 1024 * 1024


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_until(condition, limit=20 * TIME_SCALE):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def connect(url, source=LOOPBACK):
    parts = urllib.parse.urlsplit(url)
    sock = socket.create_connection((parts.hostname, parts.port), timeout=10 * TIME_SCALE, source_address=(source, 0))
    return sock, parts


def send_body(url, method, headers, total, chunked):
    """Sends a request whose body is `total` bytes (chunked: announced by no
    length) in pieces of 1 MiB; returns the bytes of body sent before the
    device closed the connection."""
    sock, parts = connect(url)
    head = f"{method} {parts.path} HTTP/1.1\r\nHost: {parts.netloc}\r\n"
    head += "".join(f"{name}: {value}\r\n" for name, value in headers.items())
    head += "Transfer-Encoding: chunked\r\n" if chunked else f"Content-Length: {total}\r\n"
    piece = b"<x>" + b"a" * (MIB - 7) + b"</x>"
    sent = 0
    try:
        sock.sendall((head + "\r\n").encode())
        while sent < total:
            sock.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n" if chunked else piece)
            sent += len(piece)
    except (BrokenPipeError, ConnectionResetError):
        pass
    finally:
        sock.close()
    return sent


@pytest.mark.parametrize("what,method,size,chunked", [
    ("SOAP request to the control URL", "POST", 200 * MIB, False),
    ("NOTIFY for an unknown subscription", "NOTIFY", 300 * MIB, True),
])
def test_a_request_body_beyond_the_limit_closes_the_connection(rig, what, method, size, chunked):
    found = services(rig)[PRODUCT_TYPE]
    url = found["controlURL"] if method == "POST" else found["eventSubURL"]
    headers = ({"Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": f'"{PRODUCT_TYPE}#SetStandby"'}
               if method == "POST" else
               {"NT": "upnp:event", "NTS": "upnp:propchange", "SID": "uuid:no-such-subscription", "SEQ": "0"})
    before = rss_kib(rig.process.pid)
    sent = send_body(url, method, headers, size, chunked)
    after = rss_kib(rig.process.pid)
    print(f"\n{what}: {sent / MIB:.0f} MiB of {size / MIB:.0f} MiB taken; "
          f"RSS {before / 1024:.1f} MB -> {after / 1024:.1f} MB")
    assert sent < 16 * MIB
    assert after - before < 16 * 1024
    assert description(rig)[1] is not None


def subscribe_from(url, source, callback):
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10 * TIME_SCALE,
                                            source_address=(source, 0))
    try:
        connection.request("SUBSCRIBE", parts.path, headers={"CALLBACK": f"<{callback}>", "NT": "upnp:event",
                                                             "TIMEOUT": "Second-300"})
        answer = connection.getresponse()
        answer.read()
        return answer.status, answer.getheader("SID")
    finally:
        connection.close()


def unsubscribe(url, sid):
    assert request(url, "UNSUBSCRIBE", {"SID": sid})[0] == 200


def renew(url, sid):
    return request(url, "SUBSCRIBE", {"SID": sid, "TIMEOUT": "Second-300"})[0]


def test_subscriptions_are_bounded_per_host_and_in_all(rig):
    url = services(rig)[OWN_TYPE]["eventSubURL"]
    sink = NotifySink()
    accepted = []
    try:
        before = rss_kib(rig.process.pid)
        answers = [subscribe_from(url, LOOPBACK, sink.url) for _ in range(40)]
        assert [status for status, _ in answers] == [200] * 16 + [503] * 24
        accepted += [sid for status, sid in answers if status == 200]

        # Seven more hosts, sixteen each: the unit holds 128 in all.
        for host in range(2, 9):
            answers = [subscribe_from(url, f"127.0.0.{host}", sink.url) for _ in range(16)]
            assert [status for status, _ in answers] == [200] * 16
            accepted += [sid for _, sid in answers]
        assert len(accepted) == 128

        # A ninth host still gets in, up to its share: the host that holds
        # the most yields its oldest place while it holds two more than the
        # newcomer (two of the first six hosts, one of the other two), and
        # the renewals of the yielded are refused so that their owners know.
        answers = [subscribe_from(url, "127.0.0.9", sink.url) for _ in range(16)]
        assert [status for status, _ in answers] == [200] * 14 + [503] * 2
        yielded = [sid for host in range(8) for sid in accepted[16 * host:16 * host + (2 if host < 6 else 1)]]
        accepted = [sid for sid in accepted if sid not in yielded] + [sid for status, sid in answers if status == 200]
        assert [renew(url, sid) for sid in yielded] == [412] * 14
        assert renew(url, accepted[0]) == 200
        for sid in yielded:
            unsubscribe(url, sid)
        print(f"\nsubscriptions: 128 held of 184, 14 yielded to the ninth host; RSS {before / 1024:.1f} MB -> "
              f"{rss_kib(rig.process.pid) / 1024:.1f} MB")

        # A cancelled subscription frees its place.
        unsubscribe(url, accepted.pop(0))
        status, sid = subscribe_from(url, LOOPBACK, sink.url)
        assert status == 200
        accepted.append(sid)
    finally:
        for sid in accepted:
            unsubscribe(url, sid)
        sink.close()


# An attacker on sixteen addresses takes sixteen subscriptions' worth on each
# and renews them: a host that holds the most only ever yields to a host that
# holds fewer, so a new subscriber still gets in.
def test_a_flood_of_renewed_subscriptions_from_many_hosts_leaves_a_place_for_a_newcomer(rig):
    url = services(rig)[PRODUCT_TYPE]["eventSubURL"]
    sink = NotifySink()
    taken = []
    try:
        for host in range(20, 36):
            taken += [sid for status, sid in (subscribe_from(url, f"127.0.0.{host}", sink.url) for _ in range(16))
                      if status == 200]
        renewed = [sid for sid in taken if renew(url, sid) == 200]
        # Each place taken from another attacking host was given back.
        assert len(renewed) == 128
        status, newcomer = subscribe_from(url, "127.0.0.99", sink.url)
        assert status == 200
        taken.append(newcomer)
    finally:
        for sid in taken:
            request(url, "UNSUBSCRIBE", {"SID": sid})
        sink.close()


# Subscriptions whose callback refuses every event give their places back at
# once, but the service keeps each until it expires: they count against a
# bound of their own, per callback and in all.
@pytest.mark.timeout(300)
def test_subscriptions_whose_callbacks_refuse_their_events_are_bounded(private_network, tmp_path_factory,
                                                                       build_cache):
    refusing = Rig(peer_root(tmp_path_factory.mktemp("refusing"), b"model_name Q-8416\n"))
    try:
        url = services(refusing)[PRODUCT_TYPE]["eventSubURL"]
        with socket.socket() as closed:
            closed.bind((LOOPBACK, 0))
            nobody = f"http://{LOOPBACK}:{closed.getsockname()[1]}/event"  # nothing listens there once closed
        before = rss_kib(refusing.process.pid)
        answers = [subscribe_from(url, f"127.0.1.{1 + i % 200}", nobody)[0] for i in range(20000)]
        after = rss_kib(refusing.process.pid)
        print(f"\n20,000 subscriptions from 200 hosts whose callbacks refuse: {answers.count(200)} accepted; "
              f"RSS {before / 1024:.1f} MB -> {after / 1024:.1f} MB")
        # Given back at once, each is kept until it expires: 1024 of them at most, beside the 128 places.
        assert answers.count(200) <= 1024 + 128
        assert answers.count(503) > 0
        # A sanitizer build keeps what is freed in quarantine, so its resident memory tells nothing here.
        if build_cache.get("QUELLON_SANITIZE") != "ON":
            assert after - before < 8 * 1024
    finally:
        end(refusing)


# Ten thousand requests take their time on a loaded machine, and under
# emulation more: the limit catches a hang only.
@pytest.mark.timeout(240)
def test_ten_thousand_subscriptions_from_one_host_and_the_release(private_network, tmp_path_factory):
    flooded = Rig(unit_root(tmp_path_factory.mktemp("flood"), "model_name Q-8416\nproduct_room Flood\n", "preamp-7732"))
    try:
        class Peer:
            udn = flooded.udn
        url = services(Peer)[PRODUCT_TYPE]["eventSubURL"]
        sink = NotifySink()
        before = rss_kib(flooded.process.pid)
        accepted = sum(subscribe_from(url, LOOPBACK, sink.url)[0] == 200 for _ in range(10000))
        after = rss_kib(flooded.process.pid)
        started = time.monotonic()
        flooded.stop()
        released = time.monotonic() - started
        sink.close()
        print(f"\n10,000 subscriptions from one host: {accepted} accepted; RSS {before / 1024:.1f} MB -> "
              f"{after / 1024:.1f} MB; release took {released:.2f} s")
        assert accepted == 16
    finally:
        if flooded.process.poll() is None:
            flooded.process.kill()
            flooded.process.wait()


@pytest.mark.parametrize("what,method,path,headers", [
    ("description reads", "GET", None, {}),
    ("events", "NOTIFY", "/event", {"NT": "upnp:event", "NTS": "upnp:propchange", "SID": "uuid:unknown",
                                    "SEQ": "0", "Content-Type": "text/xml"}),
])
def test_keep_alive_connections_closed_by_the_client_free_their_descriptors(rig, what, method, path, headers):
    location = description(rig)[0]
    parts = urllib.parse.urlsplit(location)
    body = b'<e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0"/>' if method == "NOTIFY" else None
    pid = rig.process.pid
    before = descriptors(pid)
    for _ in range(200):
        connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=5 * TIME_SCALE)
        connection.request(method, path or parts.path, body=body, headers=headers)
        connection.getresponse().read()
        connection.close()
    settled = wait_until(lambda: descriptors(pid) <= before + 2)
    print(f"\n200 {what} on keep-alive connections: descriptors {before} -> {descriptors(pid)}")
    assert settled


# A rig of its own, with a request time limit far shorter than the wait.
def test_a_connection_that_never_completes_its_request_is_closed(private_network, tmp_path_factory):
    limited = Rig(peer_root(tmp_path_factory.mktemp("limited"), b"model_name Q-8416\n"),
                  ["--request-time-limit", "2"])
    try:
        location = description(limited)[0]
        sock, parts = connect(location)
        try:
            sock.sendall(f"GET {parts.path} HTTP/1.1\r\nHost: {parts.netloc}\r\n".encode())
            sock.settimeout(30 * TIME_SCALE)
            try:
                closed = sock.recv(4096) == b""
            except ConnectionResetError:
                closed = True
        finally:
            sock.close()
        assert closed
    finally:
        end(limited)


class SilentSink:
    """Takes event messages and reads each whole, but never answers one, as
    some control points do: the unit gives each up at its event deadline."""

    def __init__(self):
        self.listener = socket.create_server((LOOPBACK, 0))
        self.url = f"http://{LOOPBACK}:{self.listener.getsockname()[1]}/event"
        self.read = queue.Queue()   # (SID, SEQ) of each event message read
        self.given_up = queue.Queue()  # one item for each message whose connection the unit closed
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)
            threading.Thread(target=self._take, args=(connection,), daemon=True).start()

    def _take(self, connection):
        data = b""
        try:
            while b"\r\n\r\n" not in data or len(data) < self._length(data):
                piece = connection.recv(4096)
                if not piece:
                    return
                data += piece
            head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").lower().split("\r\n")
            fields = dict(line.split(":", 1) for line in head[1:] if ":" in line)
            self.read.put((fields["sid"].strip(), int(fields["seq"])))
            while connection.recv(4096):
                pass
        except OSError:
            pass
        self.given_up.put(True)

    @staticmethod
    def _length(data):
        head, _, _ = data.partition(b"\r\n\r\n")
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                return len(head) + 4 + int(value)
        return len(head) + 4

    def close(self):
        self.listener.close()
        for connection in self.connections:
            connection.close()


# A subscription whose events could not be delivered keeps its SID, as the
# publisher keeps it until it expires or is cancelled: its renewals get 200
# and its later events are sent, whether its callback refuses them or reads
# them and never answers. Its place is given back.
@pytest.mark.timeout(300)
def test_a_subscription_whose_events_cannot_be_delivered_keeps_its_sid(rig):
    url = services(rig)[PRODUCT_TYPE]["eventSubURL"]
    sink, silent = NotifySink(), SilentSink()
    with socket.socket() as closed:
        closed.bind((LOOPBACK, 0))
        nobody = f"http://{LOOPBACK}:{closed.getsockname()[1]}/event"  # nothing listens there once closed
    status, dead = subscribe_from(url, "127.0.0.2", nobody)
    assert status == 200
    status, quiet = subscribe_from(url, "127.0.0.4", silent.url)
    assert status == 200
    status, alive = subscribe_from(url, "127.0.0.3", sink.url)
    assert status == 200
    try:
        assert silent.read.get(timeout=60 * TIME_SCALE)[0] == quiet
        # The unit gives the first event message up at its deadline.
        silent.given_up.get(timeout=150 * TIME_SCALE)
        # The next event goes out after that failure.
        rig.command("room Quiet Attic")
        assert silent.read.get(timeout=60 * TIME_SCALE) == (quiet, 1)
        assert renew(url, quiet) == 200
        assert renew(url, dead) == 200
        rig.command("room Quiet Loft")
        assert silent.read.get(timeout=60 * TIME_SCALE) == (quiet, 2)
        assert renew(url, alive) == 200
    finally:
        for sid in (dead, quiet, alive):
            unsubscribe(url, sid)
        sink.close()
        silent.close()
