"""TCP statistics of the process's own connections (127.0.0.1 only) and the network adapters,
against the sockets' own addresses, `ip -j` and sysfs."""

import ipaddress
import json
import socket
import subprocess
import sys

import pytest
import vell

W = vell.win32
TIMEOUT = 30

KEYS = {
    "connData": ["DataBytesOut", "DataSegsOut", "DataBytesIn", "DataSegsIn", "SegsOut", "SegsIn",
                 "SoftErrors", "SoftErrorReason", "SndUna", "SndNxt", "SndMax", "ThruBytesAcked",
                 "RcvNxt", "ThruBytesReceived"],
    "congData": ["SndLimTransRwin", "SndLimTimeRwin", "SndLimBytesRwin", "SndLimTransCwnd",
                 "SndLimTimeCwnd", "SndLimBytesCwnd", "SndLimTransSnd", "SndLimTimeSnd",
                 "SndLimBytesSnd", "SlowStart", "CongAvoid", "OtherReductions", "CurCwnd",
                 "MaxSsCwnd", "MaxCaCwnd", "CurSsthresh", "MaxSsthresh", "MinSsthresh"],
    "pathData": ["FastRetran", "Timeouts", "SubsequentTimeouts", "CurTimeoutCount",
                 "AbruptTimeouts", "PktsRetrans", "BytesRetrans", "DupAcksIn", "SacksRcvd",
                 "SackBlocksRcvd", "CongSignals", "PreCongSumCwnd", "PreCongSumRtt",
                 "PostCongSumRtt", "PostCongCountRtt", "EcnSignals", "EceRcvd", "SendStall",
                 "QuenchRcvd", "RetranThresh", "SndDupAckEpisodes", "SumBytesReordered",
                 "NonRecovDa", "NonRecovDaEpisodes", "AckAfterFr", "DsackDups", "SampleRtt",
                 "SmoothedRtt", "RttVar", "MaxRtt", "MinRtt", "SumRtt", "CountRtt", "CurRto",
                 "MaxRto", "MinRto", "CurMss", "MaxMss", "MinMss", "SpuriousRtoDetections"],
    "recData": ["CurRwinSent", "MaxRwinSent", "MinRwinSent", "LimRwin", "DupAckEpisodes",
                "DupAcksOut", "CeRcvd", "EcnSent", "EcnNoncesRcvd", "CurReasmQueue",
                "MaxReasmQueue", "CurAppRQueue", "MaxAppRQueue", "WinScaleSent"],
    "bwidthData": ["OutboundBandwidth", "InboundBandwidth", "OutboundInstability",
                   "InboundInstability", "OutboundBandwidthPeaked", "InboundBandwidthPeaked"],
}
ADDRESS_KEYS = {"localAddr", "remoteAddr", "localPort", "remotePort"}


def connection_pair(listener):
    client = socket.create_connection(listener.getsockname(), timeout=TIMEOUT)
    server, _ = listener.accept()
    server.settimeout(TIMEOUT)
    return client, server


