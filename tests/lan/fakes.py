"""Fake devices of the lan lab, run by Debian's python3 inside a lab namespace.

One process serves every device of its namespace. It reads one JSON document (the path
is the first argument) listing the devices, each with its own address:

  {"devices": [{"ip": "10.77.0.10",
                "http": [{"port": 80, "tls": false, "routes": {"/shelly": ANSWER, ...},
                          "default": ANSWER}],
                "open": [8081, 554],             # ports that accept and close at once
                "udp": [{"port": 137, "netbios": "NAME"},
                        {"port": 5355, "ptr": "name.local"},
                        {"port": 137, "netbios_hex": "..."},   # name bytes as hex
                        {"port": 137, "hex": "...", "echo_id": false}],
                "dns": {"port": 53, "ptr": {"10.77.0.10": "host.lan"}},
                "ssdp": {"st": "...", "server": "...", "location": "...", "usn": "...",
                         "extra": {"Hue-Bridgeid": "..."}},
                "wsd": {"types": "...", "scopes": "...", "xaddrs": "..."},
                "mdns": [{"type": "_ipp._tcp.local.", "name": "...", "port": 631,
                          "props": {"ty": "..."}, "server": "host.local."}],
                "broadcast": [{"port": 6666, "hex": "...", "to": "10.77.0.255"}]}],
   "tls": {"cert": PATH, "key": PATH}}

An ANSWER is {"status": 200, "headers": [["Content-Type", "text/html"]], "body": TEXT,
"body_hex": HEX, "mode": "whole" | "echo" | "slow_head" | "endless" | "slow_body"}. "echo" answers the
request's own body; "slow_head"
sends its header one byte a second and never ends it; "endless" sends a valid header and
then body bytes without end; "slow_body" a byte of the body each second.

When everything listens it writes "ready" on standard output. It ends when standard input
reaches its end, that is when the lab that started it closes the pipe or dies.
"""

import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

SSDP_GROUP = "239.255.255.250"


def log(*args):
    print("fakes:", *args, file=sys.stderr, flush=True)


# --- HTTP ---------------------------------------------------------------------------


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, None, None
        data += chunk
        if len(data) > 65536:
            return None, None, None
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) < 2:
        return None, None, None
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            try:
                length = int(value.strip())
            except ValueError:
                length = 0
    while len(rest) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        rest += chunk
    return parts[0], parts[1], rest


def answer_bytes(answer):
    if "body_hex" in answer:
        return bytes.fromhex(answer["body_hex"])
    return answer.get("body", "").encode("utf-8", "surrogateescape")


def send_answer(conn, answer, request_body=b""):
    mode = answer.get("mode", "whole")
    status = answer.get("status", 200)
    body = request_body if mode == "echo" else answer_bytes(answer)
    head = "HTTP/1.1 %d X\r\n" % status
    for name, value in answer.get("headers", []):
        head += "%s: %s\r\n" % (name, value)
    if mode == "slow_head":
        for byte in head.encode():
            conn.sendall(bytes([byte]))
            time.sleep(1)
        while True:
            conn.sendall(b"X")
            time.sleep(1)
    if mode in ("endless", "slow_body"):
        conn.sendall((head + "Connection: close\r\n\r\n").encode())
        filler = body or b"<html>" + b"x" * 4090
        while True:
            if mode == "endless":
                conn.sendall(filler)
            else:
                conn.sendall(filler[:1])
                time.sleep(1)
    head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
    conn.sendall(head.encode() + body)


