"""The transport over real sockets on 127.0.0.1: packets both ways, order, the send limit, a
peer that never reads, partial writes, bad frames and peers that vanish. Every wait is
bounded."""
import socket
import struct
import threading
import time

import pytest
import tio

WAIT = 5.0


def receive(d):
    packet = tio.Receive(d, WAIT)
    assert packet is not None, "no packet within the wait"
    return packet


def raw_peer():
    """A plain socket peer connected to a tio listener: (socket, tio descriptor)."""
    listener, port = tio.Listen()
    peer = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    d = tio.Accept(listener, WAIT)
    tio.CloseListener(listener)
    assert d is not None
    return peer, d


def frame(header, payload):
    return struct.pack("<IH", 2 + len(header) + len(payload), len(header)) + header + payload


@pytest.mark.parametrize("header,payload", [
    (b"", b""),
    (b"h", b""),
    (b"", b"p"),
    (b"head", b"x" * 100),
    (b"\x00" * 0xFFFF, b"y" * 70000),
], ids=["empty", "header only", "payload only", "small", "largest header"])
def test_a_packet_arrives_whole_both_ways(pair, header, payload):
    client, server = pair
    assert tio.Send(client, header, payload)
    assert receive(server) == (header, payload)
    assert tio.Send(server, payload[:10], header[:10])
    assert receive(client) == (payload[:10], header[:10])


def test_packets_keep_their_order_and_the_frame_on_the_wire(pair):
    client, server = pair
    for i in range(500):
        assert tio.Send(client, b"%d" % i, b"p" * (i % 37))
    for i in range(500):
        assert receive(server) == (b"%d" % i, b"p" * (i % 37))


def test_wire_form_is_length_header_length_header_payload():
    peer, d = raw_peer()
    try:
        assert tio.Send(d, b"HD", b"payload")
        expected = frame(b"HD", b"payload")
        got = b""
        while len(got) < len(expected):
            got += peer.recv(100)
        assert got == expected
        peer.sendall(frame(b"abc", b"defg") + frame(b"", b"z"))
        assert receive(d) == (b"abc", b"defg")
        assert receive(d) == (b"", b"z")
    finally:
        peer.close()
        tio.Close(d)


def test_frames_split_across_reads_and_many_in_one_read_arrive_whole():
    # A stream cut at awkward places: many frames in one write, then a large frame (bigger
    # than one read) dribbled in pieces that end mid-prefix and mid-body, with small frames
    # around it that share its reads.
    small = [(b"s%d" % i, b"q" * (i % 50)) for i in range(300)]
    large = (b"L" * 1000, bytes(range(256)) * 4096)
    stream = b"".join(frame(*f) for f in small) + frame(*large) + frame(b"after", b"it")
    peer, d = raw_peer()
    try:
        cuts = [0, len(stream) - len(frame(*large)) - 3, len(stream) - 100000, len(stream) - 17,
                len(stream) - 12, len(stream)]
        for start, end in zip(cuts, cuts[1:]):
            peer.sendall(stream[start:end])
            time.sleep(0.01)  # lets each piece arrive in reads of its own
        for expected in small + [large, (b"after", b"it")]:
            assert receive(d) == expected
    finally:
        peer.close()
        tio.Close(d)


def test_a_burst_sent_right_before_close_reaches_the_peer_whole():
    # Packets sent close together may wait for the I/O thread to write them as one batch:
    # closing the connection right after them must still hand them all to the socket.
    packets = [(b"b%d" % i, b"v" * (i % 90)) for i in range(2000)]
    peer, d = raw_peer()
    try:
        for header, payload in packets:
            assert tio.Send(d, header, payload)
        tio.Close(d)
        expected = b"".join(frame(*p) for p in packets)
        got = b""
        while len(got) < len(expected):
            chunk = peer.recv(1 << 16)
            if not chunk:
                break
            got += chunk
        assert got == expected
    finally:
        peer.close()


def test_a_burst_of_large_packets_read_as_fast_as_sent_is_never_refused():
    # 40 MiB sent in a tight loop to a peer that keeps reading: the queue's bound must refuse
    # nothing while the socket still takes bytes.
    payload = b"y" * 65536
    count = 600
    peer, d = raw_peer()
    expected = count * len(frame(b"h", payload))
    got = [0]

    def drain():
        peer.settimeout(10.0)
        try:
            while got[0] < expected:
                n = len(peer.recv(1 << 20))
                if not n:
                    break
                got[0] += n
        except OSError:
            pass

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        refused = sum(not tio.Send(d, b"h", payload) for _ in range(count))
        reader.join(30.0)
        assert refused == 0
        assert got[0] == expected
    finally:
        tio.Close(d)
        peer.close()


def test_receive_times_out_with_none(pair):
    client, _ = pair
    assert tio.Receive(client, 0.05) is None
    assert tio.IsOpen(client)


