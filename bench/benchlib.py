# What bench/pyramid and bench/engines share: running a program timed, with
# its peak memory, and making the RGB images they time.

import ctypes
import os
import signal
import struct
import subprocess
import sys
import time

TILE = 1000  # side of the noise tile the inputs are made of

# The program being timed, so that an interrupted bench can end it before
# it removes the files that program writes.
_running = []

# What write_bytes writes, made once, outside any timing.
_NOISE = os.urandom(4 << 20)


def fail(message):
    print(os.path.basename(sys.argv[0]) + ": " + message, file=sys.stderr)
    sys.exit(1)


def note(message):
    print(message, file=sys.stderr, flush=True)


def run_quiet(argv):
    result = subprocess.run(argv, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        fail(" ".join(argv) + " failed:\n" + result.stdout)
    return result.stdout


def stop_on_signals():
    """SIGTERM and SIGHUP end the bench as Ctrl-C does, through the callers'
    clean-up."""
    def interrupt(signum, frame):
        raise KeyboardInterrupt
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupt)


def end_running():
    """Kills and reaps the program being timed, if any."""
    while _running:
        pid = _running.pop()
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass


def timed(argvs, out_path, err_path, env=None):
    """Runs each argv (argv[0] a path) to its end, one after the other, all
    inside one timing: wall seconds from the first spawn to the last reap,
    the first failing exit status (or 0), the highest peak RSS in KiB, and
    the time of day it started at."""
    if isinstance(argvs[0], str):
        argvs = [argvs]
    status, peak = 0, 0
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        started_at = time.time()
        start = time.monotonic()
        for argv in argvs:
            pid = os.posix_spawn(argv[0], argv,
                                 env if env is not None else os.environ,
                                 file_actions=[
                                     (os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                                     (os.POSIX_SPAWN_DUP2, err.fileno(), 2)])
            _running.append(pid)
            _, raw, usage = os.wait4(pid, 0)
            _running.remove(pid)
            peak = max(peak, usage.ru_maxrss)
            status = os.waitstatus_to_exitcode(raw)
            if status != 0:
                break
        wall = time.monotonic() - start
    return wall, status, peak, started_at


def tail(path, lines=15):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def make_image(folder, side, blur=None, name="image.tif"):
    """An uncompressed RGB TIFF in strips, side x side (a multiple of TILE),
    of a noise tile; blurred (sigma `blur`) it is smooth as photographs are,
    so that it compresses as they do (less blur, more detail)."""
    for band in "rgb":
        noise = os.path.join(folder, band + ".v")
        run_quiet(["vips", "gaussnoise", noise, str(TILE), str(TILE),
                   "--mean", "128", "--sigma", "50" if blur is None else "60"])
        if blur is not None:
            blurred = os.path.join(folder, band + "b.v")
            run_quiet(["vips", "gaussblur", noise, blurred, str(blur)])
            noise = blurred
        run_quiet(["vips", "cast", noise, os.path.join(folder, band + "8.v"),
                   "uchar"])
    joined = os.path.join(folder, "rgb.v")
    run_quiet(["vips", "bandjoin",
               " ".join(os.path.join(folder, b + "8.v") for b in "rgb"), joined])
    tile = os.path.join(folder, "tile.v")
    run_quiet(["vips", "copy", joined, tile, "--interpretation", "srgb"])
    image = os.path.join(folder, name)
    repeats = str(side // TILE)
    run_quiet(["vips", "replicate", tile,
               image + "[compression=none,tile=false]", repeats, repeats])
    for entry in os.listdir(folder):
        if entry.endswith(".v"):
            os.remove(os.path.join(folder, entry))
    return image


def write_bytes(path, count, durable):
    """Writes `count` bytes of noise to a new file at path in 4 MiB writes;
    durable, each write's writeback is started as it is made
    (sync_file_range) and the file is flushed (fsync) at the end: the
    fastest durable write of those bytes a program can make. Noise, because
    this machine's virtual disk writes zeros slower than data."""
    chunk = _NOISE
    libc = ctypes.CDLL(None, use_errno=True)
    libc.sync_file_range.argtypes = [ctypes.c_int, ctypes.c_longlong,
                                     ctypes.c_longlong, ctypes.c_uint]
    start_writeback = 2  # SYNC_FILE_RANGE_WRITE
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        done = 0
        while done < count:
            written = os.write(fd, chunk[:min(len(chunk), count - done)])
            if durable:
                libc.sync_file_range(fd, done, written, start_writeback)
            done += written
        if durable:
            os.fsync(fd)
    finally:
        os.close(fd)


def pages(path):
    """The directories in the chain of a TIFF or BigTIFF file (SubIFDs not
    counted), read from the file itself, so that no reader's codecs matter."""
    with open(path, "rb") as f:
        head = f.read(16)
        order = {b"II": "<", b"MM": ">"}.get(head[:2])
        if order is None:
            return 0
        big = struct.unpack(order + "H", head[2:4])[0] == 43
        count_size, entry_size, offset_form = (8, 20, "Q") if big else (2, 12, "I")
        offset = struct.unpack(order + offset_form,
                               head[8:16] if big else head[4:8])[0]
        directories = 0
        while offset and directories < 100000:
            f.seek(offset)
            count = struct.unpack(order + ("Q" if big else "H"),
                                  f.read(count_size))[0]
            f.seek(offset + count_size + count * entry_size)
            raw = f.read(8 if big else 4)
            if len(raw) < (8 if big else 4):
                break
            offset = struct.unpack(order + offset_form, raw)[0]
            directories += 1
        return directories


def check_queldor(status, out_path, err_path, what, last):
    """Fails unless queldor-batch exited 0 and printed `last` last."""
    with open(out_path, errors="replace") as f:
        lines = [l for l in f.read().splitlines() if l.strip()]
    if status != 0 or not lines or lines[-1] != last:
        fail(what + " failed (exit status " + str(status) + "):\n" +
             tail(err_path) + tail(out_path))


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def mib(kib):
    return kib / 1024.0
