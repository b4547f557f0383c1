#!/usr/bin/python3
"""A stand-in login manager on the bus named by DBUS_SYSTEM_BUS_ADDRESS: owns org.freedesktop.login1
and, for each line "true" or "false" on standard input, emits PrepareForSleep with that value from
/org/freedesktop/login1 (interface org.freedesktop.login1.Manager). Prints "ready" once it owns the
name and "sent" after each signal has left. Ends at the end of its input."""
import os
import sys

import dbus
import dbus.lowlevel

bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
if bus.request_name("org.freedesktop.login1", dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
    sys.exit("fake_login1: the name is taken")
print("ready", flush=True)
for line in sys.stdin:
    value = line.strip()
    if value not in ("true", "false"):
        continue
    signal = dbus.lowlevel.SignalMessage("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep")
    signal.append(value == "true", signature="b")
    bus.send_message(signal)
    bus.flush()
    print("sent", flush=True)
