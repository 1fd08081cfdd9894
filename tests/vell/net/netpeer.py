"""One process of a three-process cluster on 127.0.0.1 (proxy, server or client), driven by
test_vellnet_processes: it prints its progress as JSON lines and waits for a line on stdin
before it ends. Every wait is bounded."""
import json
import sys
import time

import tio
import vell
import vell.net as net
import vell_testfixtures as fx

NODE, CLIENT = 1, 2
WAIT = 5.0


def say(**fields):
    print(json.dumps(fields), flush=True)


def receive_key(d, name):
    """The next packet the layer left to the host under this key: (header fields, payload)."""
    key = fx.NetKeyFromName(name)
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        packet = tio.Receive(d, max(0.0, deadline - time.monotonic()))
        if packet is None:
            break
        fields = fx.NetReadHeader(packet[0])
        if fields and fields[3] == key:
            return fields, packet[1].decode()
    raise TimeoutError(name)


def proxy():
    net.SetMode("proxy")
    net.SetMyNodeID(1)
    listener, port = tio.Listen()
    say(port=port)
    server = tio.Accept(listener, WAIT)
    net.EnumerateTransport(server, 1, "tcp:packet:machoNet", 0, 0, 2)
    for transport, client in ((2, 500), (3, 501)):
        d = tio.Accept(listener, WAIT)
        net.EnumerateTransport(d, transport, "tcp:packet:client", 0, client, 0)
        net.AddClient(client, transport)
    tio.CloseListener(listener)
    say(ready=True)


def server(port):
    net.SetMode("server")
    net.SetMyNodeID(2)
    d = tio.Connect("127.0.0.1", port, WAIT)
    net.EnumerateTransport(d, 1, "tcp:packet:proxy", 0, 0, 1)
    net.AddClient(500, 1)
    net.AddClient(501, 1)
    say(connected=True)
    fields, payload = receive_key(d, "Test::ping")
    net.SendVellNetPacket((payload + "-back").encode(), CLIENT, fields[0], "Test::pong", 1)
    net.SendVellNetPacket(b"to both", CLIENT, 0, "Test::multi", 1, (500, 501))
    net.AddSendEvent([500], "OnHello", ("hi", 1, [2.5, None]))
    net.TransmitBatch()
    say(source=fields[0], sent=True)


def client(port):
    net.SetMode("client")
    d1 = tio.Connect("127.0.0.1", port, WAIT)
    d2 = tio.Connect("127.0.0.1", port, WAIT)
    net.EnumerateTransport(d1, 1, "tcp:packet:proxy", 0, 0, 1)
    net.EnumerateTransport(d2, 2, "tcp:packet:proxy", 0, 0, 0)
    net.AddProxyNode(1, 1)
    events = []
    vell.pyos.scatterEvent = lambda name, args: events.append([name, list(args)])
    # The proxy routes a client's frames only once it has announced the client's transport:
    # the test says when it has.
    say(connected=True)
    sys.stdin.readline()
    net.SendVellNetPacket(b"hello", NODE, 2, "Test::ping", 0)
    _, pong = receive_key(d1, "Test::pong")
    multi = [receive_key(d, "Test::multi")[1] for d in (d1, d2)]
    deadline = time.monotonic() + WAIT
    while not events and time.monotonic() < deadline:
        time.sleep(0.01)  # pending calls run between bytecodes
    say(pong=pong, multi=multi, events=events, latency=net.GetLatencyToFirstHop())


if __name__ == "__main__":
    role = sys.argv[1]
    if role == "proxy":
        proxy()
    else:
        globals()[role](int(sys.argv[2]))
    sys.stdin.readline()
