"""For the tests that run ravlo-check on a pseudo-terminal, held by a FIFO:
a writer that never blocks for ever, and the reading of a terminal until
the processes on it end."""
import errno
import os
import threading
import time

DEADLINE = 20  # seconds any one run may take


def write_fifo_when_read(fifo, data, delay=0.0, before_writing=None):
    """Writes data into a FIFO once a reader has opened it, delay seconds
    later, giving up at the deadline instead of blocking for ever when no
    reader comes."""
    end = time.monotonic() + DEADLINE
    while True:
        try:
            writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:  # ENXIO: no reader yet
            if e.errno != errno.ENXIO or time.monotonic() > end:
                return
            time.sleep(0.01)
    os.set_blocking(writer, True)
    time.sleep(delay)
    if before_writing:
        before_writing()
    try:
        os.write(writer, data)
    except OSError:  # the reader stopped reading
        pass
    finally:
        os.close(writer)


def in_thread(function, *arguments, **keywords):
    thread = threading.Thread(target=function, args=arguments, kwargs=keywords, daemon=True)
    thread.start()
    return thread


def read_terminal(master):
    """All that reaches a pseudo-terminal's master until the terminal closes
    with the processes on it; closes the master."""
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal closes with the process
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    return seen
