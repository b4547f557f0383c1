#!/usr/bin/env python3
"""A phone that pairs by the link and plays neutral input every 50 ms, reading each ack, until the
file STOP exists (then it closes normally), or until it has played for a minute.

    steady_phone.py LINK STOP
"""
import os, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from burst_phone import NEUTRAL, PHONE, Phone, invitation  # noqa: E402


def main():
    host, port, pin, token = invitation(sys.argv[1])
    phone = Phone(host, port, pin)
    phone.send({"type": "hello", "v": 3, "phoneId": PHONE, "token": token})
    deadline = time.time() + 5
    while phone.lease is None and time.time() < deadline:
        phone.read(0.2)
    if phone.lease is None:
        sys.exit("steady: not paired")
    seq, end = 0, time.time() + 60
    while not os.path.exists(sys.argv[2]) and time.time() < end and phone.close_code is None:
        phone.send({"type": "input", "seq": seq, "revision": 0, "lease": phone.lease, "state": NEUTRAL})
        seq += 1
        if not phone.read(0.05):
            sys.exit("steady: the receiver ended the connection")
        time.sleep(0.05)
    phone.tls.sendall(bytes([0x88, 0x82]) + b"\0\0\0\0" + b"\x03\xe8")  # close 1000, masked with zeros


main()
