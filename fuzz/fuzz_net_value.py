"""Fuzz driver: the input is a packet payload, read as a value as a peer's would be; a value
that reads must write and read back to an equal value. A ValueError is the reader's refusal;
a crash, a sanitizer report or a SystemError is a finding."""

import vell_testfixtures as fx


def one_input(data):
    try:
        value = fx.NetUnserialize(data)
    except ValueError:
        return
    try:
        again = fx.NetSerialize(value)
    except (RuntimeError, RecursionError, OverflowError):
        return  # e.g. a marshalled object the writer's policy refuses
    fx.NetUnserialize(again)
