"""Error codes and texts, the exception classes, and close() while a connect is blocked."""

import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velmor

HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "include", "VelmorMdApi",
                      "velmor_md_errors.h")


def test_every_code_of_the_header_is_a_constant_with_a_text():
    with open(HEADER) as f:
        codes = dict(re.findall(r"^\s*VELMOR_MD_(\w+)\s*=\s*(-?\d+)", f.read(), re.M))
    assert len(codes) >= 8
    texts = set()
    for name, value in codes.items():
        assert getattr(velmor, name) == int(value), name
        text = velmor.error_text(int(value))
        assert text and text != "unknown error code", name
        texts.add(text)
    assert len(texts) == len(codes)  # one distinct text per code
    assert velmor.error_text(12345) == "unknown error code"


def test_exception_classes():
    for cls in (velmor.ConnectError, velmor.LoginRefused, velmor.SubscriptionRefused,
                velmor.Timeout):
        assert issubclass(cls, velmor.Error)
    assert issubclass(velmor.ConnectTimeout, velmor.ConnectError)
    assert issubclass(velmor.ConnectTimeout, velmor.Timeout)
    assert velmor.Timeout is not TimeoutError
    e = velmor.LoginRefused(-21, "no")
    assert (e.code, e.text, e.error_id, e.message, e.args) == (-21, "no", -21, "no", (-21, "no"))


@pytest.fixture
def mute_front():
    """A loopback port that accepts connections and never says a word."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    yield "tcp://127.0.0.1:%d" % s.getsockname()[1]
    s.close()


def test_close_returns_at_once_after_a_connect_timed_out(mute_front):
    api = velmor.MdApi()
    start = time.monotonic()
    with pytest.raises(velmor.ConnectTimeout) as e:
        api.connect(mute_front, timeout=0.5)
    assert e.value.code == velmor.ERR_CONNECT_FAILED
    assert time.monotonic() - start < 5
    start = time.monotonic()
    api.close()  # the library is still connecting: its own timeout is far longer
    assert time.monotonic() - start < 2
    assert api.closed
    with pytest.raises(velmor.Error):
        api.login("1001", "123456")


def test_close_from_another_thread_ends_a_blocked_connect(mute_front):
    api = velmor.MdApi()
    raised = []
    entered = threading.Event()

    def connect():
        entered.set()
        try:
            api.connect(mute_front, timeout=60)
        except velmor.Error as exc:
            raised.append(exc)

    t = threading.Thread(target=connect)
    t.start()
    entered.wait()
    start = time.monotonic()
    api.close()
    t.join(10)
    assert not t.is_alive() and time.monotonic() - start < 5
    # Whether close() came before or during the connect, the connect reports an error.
    assert len(raised) == 1 and not isinstance(raised[0], velmor.Timeout)


def test_ctrl_c_ends_a_blocked_connect_and_the_process_exits(mute_front):
    # The interpreter also exits at once while the library is still connecting.
    script = textwrap.dedent("""
        import sys, velmor
        api = velmor.MdApi()
        try:
            print("connecting", flush=True)
            api.connect(%r, timeout=60)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        api.close()
    """) % mute_front
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=os.environ)
    try:
        assert proc.stdout.readline() == "connecting\n"
        start = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert out == "interrupted\n"
    assert time.monotonic() - start < 10