@pytest.fixture
def connections():
    """Two loopback connections (four sockets of ours), the listener, and a client's sends."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    listener.settimeout(TIMEOUT)
    sockets = [s for _ in range(2) for s in connection_pair(listener)]
    sent = 100_000
    sockets[0].sendall(b"x" * sent)
    got = 0
    while got < sent:
        got += len(sockets[1].recv(65536))
    yield sockets, sent
    W.ToggleTcpEStats(0)
    for s in sockets + [listener]:
        s.close()


def ends(s):
    (local, lport), (remote, rport) = s.getsockname(), s.getpeername()
    return {"localAddr": local, "localPort": lport, "remoteAddr": remote, "remotePort": rport}


def by_ends(rows):
    return {(r["localPort"], r["remotePort"]): r for r in rows}


def test_own_connections_show_with_their_addresses_and_no_statistics_before_the_toggle(connections):
    sockets, _ = connections
    rows = W.GetProcessTcpEStats()
    assert sorted(map(sorted, (r.items() for r in rows))) == sorted(
        map(sorted, (ends(s).items() for s in sockets)))
    assert all(set(r) == ADDRESS_KEYS for r in rows)


def test_after_the_toggle_every_statistics_key_is_present(connections):
    sockets, sent = connections
    assert W.ToggleTcpEStats(1) is None
    rows = by_ends(W.GetProcessTcpEStats())
    assert len(rows) == 4
    for row in rows.values():
        assert set(row) == ADDRESS_KEYS | set(KEYS)
        for kind, keys in KEYS.items():
            assert list(row[kind]) == keys
            assert all(isinstance(v, int) and v >= 0 for v in row[kind].values())
    sender = rows[(sockets[0].getsockname()[1], sockets[0].getpeername()[1])]
    receiver = rows[(sockets[1].getsockname()[1], sockets[1].getpeername()[1])]
    assert sender["connData"]["DataBytesOut"] >= sent
    assert receiver["connData"]["DataBytesIn"] >= sent
    assert sender["pathData"]["CurMss"] > 0
    W.ToggleTcpEStats(0)
    assert all(set(r) == ADDRESS_KEYS for r in W.GetProcessTcpEStats())


def test_connections_of_other_processes_never_appear(connections):
    other = subprocess.Popen([sys.executable, "-c", (
        "import socket,sys\n"
        "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen()\n"
        "c=socket.create_connection(l.getsockname()); a,_=l.accept()\n"
        "print(c.getsockname()[1], a.getsockname()[1], flush=True); sys.stdin.read()\n")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        foreign = {int(p) for p in other.stdout.readline().split()}
        W.ToggleTcpEStats(1)
        rows = W.GetProcessTcpEStats()
        assert len(rows) == 4
        assert not foreign & {r["localPort"] for r in rows}
    finally:
        other.stdin.close()
        other.wait(timeout=TIMEOUT)


def test_without_connections_the_answers_are_none_and_an_empty_list():
    result = subprocess.run([sys.executable, "-c", (
        "import vell\n"
        "print(vell.win32.ToggleTcpEStats(1), vell.win32.GetProcessTcpEStats())\n")],
        capture_output=True, text=True, timeout=TIMEOUT)
    assert result.stdout.split() == ["None", "[]"], result.stderr


def ip_json(*args):
    return json.loads(subprocess.run(["ip", "-j", *args], capture_output=True, text=True,
                                     check=True, timeout=TIMEOUT).stdout)


def test_adapters_match_ip_and_sysfs():
    interfaces = [i for i in ip_json("addr") if i.get("link_type") != "loopback"]
    if not interfaces:
        with pytest.raises(OSError) as caught:
            W.GetAdaptersInfo()
        assert caught.value.winerror == 232
        return
    gateways = {}
    for route in ip_json("-4", "route"):
        if "gateway" in route:
            gateways.setdefault(route["dev"], []).append(route["gateway"])
    adapters = {a["AdapterName"]: a for a in W.GetAdaptersInfo()}
    assert set(adapters) == {i["ifname"] for i in interfaces}
    for i in interfaces:
        a = adapters[i["ifname"]]
        assert a["Index"] == i["ifindex"]
        assert a["Address"] == bytes.fromhex(i["address"].replace(":", ""))
        with open("/sys/class/net/%s/type" % i["ifname"]) as f:
            assert a["Type"] == (6 if int(f.read()) == 1 else 1)
        v4 = [(x["local"], str(ipaddress.ip_network("0.0.0.0/%d" % x["prefixlen"]).netmask))
              for x in i["addr_info"] if x["family"] == "inet"] or [("0.0.0.0", "0.0.0.0")]
        assert [(e["IpAddress"], e["IpMask"]) for e in a["IpAddressList"]] == v4
        assert [e["IpAddress"] for e in a["GatewayList"]] == gateways.get(i["ifname"], ["0.0.0.0"])
        assert (a["DhcpEnabled"], a["DhcpServer"], a["HaveWins"], a["LeaseObtained"]) == (
            False, [], False, 0)
