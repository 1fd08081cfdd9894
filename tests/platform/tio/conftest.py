"""Shared fixtures of the transport tests: a connected pair on 127.0.0.1, closed afterwards."""
import pytest
import tio


@pytest.fixture
def pair():
    listener, port = tio.Listen()
    client = tio.Connect("127.0.0.1", port, 5.0)
    server = tio.Accept(listener, 5.0)
    assert server is not None
    tio.CloseListener(listener)
    yield client, server
    tio.Close(client)
    tio.Close(server)
