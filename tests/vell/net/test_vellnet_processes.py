"""A proxy, a server and a client in three processes over the transport on 127.0.0.1: a round
trip through the proxy with the source filled in, a multicast split at the proxy, and a
batched event reaching the client's event dispatch. Every wait is bounded; the processes end
with the test."""
import json
import pathlib
import subprocess
import sys

PEER = pathlib.Path(__file__).with_name("netpeer.py")


def start(*args):
    return subprocess.Popen([sys.executable, str(PEER), *map(str, args)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)


def line(process):
    text = process.stdout.readline()
    assert text, "the peer ended early"
    return json.loads(text)


def test_three_processes_route_packets_and_batched_events():
    processes = []
    try:
        proxy = start("proxy")
        processes.append(proxy)
        port = line(proxy)["port"]
        server = start("server", port)
        processes.append(server)
        assert line(server) == {"connected": True}
        client = start("client", port)
        processes.append(client)
        assert line(client) == {"connected": True}
        assert line(proxy) == {"ready": True}
        client.stdin.write("go\n")
        client.stdin.flush()
        assert line(server) == {"source": 500, "sent": True}
        result = line(client)
        assert result["pong"] == "hello-back"
        assert result["multi"] == ["to both", "to both"]
        assert result["events"] == [["OnHello", ["hi", 1, [2.5, None]]]]
        assert isinstance(result["latency"], int)
    finally:
        for p in processes:
            try:
                p.communicate("stop\n", timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate()
