#!/usr/bin/env python3
"""A phone that sends a burst of neutral input frames over its own TLS WebSocket (Python's ssl, the
frames framed by hand), reading its socket only between batches, each frame with the newest lease
it has seen. Counts every ack up to the receiver's close frame.

    burst_phone.py LINK [FRAMES [BATCH]]     exit 0 when exactly 255 acks, seq 0 onwards, then 1008
"""
import base64, hashlib, json, os, select, socket, ssl, struct, sys, time

PHONE = "0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c"
NEUTRAL = {"buttons": 0, "lx": 0, "ly": 0, "rx": 0, "ry": 0, "lt": 0, "rt": 0}


def invitation(link):
    data = link.split("data=", 1)[1]
    payload = json.loads(base64.urlsafe_b64decode(data + "=" * (-len(data) % 4)))
    host, port = payload["url"][len("wss://"):].split("/", 1)[0].rsplit(":", 1)
    return host, int(port), payload["pin"], payload["token"]


class Phone:
    def __init__(self, host, port, pin):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE  # trust comes from the pin, checked below
        raw = socket.create_connection((host, port), timeout=5)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.tls = context.wrap_socket(raw)
        if hashlib.sha256(self.tls.getpeercert(True)).hexdigest() != pin:
            sys.exit("burst: the certificate does not match the pin")
        key = base64.b64encode(os.urandom(16)).decode()
        self.tls.sendall((f"GET /controller HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                          f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.tls.recv(4096)
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            sys.exit("burst: no WebSocket: " + head.decode(errors="replace"))
        self.lease, self.acks, self.close_code = None, [], None

    def send(self, message):
        data = json.dumps(message, separators=(",", ":")).encode()
        mask = os.urandom(4)
        length = bytes([0x80 | len(data)]) if len(data) < 126 else bytes([0x80 | 126]) + struct.pack(">H", len(data))
        self.tls.sendall(bytes([0x81]) + length + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def take_frames(self):
        while len(self.buffer) >= 2:
            opcode, size, at = self.buffer[0] & 15, self.buffer[1] & 127, 2
            if size == 126:
                if len(self.buffer) < 4:
                    return
                size, at = struct.unpack(">H", self.buffer[2:4])[0], 4
            if len(self.buffer) < at + size:
                return
            payload, self.buffer = self.buffer[at:at + size], self.buffer[at + size:]
            if opcode == 8:
                self.close_code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
            elif opcode == 1:
                message = json.loads(payload)
                self.lease = message.get("lease", self.lease)
                if message["type"] == "ack":
                    self.acks.append(message["seq"])

    def read(self, wait=0.0):
        """Reads what has arrived (waiting up to `wait` for the first bytes); False once the stream ended."""
        while True:
            if not self.tls.pending() and not select.select([self.tls], [], [], wait)[0]:
                return True
            try:
                chunk = self.tls.recv(65536)
            except (ConnectionError, ssl.SSLError):
                return False
            if not chunk:
                return False
            self.buffer += chunk
            self.take_frames()
            wait = 0


def main():
    host, port, pin, token = invitation(sys.argv[1])
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    batch = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    phone = Phone(host, port, pin)
    phone.send({"type": "hello", "v": 3, "phoneId": PHONE, "token": token})
    deadline = time.time() + 5
    while phone.lease is None and time.time() < deadline:
        phone.read(0.2)
    sent = 0
    try:
        while sent < frames and phone.close_code is None:
            for _ in range(min(batch, frames - sent)):
                phone.send({"type": "input", "seq": sent, "revision": 0, "lease": phone.lease, "state": NEUTRAL})
                sent += 1
            if not phone.read():
                break
    except (ConnectionError, ssl.SSLError):
        pass
    deadline = time.time() + 3
    while phone.close_code is None and time.time() < deadline and phone.read(0.2):
        pass
    contiguous = phone.acks == list(range(len(phone.acks)))
    print(f"burst: {sent} of {frames} frames sent, {batch} between reads; {len(phone.acks)} acks, "
          f"{'contiguous' if contiguous else 'NOT contiguous'} from seq 0; close code {phone.close_code}")
    # One lease per ack, plus the one of ready: the 257th lease ends the connection.
    sys.exit(0 if len(phone.acks) == 255 and contiguous and phone.close_code == 1008 else 1)


if __name__ == "__main__":
    main()
