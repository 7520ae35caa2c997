#!/usr/bin/env python3
"""The station run as a kiosk runs it, watched from outside.

    kiosk_run.py KADRUN DISPLAY STATION_DIR REFERENCE_PNG present|late

Runs KADRUN as the user nobody in the group dialout, with the units' umask
0027 and `fullscreen = on`, on a serial device that belongs to root:dialout
with mode 0660 (a pseudo-terminal stands in for the adapter).  With
`present` the device is there from the start; with `late` its path appears
only once the station shows its screen, as an adapter plugged in after the
PC came up.  Checks, from the X server's own picture of the screen, that the
whole screen shows REFERENCE_PNG at the largest whole-number scale that fits,
centred on black (while the device is missing, but for one line of text: the
station's notice that it waits); then sends one frame and checks the record
in the log and the log's mode (0640).  Prints what it saw; exit status 1 on
any fault.
"""
import grp
import os
import pty
import signal
import struct
import subprocess
import sys
import time
import zlib

FRAME = bytes([17, 1, 2])  # staff 17, bay R&D, status 2
PATIENCE = 60  # seconds: a loaded machine can be slow, each wait ends once done


def read_png(path):
    """Width, height and rows of (r, g, b) of an 8-bit RGB PNG."""
    data = open(path, "rb").read()
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour == 2 and interlace == 0, "an 8-bit RGB PNG"
    raw, stride, rows, previous = zlib.decompress(idat), width * 3, [], bytearray(width * 3)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 3] if i >= 3 else 0
            up, up_left = previous[i], previous[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else up_left)) & 255
        rows.append([tuple(line[x * 3:x * 3 + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def screen(display):
    """Width, height and a pixel function of the whole screen (xwd -root)."""
    dump = subprocess.run(["xwd", "-root", "-silent", "-display", display], capture_output=True, check=True).stdout
    fields = struct.unpack(">25I", dump[:100])
    header_size, _, _, _, width, height, _, byte_order = fields[:8]
    bits_per_pixel, bytes_per_line = fields[11], fields[12]
    masks, colours = fields[14:17], fields[19]
    assert bits_per_pixel == 32, "a 24-bit screen"
    image = dump[header_size + 12 * colours:]
    order = "<" if byte_order == 0 else ">"

    def channel(value, mask):
        shift = (mask & -mask).bit_length() - 1
        return (value & mask) >> shift

    def at(x, y):
        (value,) = struct.unpack_from(order + "I", image, y * bytes_per_line + x * 4)
        return tuple(channel(value, mask) for mask in masks)

    return width, height, at


def differences(display, reference):
    """How the screen differs from the reference shown full screen: a fault
    outside the frame (or None), and the frame's rows that differ."""
    width, height, at = screen(display)
    ref_width, ref_height, rows = reference
    scale = min(width // ref_width, height // ref_height)
    left, top = (width - ref_width * scale) // 2, (height - ref_height * scale) // 2
    for y in range(0, height, 4):
        for x in range(0, width, 4):
            inside = left <= x < left + ref_width * scale and top <= y < top + ref_height * scale
            if not inside and at(x, y) != (0, 0, 0):
                return f"pixel {x},{y} off the frame is {at(x, y)}, not black (scale {scale}, frame at {left},{top})", set()
    rows_differing = set()
    for y in range(ref_height):  # every row (a line of text is 8 rows high), every second column
        for x in range(0, ref_width, 2):
            if at(left + x * scale, top + y * scale) != rows[y][x]:
                rows_differing.add(y)
                break
    return None, rows_differing


def shows(display, reference):
    """None when the screen shows the reference as a full-screen kiosk; else what differs."""
    border, rows = differences(display, reference)
    return border or (f"rows {min(rows)} to {max(rows)} of the frame differ" if rows else None)


def shows_one_notice(display, reference):
    """None when the screen is the reference but for one line of text (a notice); else what differs."""
    border, rows = differences(display, reference)
    if border:
        return border
    if not rows:
        return "no notice"
    if max(rows) - min(rows) >= 12 or len(rows) != max(rows) - min(rows) + 1:
        return f"rows {sorted(rows)} of the frame differ, more than one line of text"
    return None


def wait_for(what, seconds=PATIENCE):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if what():
            return True
        time.sleep(0.2)
    return False


def main():
    kadrun, display, directory, reference_png, device_mode = sys.argv[1:6]
    reference = read_png(reference_png)
    unit, device = pty.openpty()
    device_path = os.ttyname(device)
    os.chown(device_path, 0, grp.getgrnam("dialout").gr_gid)
    os.chmod(device_path, 0o660)
    # The path the settings name: the device itself, or a name that comes
    # to point at it later, as /dev/serial/by-id/ names do.
    serial = device_path if device_mode == "present" else os.path.join(os.path.dirname(directory), "ttyKIOSK")
    with open(os.path.join(directory, "kadrun.conf"), "w") as settings:
        settings.write(f"fullscreen = on\nserial = {serial}\n")
    os.chmod(os.path.join(directory, "kadrun.conf"), 0o644)

    station = subprocess.Popen(
        ["setpriv", "--reuid=nobody", "--regid=nogroup", "--groups=dialout", "--reset-env",
         "env", f"DISPLAY={display}", "SDL_AUDIODRIVER=dummy", kadrun, "--dir", directory],
        stderr=subprocess.PIPE, text=True, preexec_fn=lambda: os.umask(0o027))
    fault, difference = None, "never looked"

    def drawn():  # with the device missing, the screen says that the station waits for it
        nonlocal difference
        difference = (shows if device_mode == "present" else shows_one_notice)(display, reference)
        return difference is None or station.poll() is not None

    def holds_device():  # setpriv and env exec, so the station keeps their pid
        try:
            return any(os.path.realpath(f"/proc/{station.pid}/fd/{fd}") == device_path
                       for fd in os.listdir(f"/proc/{station.pid}/fd"))
        except OSError:
            return False

    log = os.path.join(directory, "CLERK")
    if not wait_for(drawn):
        fault = f"the screen is not the station's at full screen: {difference}"
    elif station.poll() is not None:
        fault = f"the station ended with status {station.returncode} before it showed its screen"
    else:
        if device_mode == "late":
            if holds_device():
                fault = "the station holds a device that is not there yet"
            os.symlink(device_path, serial)
        if not fault and not wait_for(lambda: holds_device() or station.poll() is not None):
            fault = f"the station did not open {serial}"
        if not fault and not wait_for(lambda: shows(display, reference) is None or station.poll() is not None):
            fault = f"the screen is not the main screen once the line is open: {shows(display, reference)}"
        if not fault and station.poll() is None:
            os.write(unit, FRAME)
            if not wait_for(lambda: os.path.exists(log) and os.path.getsize(log) > 0 or station.poll() is not None):
                fault = "no record in the log"
    ended_by_itself = station.poll()
    if ended_by_itself is None:
        station.send_signal(signal.SIGTERM)
    try:
        _, errors = station.communicate(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        station.kill()
        _, errors = station.communicate()
        fault = fault or "SIGTERM did not end the station"
    if ended_by_itself is not None:
        fault = fault or f"the station ended by itself with status {ended_by_itself}"
    if not fault:
        record, mode = open(log, "rb").read(), os.stat(log).st_mode & 0o777
        if not record.startswith(b"17 CLERK R&D 2 ") or mode != 0o640:
            fault = f"log {record!r}, mode {oct(mode)}"
    if fault:
        print(f"kiosk run ({device_mode} device): {fault}; the station said: {errors.strip()}")
        return 1
    width, height, _ = screen(display)
    waited = "showed that it waits for the device, " if device_mode == "late" else ""
    print(f"kiosk run ({device_mode} device): nobody's station filled the {width}x{height} screen with the main "
          f"screen, {waited}opened {serial}, took a frame: {record.decode().strip()!r}, log mode {oct(mode)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
