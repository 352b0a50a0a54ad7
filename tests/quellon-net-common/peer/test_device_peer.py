"""This unit's device seen by a peer of another UPnP stack: Python's standard
library speaking SSDP, HTTP, GENA and SOAP by hand.

While these tests run, the test process is in a network namespace of its own
(and starts the device there), so every packet stays on that namespace's
loopback interface; afterwards it returns to the namespace it came from.
"""

import http.client
import http.server
import os
import queue
import re
import socket
import struct
import subprocess
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

import pytest
from outputlines import OutputLines
from unitroot import unit_root
from patience import TIME_SCALE

# Every case finds the device by SSDP.
pytestmark = pytest.mark.usefixtures("multicast_interface")

SSDP = ("239.255.255.250", 1900)
LOOPBACK = "127.0.0.1"
DEVICE_NS = "{urn:schemas-upnp-org:device-1-0}"
SERVICE_NS = "{urn:schemas-upnp-org:service-1-0}"
EVENT_NS = "{urn:schemas-upnp-org:event-1-0}"
WEB = "http://www.quellon-amplifiers.com/"
PRODUCT_TYPE = "urn:av-openhome-org:service:Product:1"
OWN_TYPE = "urn:quellon-amplifiers-com:service:QuellonNetDevice:1"
FRIENDLY_NAME = "Peer & <Test> Unit"



