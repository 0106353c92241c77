#!/usr/bin/env python3
"""A hostile peer of a SCIP listener on 127.0.0.1: it connects, sends what
one case names and prints what came of it, one line:

  closed               the listener closed the connection
  response <payload>   the first packet holding a response that came back

  hostile_scip_peer.py PORT CASE DST-URI [SRC-URI] [DIALOG] [SENDER]

Cases: bad-header, cut-frame, oversize (each expects the listener to close),
xml-error and doctype (a broken packet, then a command for DIALOG, whose
answer shows the connection is still served), spoof (a packet claiming
SRC-URI, sent from 127.0.0.2), foreign (a terminate naming DIALOG, a dialog
of another peer, with SENDER as the sender's number, which may be the other
peer's too). Waits end only when the listener hangs.
"""
import socket
import struct
import sys

HANG_LIMIT = 60.0


def frame(payload, flag=0):
    return b"LM\x00" + bytes([flag]) + struct.pack(">I", len(payload)) + payload


def packet(src, dst, contents):
    return ('<packet srcUri="%s" dstUri="%s" version="2">%s</packet>' % (src, dst, contents)).encode()


def terminate_request(src, dialog, sender, transaction):
    commands = ('<commands version="1"><from>%s</from><command><dialogId><local>%s</local>'
                '<remote>%s</remote></dialogId><sessionTerminate/></command></commands>' % (src, sender, dialog))
    return '<request transactionId="%d">%s</request>' % (transaction, commands)


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def outcome(sock):
    """Reads packets until one holds a response, or the peer closes."""
    payload = b""
    while True:
        header = read_exact(sock, 8)
        if header is None:
            return "closed"
        length = struct.unpack(">I", header[4:])[0]
        body = read_exact(sock, length)
        if body is None:
            return "closed"
        payload += body
        if header[3] == 1:
            continue
        if b"<response" in payload:
            return "response " + payload.decode(errors="replace")
        payload = b""


def main():
    port, case, dst = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    src = sys.argv[4] if len(sys.argv) > 4 else "scip:mallory@127.0.0.1:9;transport=TCP"
    dialog = sys.argv[5] if len(sys.argv) > 5 else "1"
    sender = sys.argv[6] if len(sys.argv) > 6 else "77"
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(HANG_LIMIT)
    if case == "spoof":
        sock.bind(("127.0.0.2", 0))
    sock.connect(("127.0.0.1", port))
    good = frame(packet(src, dst, terminate_request(src, dialog, sender, 2)))
    if case == "bad-header":
        sock.sendall(b"XX\x00\x00\x00\x00\x00\x01x")
    elif case == "cut-frame":
        sock.sendall(b"LM\x00\x00" + struct.pack(">I", 400) + packet(src, dst, "")[:40])
        sock.shutdown(socket.SHUT_WR)
    elif case == "oversize":
        sock.sendall(b"LM\x00\x00" + struct.pack(">I", 2 * 1024 * 1024) + b"<packet")
    elif case == "xml-error":
        sock.sendall(frame(packet(src, dst, '<request transactionId="1"><a></b></request>')) + good)
    elif case == "doctype":
        bad = b'<!DOCTYPE packet [<!ENTITY x "y">]>' + packet(src, dst, '<request transactionId="1">&x;</request>')
        sock.sendall(frame(bad) + good)
    elif case in ("spoof", "foreign"):
        sock.sendall(good)
    else:
        print("unknown case " + case)
        return 2
    try:
        print(outcome(sock))
    except ConnectionResetError:
        print("closed")
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
