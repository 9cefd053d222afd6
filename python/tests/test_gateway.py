"""velmor.decode and velmor.nats_quotes against velmor-gateway, a real nats-server and quote-front."""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

import velmor
from conftest import ACCOUNT, PASSWORD, STOCK_EXCHANGE, Front, assert_stream

GATEWAY = os.environ.get("VELMOR_GATEWAY")
NATS_SERVER = shutil.which("nats-server")
pytestmark = pytest.mark.skipif(
    not (GATEWAY and NATS_SERVER and hasattr(velmor, "nats_quotes")),
    reason="velmor-gateway, nats-server and velmor.nats_quotes need libnats-dev and nats-server")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_port(port, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            assert time.monotonic() < deadline, "nats-server did not listen"
            time.sleep(0.02)


@pytest.fixture
def nats():
    store = tempfile.mkdtemp(prefix="velmor_nats_")
    port = _free_port()
    # The server is not ours: no sanitizer runtime preloaded into it (the instrumented runs
    # preload one into the interpreter).
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    proc = subprocess.Popen([NATS_SERVER, "-js", "-a", "127.0.0.1", "-p", str(port), "-sd", store],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        _wait_port(port)
        yield "nats://127.0.0.1:%d" % port
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(store, ignore_errors=True)


def _gateway(front, url, *extra):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["VELMOR_GATEWAY_PASSWORD"] = PASSWORD
    return subprocess.Popen(
        [GATEWAY, "--front", front.url, "--account", ACCOUNT, "--nats", url,
         "--progress-interval", "60", *extra],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def _stop(gw):
    gw.send_signal(signal.SIGTERM)
    _, err = gw.communicate(timeout=30)
    assert gw.returncode == 0, err
    return err


def _take(url, subject, n, deliver="all"):
    """n quotes of the stream once the gateway has made it."""
    deadline = time.monotonic() + 20
    while True:
        try:
            it = velmor.nats_quotes(url, subject, deliver=deliver, timeout=10)
            break
        except velmor.Error:
            assert time.monotonic() < deadline, "the gateway's stream did not appear"
            time.sleep(0.05)
    with it:
        got = []
        for q in it:
            got.append(q)
            if len(got) == n:
                break
    assert len(got) == n, "only %d of %d quotes" % (len(got), n)
    return got


@pytest.mark.parametrize("fmt", ["binary", "json"])
def test_nats_quotes_are_the_quotes_the_front_sent(nats, fmt):
    # The gateway's stream of the SZ stocks carries what a direct subscription would deliver:
    # the snapshots, then the front's stream in order; decode gives the same Quote objects.
    front = Front()
    gw = _gateway(front, nats, "--stock-exchanges", "SZ", "--format", fmt)
    try:
        quotes = _take(nats, "velmor.md.stock.SZ.>", 200)
        assert_stream(quotes, STOCK_EXCHANGE.format("SZ"))
        # A late reader gets the last message of each of the 40 instruments first.
        last = _take(nats, "velmor.md.>", 40, deliver="last")
        assert len({q.instrument_id for q in last}) == 40
    finally:
        _stop(gw)
        front.stop()


def test_decode_refuses_what_is_not_a_payload():
    for payload in [b"", b"VQ", b"VQ\x02\x00" + bytes(40), b"VQ\x01\x07" + bytes(40),
                    b"{\"v\":1}", b"{\"v\":2,\"kind\":\"stock\"}", b"{\"v\":1,\"kind\":\"stock\","]:
        with pytest.raises(ValueError):
            velmor.decode(payload)


def test_decode_of_a_cut_payload_is_refused(nats):
    # Every prefix of a real payload is refused, never read past its end.
    front = Front()
    gw = _gateway(front, nats, "--stock-ids", "SZ000001")
    try:
        deadline = time.monotonic() + 20
        payload = None
        while payload is None:
            try:
                payload = _raw_payload(nats, "velmor.md.stock.SZ.000001")
            except RuntimeError:
                assert time.monotonic() < deadline
                time.sleep(0.05)
    finally:
        _stop(gw)
        front.stop()
    q = velmor.decode(payload)
    assert q.instrument_id == "SZ000001" and q.kind == "stock"
    assert velmor.decode(bytearray(payload)).to_dict() == q.to_dict()
    for n in range(len(payload)):
        with pytest.raises(ValueError):
            velmor.decode(payload[:n])


def _raw_payload(url, subject):
    """The last payload of subject, read over a bare NATS request to the JetStream API."""
    s = socket.create_connection(("127.0.0.1", int(url.rsplit(":", 1)[1])), timeout=5)
    f = s.makefile("rb")
    f.readline()  # INFO
    s.sendall(b'CONNECT {"verbose":false,"headers":true}\r\nSUB _r 1\r\n')
    req = json.dumps({"last_by_subj": subject}).encode()
    s.sendall(b"PUB $JS.API.STREAM.MSG.GET.VELMOR_MD _r %d\r\n%s\r\nPING\r\n" % (len(req), req))
    while True:
        line = f.readline()
        if line.startswith(b"PING"):
            s.sendall(b"PONG\r\n")
        elif line.startswith(b"MSG"):
            body = f.read(int(line.split()[-1]) + 2)[:-2]
            break
    s.close()
    answer = json.loads(body)
    if "message" not in answer:
        raise RuntimeError(answer)
    return base64.b64decode(answer["message"]["data"])
