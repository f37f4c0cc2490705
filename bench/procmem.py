"""Memory of the running process, as the kernel reports it."""
import ctypes


def status_bytes(field="VmRSS"):
    """A field of /proc/self/status in bytes: VmRSS the resident set, RssAnon its private part
    (without mapped file pages), VmHWM the resident set's peak so far."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def trim_heap():
    """Returns freed heap pages to the system, so growth is not hidden by memory freed earlier."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass
