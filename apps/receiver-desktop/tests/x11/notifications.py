#!/usr/bin/python3
"""A stand-in desktop notification server on the session bus: it only owns
org.freedesktop.Notifications, so that the receiver sends its notifications there (a dbus-monitor
beside it records the calls). Prints "ready" once it owns the name; ends at the end of its input."""
import sys

import dbus

bus = dbus.SessionBus()
if bus.request_name("org.freedesktop.Notifications", dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
    sys.exit("notifications: the name is taken")
print("ready", flush=True)
sys.stdin.read()