def serve_http(conn, service):
    try:
        method, target, request_body = read_request(conn)
        if target is None:
            return
        routes = service.get("routes", {})
        answer = routes.get(target)
        if answer is None:
            answer = routes.get(target.split("?")[0])
        if answer is None:
            answer = service.get("default", {"status": 404, "body": "not found"})
        if isinstance(answer, dict) and "methods" in answer:
            answer = answer["methods"].get(method, {"status": 405, "body": ""})
        send_answer(conn, answer, request_body)
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def listen_tcp(ip, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((ip, port))
    s.listen(64)
    return s


def accept_loop(sock, handle):
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def start_http(ip, service, tls_context):
    sock = listen_tcp(ip, service["port"])

    def handle(conn):
        if service.get("tls"):
            try:
                conn.settimeout(5)
                conn = tls_context.wrap_socket(conn, server_side=True)
                conn.settimeout(None)
            except (OSError, ssl.SSLError):
                conn.close()
                return
        serve_http(conn, service)

    threading.Thread(target=accept_loop, args=(sock, handle), daemon=True).start()


def start_open(ip, port):
    sock = listen_tcp(ip, port)
    threading.Thread(target=accept_loop, args=(sock, lambda c: c.close()), daemon=True).start()


# --- DNS, LLMNR and NetBIOS answers -------------------------------------------------------


def dns_name(name):
    out = b""
    for label in name.strip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def question_end(query):
    """Offset after the first question's name, type and class, or None."""
    pos = 12
    while pos < len(query):
        n = query[pos]
        if n == 0:
            return pos + 5 if pos + 5 <= len(query) else None
        if n >= 192:
            return pos + 6 if pos + 6 <= len(query) else None
        pos += n + 1
    return None


def question_name(query):
    labels, pos = [], 12
    while pos < len(query) and 0 < query[pos] < 64:
        n = query[pos]
        labels.append(query[pos + 1 : pos + 1 + n].decode("latin-1"))
        pos += n + 1
    return ".".join(labels)


def ptr_answer(query, name):
    """A PTR answer to `query`; the answer's owner name points back into the question."""
    end = question_end(query)
    if end is None:
        return None
    head = query[:2] + struct.pack(">HHHHH", 0x8400, 1, 1, 0, 0)
    rdata = dns_name(name)
    record = struct.pack(">HHHIH", 0xC00C, 12, 1, 60, len(rdata)) + rdata
    return head + query[12:end] + record


def netbios_answer(query, name):
    """A node-status answer naming a group first, then the workstation (name: bytes)."""
    entries = [(b"WORKGROUP", 0x00, 0x80), (name, 0x20, 0x00), (name, 0x00, 0x04)]
    body = bytes([len(entries)])
    for entry, suffix, flags in entries:
        body += entry[:15].ljust(15, b" ") + bytes([suffix, flags, 0])
    body += b"\0" * 46  # statistics
    head = query[:2] + struct.pack(">HHHHH", 0x8400, 0, 1, 0, 0)
    rr = b"\x20" + b"CKAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" + b"\0" + struct.pack(">HHIH", 0x21, 1, 0, len(body))
    return head + rr + body


def start_udp(ip, service):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, service["port"]))

    def reply(query):
        if "netbios" in service:
            return netbios_answer(query, service["netbios"].encode())
        if "netbios_hex" in service:
            return netbios_answer(query, bytes.fromhex(service["netbios_hex"]))
        if "ptr" in service:
            return ptr_answer(query, service["ptr"])
        raw = bytes.fromhex(service["hex"])
        if service.get("echo_id", True) and len(raw) >= 2 and len(query) >= 2:
            raw = query[:2] + raw[2:]
        return raw

    def loop():
        while True:
            try:
                query, sender = s.recvfrom(4096)
                out = reply(query)
                if out:
                    s.sendto(out, sender)
            except OSError as e:
                log("udp", ip, service["port"], e)

    threading.Thread(target=loop, daemon=True).start()


