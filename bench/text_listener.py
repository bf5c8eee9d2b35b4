#!/usr/bin/python3
"""A screen-reader-like client that listens for text changes on the AT-SPI bus.

Registers for object:text-changed (inserts and deletes, from every application),
as Orca does to follow an edit, and counts the events it receives without
asking the application anything more. Prints "ready" once registered; answers
each line "count" on standard input with the number of events so far; ends at
the end of its input. Run by bench_polling inside the D-Bus session whose
accessibility bus the program uses.
"""
import sys

import pyatspi
from gi.repository import GLib

received = 0


def on_text_changed(_event):
    global received
    received += 1


def on_input(source, _condition):
    line = source.readline()
    if not line:
        pyatspi.Registry.stop()
        return False
    if line.strip() == "count":
        print(received, flush=True)
    return True


pyatspi.Registry.registerEventListener(on_text_changed, "object:text-changed")
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
print("ready", flush=True)
pyatspi.Registry.start()