class Rig:
    """The device rig program, publishing this unit's device."""

    def __init__(self, root, options=()):
        binary = os.path.join(os.environ["QUELLON_BINARY_DIR"], "bin", "quellon_device_rig")
        env = dict(os.environ, AMP_ROOT=str(root))
        # Its log may echo configured bytes that are not UTF-8.
        self.process = subprocess.Popen([binary, *options, FRIENDLY_NAME], cwd=root, env=env, text=True, errors="replace",
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.output = OutputLines(self.process.stdout, "the rig")
        self.udn = self.output.wait_for(r"READY (uuid:\S+)", 30).group(1)

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def command_bytes(self, line):
        self.process.stdin.flush()
        self.process.stdin.buffer.write(line + b"\n")
        self.process.stdin.buffer.flush()

    def stop(self):
        self.process.stdin.close()
        self.output.wait_for("STOPPED", 30 * TIME_SCALE)
        assert self.process.wait(timeout=10 * TIME_SCALE) == 0


def peer_root(root, config):
    return unit_root(root, config, "preamp-7731", "02:42:ac:11:00:02")


def end(rig):
    if rig.process.poll() is None:
        rig.process.kill()
        rig.process.wait()


@pytest.fixture(scope="module")
def rig(private_network, tmp_path_factory):
    rig = Rig(peer_root(tmp_path_factory.mktemp("unit"),
                        b"model_name Q-8416\nproduct_room Living & Dining\ndevice_type master-capable\n"
                        b"display_brightness 75\n"))
    yield rig
    end(rig)


def search(target, udn, timeout=30.0 * TIME_SCALE):
    """M-SEARCH until the device answers; returns the answer's headers."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(LOOPBACK))
    sock.settimeout(0.5)
    request = (f"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
               f"MX: 1\r\nST: {target}\r\n\r\n").encode()
    end = time.monotonic() + timeout
    try:
        while time.monotonic() < end:
            sock.sendto(request, SSDP)
            try:
                while True:
                    answer = parse_headers(sock.recvfrom(4096)[0].decode())
                    if answer.get("USN", "").startswith(udn):
                        return answer
            except socket.timeout:
                pass
    finally:
        sock.close()
    raise AssertionError(f"no answer from {udn} for {target}")


def parse_headers(text):
    lines = text.split("\r\n")
    headers = {"": lines[0]}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().upper()] = value.strip()
    return headers


def request(url, method="GET", headers=None, body=None):
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=5 * TIME_SCALE)
    connection.request(method, parts.path or "/", body=body, headers=headers or {})
    response = connection.getresponse()
    result = response.status, dict(response.getheaders()), response.read()
    connection.close()
    return result


def description(rig):
    location = search("upnp:rootdevice", rig.udn)["LOCATION"]
    status, _, body = request(location)
    assert status == 200
    return location, ET.fromstring(body)


def services(rig):
    location, root = description(rig)
    found = {}
    for service in root.iter(DEVICE_NS + "service"):
        fields = {child.tag[len(DEVICE_NS):]: child.text for child in service}
        for key in ("SCPDURL", "controlURL", "eventSubURL"):
            fields[key] = urllib.parse.urljoin(location, fields[key])
        found[fields["serviceType"]] = fields
    return found


class NotifySink:
    """An HTTP server taking the device's event messages."""

    def __init__(self):
        events = self.events = queue.Queue()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_NOTIFY(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                events.put((self.headers["SID"], int(self.headers["SEQ"]), body))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer((LOOPBACK, 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://{LOOPBACK}:{self.server.server_port}/event"

    def next(self, timeout=30 * TIME_SCALE):
        sid, seq, body = self.events.get(timeout=timeout)
        values = {}
        for prop in ET.fromstring(body).iter(EVENT_NS + "property"):
            for variable in prop:
                values[variable.tag] = variable.text or ""
        return sid, seq, values

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def subscribe(url, sink):
    status, headers, _ = request(url, "SUBSCRIBE", {"CALLBACK": f"<{sink.url}>", "NT": "upnp:event",
                                                    "TIMEOUT": "Second-300"})
    assert status == 200
    return headers["SID"]


def test_search_finds_the_device_by_its_root_type_and_services(rig):
    for target, suffix in (("upnp:rootdevice", "::upnp:rootdevice"),
                           (rig.udn, ""),
                           ("urn:schemas-upnp-org:device:MediaRenderer:1", "::urn:schemas-upnp-org:device:MediaRenderer:1"),
                           (PRODUCT_TYPE, "::" + PRODUCT_TYPE),
                           (OWN_TYPE, "::" + OWN_TYPE)):
        answer = search(target, rig.udn)
        assert answer["ST"] == target
        assert answer["USN"] == rig.udn + suffix
        assert answer["CACHE-CONTROL"] == "max-age=1800"


def test_the_description_carries_every_field(rig):
    _, root = description(rig)
    device = root.find(DEVICE_NS + "device")
    fields = {child.tag[len(DEVICE_NS):]: child.text for child in device if child.tag != DEVICE_NS + "serviceList"}
    assert fields == {
        "deviceType": "urn:schemas-upnp-org:device:MediaRenderer:1",
        "friendlyName": FRIENDLY_NAME,
        "manufacturer": "Quellon Amplifiers, Inc.",
        "manufacturerURL": WEB,
        "modelDescription": "AV Media Renderer Device",
        "modelName": "AV Renderer Device",
        "modelURL": WEB,
        "UDN": rig.udn,
    }
    assert re.fullmatch(r"uuid:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", rig.udn)
    listed = [(s.find(DEVICE_NS + "serviceType").text, s.find(DEVICE_NS + "serviceId").text)
              for s in device.iter(DEVICE_NS + "service")]
    assert listed == [(PRODUCT_TYPE, "urn:av-openhome-org:serviceId:Product"),
                      (OWN_TYPE, "urn:quellon-amplifiers-com:serviceId:QuellonNetDevice")]


def state_table(scpd):
    return [(v.find(SERVICE_NS + "name").text, v.find(SERVICE_NS + "dataType").text, v.get("sendEvents"))
            for v in scpd.iter(SERVICE_NS + "stateVariable")]


def test_both_service_descriptions(rig):
    found = services(rig)
    status, _, body = request(found[PRODUCT_TYPE]["SCPDURL"])
    assert status == 200
    product = ET.fromstring(body)
    actions = [a.find(SERVICE_NS + "name").text for a in product.iter(SERVICE_NS + "action")]
    assert actions == ["Manufacturer", "Model", "Product", "Standby", "SetStandby", "SourceCount", "SourceXml",
                       "SourceIndex", "SetSourceIndex", "SetSourceIndexByName", "Source", "Attributes",
                       "SourceXmlChangeCount"]
    evented = ["ManufacturerName", "ManufacturerInfo", "ManufacturerUrl", "ManufacturerImageUri", "ModelName",
               "ModelInfo", "ModelUrl", "ModelImageUri", "ProductRoom", "ProductName", "ProductInfo",
               "ProductUrl", "ProductImageUri"]
    assert state_table(product) == (
        [(name, "string", "yes") for name in evented] +
        [("Standby", "boolean", "yes"), ("SourceCount", "ui4", "yes"), ("SourceXml", "string", "yes"),
         ("SourceIndex", "ui4", "yes"), ("Attributes", "string", "yes"), ("SourceXmlChangeCount", "ui4", "no"),
         ("SourceType", "string", "no"), ("SourceName", "string", "no"), ("SourceVisible", "boolean", "no")])
    assert not list(product.iter(SERVICE_NS + "defaultValue"))
    assert not list(product.iter(SERVICE_NS + "allowedValueList"))

    status, _, body = request(found[OWN_TYPE]["SCPDURL"])
    assert status == 200
    own = ET.fromstring(body)
    assert own.find(SERVICE_NS + "specVersion/" + SERVICE_NS + "major").text == "1"
    assert own.find(SERVICE_NS + "specVersion/" + SERVICE_NS + "minor").text == "0"
    assert not list(own.iter(SERVICE_NS + "action"))
    assert state_table(own) == [("DeviceType", "string", "no"), ("DeviceRole", "string", "no"),
                                ("UpdateVersion", "string", "yes"), ("Brightness", "string", "yes"),
                                ("MAC", "string", "yes"), ("Serial", "string", "yes")]


def test_subscribers_get_the_initial_events_and_room_changes(rig):
    found = services(rig)
    sink = NotifySink()
    try:
        product_sid = subscribe(found[PRODUCT_TYPE]["eventSubURL"], sink)
        own_sid = subscribe(found[OWN_TYPE]["eventSubURL"], sink)
        first = {sid: values for sid, seq, values in (sink.next(), sink.next()) if seq == 0}
        assert first[product_sid] == {
            "ManufacturerName": "Quellon Amplifiers", "ManufacturerInfo": "MANUF. INFO",
            "ManufacturerUrl": WEB, "ManufacturerImageUri": "",
            "ModelName": "Q-8416, v0.81", "ModelInfo": "MODEL INFO", "ModelUrl": WEB, "ModelImageUri": "",
            "ProductRoom": "Living & Dining", "ProductName": "Quellon Device", "ProductInfo": "PRODUCT INFO",
            "ProductUrl": WEB, "ProductImageUri": "", "Standby": "false", "SourceCount": "0",
            "SourceXml": "", "SourceIndex": "0", "Attributes": "Info"}
        assert first[own_sid] == {"UpdateVersion": "", "Brightness": "75", "MAC": "02:42:ac:11:00:02",
                                  "Serial": "7731"}

        rig.command("room Attic & <Loft>")
        assert sink.next() == (product_sid, 1, {"ProductRoom": "Attic & <Loft>"})
    finally:
        sink.close()


QUERY_HEADERS = {"Content-Type": 'text/xml; charset="utf-8"',
                 "SOAPACTION": '"urn:schemas-upnp-org:control-1-0#QueryStateVariable"'}


def query_envelope(variable):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:QueryStateVariable xmlns:u="urn:schemas-upnp-org:control-1-0">'
            f'<u:varName>{variable}</u:varName></u:QueryStateVariable></s:Body></s:Envelope>').encode()


def query(control, variable):
    """The device's answer to QueryStateVariable: the raw body must be well-formed."""
    status, _, body = request(control, "POST", QUERY_HEADERS, query_envelope(variable))
    assert status == 200, body
    answer = ET.fromstring(body).find(".//{urn:schemas-upnp-org:control-1-0}QueryStateVariableResponse")
    (value,) = list(answer)
    return value.text


def test_an_action_whose_client_closes_the_connection_is_answered_so_and_the_connection_closed(rig):
    control = urllib.parse.urlsplit(services(rig)[PRODUCT_TYPE]["controlURL"])
    envelope = query_envelope("ProductRoom")
    head = f"POST {control.path} HTTP/1.1\r\nHost: {control.netloc}\r\nConnection: close\r\n"
    head += "".join(f"{name}: {value}\r\n" for name, value in QUERY_HEADERS.items())
    head += f"Content-Length: {len(envelope)}\r\n\r\n"
    answer = b""
    with socket.create_connection((control.hostname, control.port), timeout=30 * TIME_SCALE) as sock:
        sock.sendall(head.encode() + envelope)
        while chunk := sock.recv(65536):  # until the device closes the connection
            answer += chunk
    headers = parse_headers(answer.decode().partition("\r\n\r\n")[0])
    assert headers[""].startswith("HTTP/1.1 200")
    assert headers.get("CONNECTION", "").lower() == "close"


def test_texts_that_are_not_utf8_go_out_cleaned_in_events_and_answers(private_network, tmp_path):
    # Lead bytes of six-byte sequences at the very end: an escaper that takes
    # their length on trust reads past the value.
    rig = Rig(peer_root(tmp_path, b"upnp_friendly_name Peer\xfc\nproduct_room Attic\xfd\n"
                                  b"model_name Q-\xff8416\n"))
    sink = NotifySink()
    try:
        product = services(rig)[PRODUCT_TYPE]
        sid = subscribe(product["eventSubURL"], sink)
        _, seq, first = sink.next()
        assert seq == 0
        cleaned = {"ProductRoom": "Attic\ufffd", "ProductName": "Peer\ufffd", "ModelName": "Q-\ufffd8416, v0.81"}
        assert {name: first[name] for name in cleaned} == cleaned
        for name, value in cleaned.items():
            assert query(product["controlURL"], name) == value

        rig.command_bytes(b"room Loft\xfc")
        assert sink.next() == (sid, 1, {"ProductRoom": "Loft\ufffd"})
        assert query(product["controlURL"], "ProductRoom") == "Loft\ufffd"
    finally:
        sink.close()
        end(rig)


@pytest.mark.parametrize("service_type,action,arguments", [
    (PRODUCT_TYPE, "SetStandby", "<Value>1</Value>"),
    (PRODUCT_TYPE, "Manufacturer", ""),
    (PRODUCT_TYPE, "NoSuchAction", ""),
    (OWN_TYPE, "SetBrightness", "<Value>10</Value>"),
])
def test_every_action_is_refused_with_invalid_action(rig, service_type, action, arguments):
    control = services(rig)[service_type]["controlURL"]
    envelope = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                f'<u:{action} xmlns:u="{service_type}">{arguments}</u:{action}></s:Body></s:Envelope>')
    status, _, body = request(control, "POST", {"Content-Type": 'text/xml; charset="utf-8"',
                                                "SOAPACTION": f'"{service_type}#{action}"'}, envelope.encode())
    assert status == 500
    error = ET.fromstring(body).find(".//{urn:schemas-upnp-org:control-1-0}UPnPError")
    assert error.find("{urn:schemas-upnp-org:control-1-0}errorCode").text == "401"
    assert error.find("{urn:schemas-upnp-org:control-1-0}errorDescription").text == "Invalid Action"


def test_stopping_says_byebye(rig):
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    listener.bind(SSDP)
    listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        struct.pack("4s4s", socket.inet_aton(SSDP[0]), socket.inet_aton(LOOPBACK)))
    listener.settimeout(5 * TIME_SCALE)
    try:
        rig.stop()
        expected = {rig.udn + suffix for suffix in ("", "::upnp:rootdevice",
                                                    "::urn:schemas-upnp-org:device:MediaRenderer:1",
                                                    "::" + PRODUCT_TYPE, "::" + OWN_TYPE)}
        byebyes = set()
        while not expected <= byebyes:
            headers = parse_headers(listener.recvfrom(4096)[0].decode())
            if headers.get("NTS") == "ssdp:byebye":
                byebyes.add(headers["USN"])
    finally:
        listener.close()