def start_dns(ip, service):
    """A reverse-name server: PTR questions about the addresses it knows."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, service.get("port", 53)))
    table = {}
    for addr, name in service["ptr"].items():
        table[".".join(reversed(addr.split("."))) + ".in-addr.arpa"] = name

    def loop():
        while True:
            try:
                query, sender = s.recvfrom(4096)
                name = table.get(question_name(query).lower())
                if name:
                    out = ptr_answer(query, name)
                else:  # NXDOMAIN with the question
                    end = question_end(query)
                    if end is None:
                        continue
                    out = query[:2] + struct.pack(">HHHHH", 0x8183, 1, 0, 0, 0) + query[12:end]
                if out:
                    s.sendto(out, sender)
            except OSError as e:
                log("dns", e)

    threading.Thread(target=loop, daemon=True).start()


# --- SSDP and WS-Discovery ----------------------------------------------------------------


def multicast_listener(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", port))
    return s


def join_group(sock, ip):
    mreq = socket.inet_aton(SSDP_GROUP) + socket.inet_aton(ip)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)


def ssdp_reply(device):
    cfg = device["ssdp"]
    lines = [
        "HTTP/1.1 200 OK",
        "CACHE-CONTROL: max-age=1800",
        "EXT:",
        "LOCATION: " + cfg.get("location", ""),
        "SERVER: " + cfg.get("server", ""),
        "ST: " + cfg.get("st", "upnp:rootdevice"),
        "USN: " + cfg.get("usn", "uuid:lab-device"),
    ]
    for name, value in cfg.get("extra", {}).items():
        lines.append("%s: %s" % (name, value))
    out = ("\r\n".join(lines) + "\r\n\r\n").encode()
    if "pad" in cfg:  # an oversized datagram
        out += b"X" * cfg["pad"]
    return out


def wsd_reply(device, probe):
    cfg = device["wsd"]
    relates = ""
    start = probe.find(b"MessageID>")
    if start >= 0:
        end = probe.find(b"<", start)
        relates = probe[start + 10 : end].decode("utf-8", "replace")
    return (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" '
        'xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
        'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
        'xmlns:dn="http://www.onvif.org/ver10/network/wsdl">'
        "<SOAP-ENV:Header><wsa:MessageID>uuid:lab-reply</wsa:MessageID>"
        "<wsa:RelatesTo>%s</wsa:RelatesTo>"
        "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
        "</SOAP-ENV:Header><SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch>"
        "<wsa:EndpointReference><wsa:Address>urn:uuid:lab-camera</wsa:Address></wsa:EndpointReference>"
        "<d:Types>%s</d:Types><d:Scopes>%s</d:Scopes><d:XAddrs>%s</d:XAddrs>"
        "<d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches>"
        "</SOAP-ENV:Body></SOAP-ENV:Envelope>"
        % (relates, cfg.get("types", "dn:NetworkVideoTransmitter"), cfg.get("scopes", ""), cfg.get("xaddrs", ""))
    ).encode()


def start_multicast(devices, key, port, is_query, build):
    """One listener for the namespace; each device answers from a socket on its address."""
    members = [d for d in devices if key in d]
    if not members:
        return
    listener = multicast_listener(port)
    join_group(listener, members[0]["ip"])  # once: every address is on the one link
    senders = {}
    for d in members:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((d["ip"], 0))
        senders[d["ip"]] = s

    def loop():
        while True:
            try:
                data, sender = listener.recvfrom(65536)
            except OSError:
                return
            if not is_query(data):
                continue
            for d in members:
                try:
                    senders[d["ip"]].sendto(build(d, data), sender)
                except OSError as e:
                    log(key, d["ip"], e)

    threading.Thread(target=loop, daemon=True).start()


# --- mDNS and broadcasts ------------------------------------------------------------------


def start_mdns(devices):
    members = [d for d in devices if d.get("mdns")]
    if not members:
        return []
    from zeroconf import IPVersion, ServiceInfo, Zeroconf

    running, claims = [], []
    for d in members:
        zc = Zeroconf(interfaces=[d["ip"]], ip_version=IPVersion.V4Only)
        for svc in d["mdns"]:
            info = ServiceInfo(
                svc["type"],
                svc["name"] + "." + svc["type"],
                addresses=[socket.inet_aton(d["ip"])],
                port=svc.get("port", 0),
                properties=svc.get("props", {}),
                server=svc.get("server"),
            )
            # Each registration probes its names first; they run side by side.
            claim = threading.Thread(target=zc.register_service, args=(info,), kwargs={"allow_name_change": False})
            claim.start()
            claims.append(claim)
        running.append(zc)
    for claim in claims:
        claim.join()
    return running


def start_broadcasts(devices):
    for d in devices:
        for b in d.get("broadcast", []):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            s.bind((d["ip"], 0))
            frame = bytes.fromhex(b["hex"])
            target = (b.get("to", "255.255.255.255"), b["port"])

            def loop(s=s, frame=frame, target=target, every=b.get("every", 0.5)):
                while True:  # a device's own beacon interval
                    try:
                        s.sendto(frame, target)
                    except OSError as e:
                        log("broadcast", e)
                    time.sleep(every)

            threading.Thread(target=loop, daemon=True).start()


# --- start ----------------------------------------------------------------------------------


def main():
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    devices = cfg["devices"]
    tls_context = None
    if "tls" in cfg:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(cfg["tls"]["cert"], cfg["tls"]["key"])
    for d in devices:
        for service in d.get("http", []):
            start_http(d["ip"], service, tls_context)
        for port in d.get("open", []):
            start_open(d["ip"], port)
        for service in d.get("udp", []):
            start_udp(d["ip"], service)
        if "dns" in d:
            start_dns(d["ip"], d["dns"])
    start_multicast(devices, "ssdp", 1900, lambda q: q.startswith(b"M-SEARCH"), lambda d, q: ssdp_reply(d))
    start_multicast(devices, "wsd", 3702, lambda q: b"Probe" in q and b"ProbeMatch" not in q, wsd_reply)
    responders = start_mdns(devices)  # kept alive until the end
    start_broadcasts(devices)
    print("ready", flush=True)
    while sys.stdin.buffer.read(4096):
        pass
    # The lab is going away with its namespaces: no goodbyes.
    del responders
    os._exit(0)


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # the lab reads the reason from standard error
        log("failed:", repr(e))
        os._exit(1)