@pytest.mark.parametrize("bad", [
    struct.pack("<I", 0),
    struct.pack("<I", 1),
    struct.pack("<I", (16 << 20) + 1),
    struct.pack("<IH", 3, 2) + b"x",
], ids=["length 0", "length 1", "beyond 16 MiB", "header longer than frame"])
def test_a_bad_length_closes_only_its_connection(pair, bad):
    client, server = pair
    peer, d = raw_peer()
    try:
        peer.sendall(frame(b"ok", b"first") + bad)
        assert receive(d) == (b"ok", b"first")
        with pytest.raises(ConnectionError):
            tio.Receive(d, WAIT)
        assert not tio.IsOpen(d)
        assert not tio.Send(d, b"h", b"p")
        # The other connection carries on.
        assert tio.Send(client, b"still", b"here")
        assert receive(server) == (b"still", b"here")
    finally:
        peer.close()
        tio.Close(d)


def test_a_peer_closing_mid_frame_leaves_the_whole_frames_before_it():
    peer, d = raw_peer()
    try:
        peer.sendall(frame(b"a", b"1") + frame(b"b", b"2") + frame(b"c", b"333")[:5])
        peer.close()
        assert receive(d) == (b"a", b"1")
        assert receive(d) == (b"b", b"2")
        with pytest.raises(ConnectionError):
            tio.Receive(d, WAIT)
        assert not tio.IsOpen(d)
    finally:
        tio.Close(d)


def test_closed_connections_and_unknown_descriptors():
    peer, d = raw_peer()
    peer.close()
    with pytest.raises(ConnectionError):
        tio.Receive(d, WAIT)
    tio.Close(d)
    tio.Close(d)  # twice is harmless
    assert not tio.IsOpen(d)
    assert not tio.Send(d, b"", b"x")
    with pytest.raises(ConnectionError):
        tio.Receive(d, 0)
    with pytest.raises(OSError):
        tio.Accept(d, 0)


def test_connect_to_a_closed_port_raises_oserror():
    listener, port = tio.Listen()
    tio.CloseListener(listener)
    with pytest.raises(OSError):
        tio.Connect("127.0.0.1", port, 1.0)


def test_accept_times_out_with_none():
    listener, _ = tio.Listen()
    try:
        assert tio.Accept(listener, 0.05) is None
    finally:
        tio.CloseListener(listener)


def test_a_peer_that_never_reads_fills_the_queue_and_sends_answer_false_at_once():
    peer, d = raw_peer()
    try:
        payload = b"q" * 60000
        accepted = 0
        # 8 MiB of queue plus the kernel's buffers: bounded well below this many.
        for _ in range(2000):
            if not tio.Send(d, b"%d" % accepted, payload):
                break
            accepted += 1
        else:
            pytest.fail("sends never reported the full queue")
        assert not tio.Send(d, b"", payload)  # still full, still at once
        # Everything accepted arrives whole and in order.
        peer.settimeout(WAIT)
        buffer = bytearray()
        for i in range(accepted):
            expected = frame(b"%d" % i, payload)
            while len(buffer) < len(expected):
                chunk = peer.recv(1 << 20)
                assert chunk, "connection ended early"
                buffer += chunk
            assert buffer[:len(expected)] == expected, i
            del buffer[:len(expected)]
        assert not buffer
    finally:
        peer.close()
        tio.Close(d)


def test_partial_writes_resume_under_a_small_send_buffer(pair):
    client, server = pair
    assert tio.SetSendBufferSize(client, 4096)
    payloads = [bytes([i % 256]) * (50000 + i) for i in range(40)]
    for i, p in enumerate(payloads):
        assert tio.Send(client, b"%d" % i, p)
    for i, p in enumerate(payloads):
        assert receive(server) == (b"%d" % i, p)


def test_more_than_1024_waiting_packets_pause_reading_and_lose_nothing(pair):
    client, server = pair
    for i in range(3000):
        assert tio.Send(client, b"", struct.pack("<I", i))
    for i in range(3000):
        assert receive(server) == (b"", struct.pack("<I", i))


def test_unread_large_packets_pause_reading_by_their_bytes_and_lose_nothing():
    peer, d = raw_peer()
    try:
        payload = b"z" * (1 << 20)
        # Sent until the peer's writes stall: the waiting bytes stop the reading, not a count of
        # packets far above what a few of these fill.
        peer.settimeout(1.0)
        sent = 0
        try:
            for sent in range(100):
                peer.sendall(frame(b"%d" % sent, payload))
            sent += 1
        except socket.timeout:
            pass
        assert sent * len(payload) < (40 << 20), sent
        for i in range(sent):
            assert receive(d) == (b"%d" % i, payload)
    finally:
        peer.close()
        tio.Close(d)


def test_stats_count_send_calls(pair):
    client, server = pair
    before = tio.GetStats()
    assert set(before) == {"sendPacket", "sendFormatted"}
    tio.Send(client, b"", b"x")
    after = tio.GetStats()
    assert after["sendPacket"] == before["sendPacket"] + 1
    assert after["sendFormatted"] == before["sendFormatted"]
    receive(server)


def test_bad_arguments_raise():
    with pytest.raises(TypeError):
        tio.Send("x", b"", b"")
    with pytest.raises(ValueError):
        tio.Receive(1, -1.0)
    with pytest.raises(TypeError):
        tio.Connect("127.0.0.1", "port")
