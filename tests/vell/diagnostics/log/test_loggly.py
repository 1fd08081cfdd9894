"""The hosted-log forwarder against an HTTP receiver on 127.0.0.1 that refuses the first post
with 503: the body's fields, escapes, structured texts, retries and the module functions."""

import http.server
import json
import threading
import time

import pytest
import vell

BODIES = []
ANSWERS = [503]  # then 200 for every post; 4xx cases append to it


class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        BODIES.append((self.headers["Content-Type"], body))
        self.send_response(ANSWERS.pop(0) if ANSWERS else 200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def receiver():
    server = http.server.HTTPServer(("127.0.0.1", 0), Receiver)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    # The send thread keeps its first URL for the process: one receiver for the whole file.
    vell.EnableLogglyLogging(0, "http://127.0.0.1:%d/inputs/key" % server.server_port, "s1")
    yield server
    vell.DisableLogglyLogging()
    server.shutdown()
    server.server_close()


def posted(count, timeout=10):
    deadline = time.monotonic() + timeout
    while len(BODIES) < count and time.monotonic() < deadline:
        time.sleep(0.02)
    assert len(BODIES) >= count, "not posted"
    return [json.loads(body) for _, body in BODIES[:count]]


@pytest.fixture(autouse=True)
def fresh():
    BODIES.clear()
    yield


def test_a_refused_post_comes_again(receiver):
    ANSWERS[:] = [503]
    channel = vell.LogChannel("mod", "chan")
    channel.Log('he said "hi"\nbye\x01', 4)
    first, second = posted(2)
    assert first == second
    assert BODIES[0][0] == "application/json"
    assert list(first) == ["timestamp", "sessionid", "type", "module", "channel", "message"]
    assert (first["sessionid"], first["type"], first["module"], first["channel"]) == (
        "s1", "error", "mod", "chan")
    assert first["message"] == 'he said "hi"\nbye\x01'
    raw = BODIES[0][1].decode()
    assert '"message": "he said \\"hi\\"\\nbye\\u0001"}' in raw
    assert raw.startswith('{"timestamp": "[') and first["timestamp"].endswith("Z]")


STRUCTURED = [
    ('!! stats {"fps": 60,\n "name": "a\nb"}', "stats", {"fps": 60, "name": "a\nb"}),
    ("!!   spaced{\"x\": 1}", "spaced", {"x": 1}),
    ("!! " + "k" * 40 + " {\"y\": 2}", "k" * 31, {"y": 2}),
]


@pytest.mark.parametrize("text, key, value", STRUCTURED)
def test_structured_texts(receiver, text, key, value):
    vell.LogChannel("mod", "chan").Log(text, 32)
    (body,) = posted(1)
    assert body[key] == value and body["type"] == "notice"


@pytest.mark.parametrize("text", ["!! no object here", "!! big {\"v\": \"" + "z" * 70000 + "\"}"])
def test_structured_texts_that_cannot_go_whole_are_plain(receiver, text):
    vell.LogChannel("mod", "chan").Log(text, 1)
    (body,) = posted(1)
    assert text.startswith(body["message"]) and len(BODIES[0][1]) < 65536


def test_a_long_plain_text_is_cut(receiver):
    vell.LogChannel("mod", "chan").Log("q" * 70000, 1)
    (body,) = posted(1)
    assert len(body["message"]) == 63996  # the opening quote and the text reach 63,997


def test_a_second_enable_changes_only_the_session(receiver):
    vell.EnableLogglyLogging(3, "http://127.0.0.1:1/elsewhere", "s2")
    try:
        vell.LogChannel("mod", "chan").Log("info still passes", 1)
        (body,) = posted(1)
        assert body["sessionid"] == "s2" and body["type"] == "info"
    finally:
        vell.EnableLogglyLogging(0, "unused", "s1")


def test_a_rejected_post_is_dropped(receiver):
    ANSWERS[:] = [400]
    channel = vell.LogChannel("mod", "chan")
    channel.Log("rejected", 1)
    channel.Log("accepted", 1)
    assert [b["message"] for b in posted(2)] == ["rejected", "accepted"]


def test_module_functions():
    with pytest.raises(TypeError, match=r"^Function expects 3 arguments\.$"):
        vell.EnableLogglyLogging(0, "u")
    with pytest.raises(TypeError, match=r"Function expects 3 arguments \(0 optional\)\."):
        vell.EnableLogglyLogging(0, "u", "s", 4)
    with pytest.raises(TypeError, match=r"Function expects 0 arguments \(0 optional\)\."):
        vell.DisableLogglyLogging(1)
    assert isinstance(vell.IsLogglyEnabled(), bool)
