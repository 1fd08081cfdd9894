"""vell.net from scripts. The routing mode is set once a process, so each case runs in a fresh
interpreter; the transport runs on 127.0.0.1 with bounded waits."""
import json
import re
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import json, tio, vell, vell.net as net, vell_testfixtures as fx
def out(**kw):
    print(json.dumps(kw))
"""


def run(code):
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("names,mode", [
    (["PROXY"], "proxy"),
    (["serverXYZ"], "server"),
    (["Client"], "client"),
    (["other", "client"], "client"),
    (["server", "client"], "server"),
    ([], "none"),
])
def test_setmode_matches_a_prefix_once(names, mode):
    result = run(f"""
        for name in {names!r}:
            assert net.SetMode(name) is None
        assert net.SetMode(12) is None if net.GetRoutingMode() != "none" else True
        out(mode=net.GetRoutingMode())
    """)
    assert result["mode"] == mode


def test_start_up_state_and_settings():
    result = run("""
        stats = net.GetStats()
        net.SetNewStringMaxLen(7)
        net.SetNewStringMaxLen()
        kept = net.GetNewStringMaxLen()
        net.SetBatchingEnabled(5)
        rows = net.DumpStringTable()
        errors = {}
        for name, call in [("xpending", lambda: net.SetWakeupMethod("xpending"))]:
            try:
                call()
            except RuntimeError as e:
                errors[name] = str(e)
        net.SetWakeupMethod("PENDING")
        pending = net.GetWakeupMethod()
        net.SetWakeupMethod("dynamicAndMore")
        out(stats=stats, kept=kept, batching=net.IsBatchingEnabled(), rows=len(rows),
            hits=sum(rows.values()), errors=errors, pending=pending,
            dynamic=net.GetWakeupMethod(), latency=net.GetLatencyToFirstHop())
    """)
    assert result["stats"] == dict.fromkeys(
        ["numberTotal", "bytes", "numberFellback", "bytesCompare", "stringHits",
         "stringMisses"], 0)
    assert result["kept"] == 7
    assert result["batching"] is True
    assert result["rows"] == 195 and result["hits"] == 0
    assert result["errors"] == {"xpending": "Unknown TesselIO wake-up method [xpending]"}
    assert (result["pending"], result["dynamic"]) == (2, 1)
    assert result["latency"] is None


def test_argument_rules_of_the_functions():
    result = run("""
        no_args = ["IsBatchingEnabled", "GetLatencyToFirstHop", "GetRoutingMode",
                   "GetNewStringMaxLen", "DumpStringTable", "DumpNewStringTable",
                   "DumpTransportTable"]
        refused = []
        for name in no_args:
            try:
                getattr(net, name)(1)
            except TypeError:
                refused.append(name)
        ignored = [net.GetStats(1, 2) is not None, net.ClearProxyNodes(3) is None,
                   net.TransmitBatch("x") is None, net.GetWakeupMethod(9) in (1, 2),
                   net.InstallLoggingCallbacks(0) is None]
        out(refused=refused, ignored=ignored, count=len([n for n in dir(net) if n[0].isupper()]))
    """)
    assert len(result["refused"]) == 7
    assert all(result["ignored"])
    assert result["count"] == 32


def test_serializer_check_and_send_refusals():
    result = run("""
        class Unlisted: pass
        checks = [net.TestSerializer({1: 2.5, "a": (None, [True])}), net.TestSerializer(Unlisted())]
        errors = []
        for args in [(b"", 2, 5, "Test::x", 0), (b"p", 2, 0, "Test::x", 0, (5, -1))]:
            try:
                net.SendVellNetPacket(*args)
            except ValueError as e:
                errors.append(str(e))
        neither = net.SendVellNetPacket(b"p", 77, 5, "Test::x", 0)
        first = net.EnumerateTransport(10, 1, "tcp:packet:client", 0, 5, 0)
        second = net.EnumerateTransport(10, 2, "tcp:packet:client", 0, 6, 0)
        try:
            net.AddSendEvent([], "OnX", [1])
        except RuntimeError as e:
            errors.append(str(e))
        out(checks=checks, errors=errors, neither=neither, enumerated=[first, second],
            stats=net.GetStats()["bytes"])
    """)
    assert result["checks"] == [True, False]
    assert result["errors"][0] == "SendVellNetPacket payload must not be empty"
    assert "-1" in result["errors"][1]
    assert result["errors"][2] == "AddSendEvent third argument must be a tuple"
    assert result["neither"] is None
    assert result["enumerated"] == [True, False]
    assert result["stats"] == 0


def test_an_id_announced_again_on_another_descriptor_leaves_no_stale_record():
    # The old record of id 1 kept its client and a sequence past the renumbered table: a list
    # send grouped by it wrote past its groups.
    result = run("""
        net.SetMode("server")
        for descriptor, transport in ((100, 1), (101, 2), (102, 3)):
            net.EnumerateTransport(descriptor, transport, "a%d" % transport, 0, 0, 0)
        net.AddClient(500, 1)
        net.AddClient(501, 2)
        again = net.EnumerateTransport(103, 1, "a2", 0, 0, 0)
        net.PurgeTransport(3)
        net.SendVellNetPacket(b"xyz", 2, 0, "Test::multi", 0, (500, 501))
        out(again=again)
    """)
    assert result["again"] is True


def test_a_proxy_hands_no_client_frame_up_with_the_sender_the_client_wrote():
    result = run("""
        net.SetMode("proxy")
        net.SetMyNodeID(1)
        listener, port = tio.Listen()
        far = tio.Connect("127.0.0.1", port, 5.0)
        near = tio.Accept(listener, 5.0)
        tio.CloseListener(listener)
        net.EnumerateTransport(near, 2, "tcp:packet:client", 0, 500, 0)
        net.AddClient(500, 2)
        # Addressed to the proxy itself under a key no callback takes, from a forged sender.
        forged = fx.NetPackHeader(999, 1, 1, fx.NetKeyFromName("Test::unclaimed"), 0, 0, False, 0)
        tio.Send(far, forged, b"forged")
        tio.Send(far, b"", b"marker")  # no header of the layer's: the host's own
        packets = []
        while not packets or packets[-1][1] != b"marker":
            packet = tio.Receive(near, 5.0)
            assert packet is not None
            packets.append(packet)
        out(sources=[fx.NetReadHeader(h)[0] for h, _ in packets[:-1]])
    """)
    assert all(source == 500 for source in result["sources"]), result


def test_pointers_in_the_layers_texts_print_as_16_upper_case_hex_digits():
    result = run("""
        import time
        net.SetMode("server")
        fx.ClearLogLines()
        net.AddSendEvent([], "OnHello", (1,))  # to all clients, of which there are none
        net.TransmitBatch()
        deadline = time.monotonic() + 5.0
        lines = []
        while not lines and time.monotonic() < deadline:
            lines = [line for line in fx.LogLines() if "bad input len" in line]
            time.sleep(0.01)
        out(lines=lines)
    """)
    assert len(result["lines"]) == 1
    assert re.search(r"SendPacketToAllClients \[[0-9A-F]{16}\]\[0\]$", result["lines"][0])


def test_batched_events_go_to_all_clients_or_the_ones_named():
    result = run("""
        net.SetMode("server")
        listener, port = tio.Listen()
        far = tio.Connect("127.0.0.1", port, 5.0)
        near = tio.Accept(listener, 5.0)
        net.EnumerateTransport(near, 1, "tcp:packet:proxy", 0, 0, 1)
        net.AddClient(500, 1)
        net.AddClient(501, 1)
        batch = fx.NetKeyFromName("VellNet::BatchPacket")
        seen = []
        for clients in ([], 501, [500, 501]):
            net.AddSendEvent(clients, "OnHello", (1, "x"))
            net.TransmitBatch()
            while True:
                packet = tio.Receive(far, 5.0)
                assert packet is not None
                fields = fx.NetReadHeader(packet[0])
                if fields[3] == batch:
                    seen.append([fields[2], fields[4]])
                    break
        out(seen=seen, bytes=net.GetStats()["bytes"])
    """)
    # All clients and a list: one multicast packet with two fork targets; one client: direct.
    assert result["seen"] == [[0, 2], [501, 0], [0, 2]]
    assert result["bytes"] > 0


def test_a_batch_leaves_within_the_wait_period_without_transmit_batch():
    result = run("""
        net.SetMode("server")
        listener, port = tio.Listen()
        far = tio.Connect("127.0.0.1", port, 5.0)
        near = tio.Accept(listener, 5.0)
        net.EnumerateTransport(near, 1, "tcp:packet:proxy", 0, 0, 1)
        net.AddClient(500, 1)
        batch = fx.NetKeyFromName("VellNet::BatchPacket")
        net.AddSendEvent(500, "OnHello", (1, "x"))
        arrived = False
        for _ in range(10):  # the wait period is 500 ms; a bounded look far past it
            packet = tio.Receive(far, 1.0)
            if packet is not None and fx.NetReadHeader(packet[0])[3] == batch:
                arrived = True
                break
        out(arrived=arrived)
    """)
    assert result["arrived"]
