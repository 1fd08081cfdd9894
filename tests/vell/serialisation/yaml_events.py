"""The document forms of YAML object files as PyYAML events, built from the format's rules (not
from our writer), and emitted by the same libyaml emitter through PyYAML's CDumper."""
import struct

import yaml
from yaml.events import (AliasEvent, DocumentEndEvent, DocumentStartEvent, MappingEndEvent,
                         MappingStartEvent, ScalarEvent, SequenceEndEvent, SequenceStartEvent,
                         StreamEndEvent, StreamStartEvent)


def plain(text):
    return ScalarEvent(None, None, (True, False), text)


def quoted(text):
    return ScalarEvent(None, None, (True, True), text, style='"')


def binary(text):
    return ScalarEvent(None, "tag:yaml.org,2002:binary", (True, False), text)


def mapping(anchor=None):
    return MappingStartEvent(anchor, None, True, flow_style=False)


def block_list():
    return SequenceStartEvent(None, None, True, flow_style=None)


def flow_list():
    return SequenceStartEvent(None, None, False, flow_style=True)


def trimmed(text):
    """Trailing zeros go while more than one digit follows the point."""
    if "." in text:
        while len(text) - text.index(".") > 2 and text.endswith("0"):
            text = text[:-1]
    return text


def float_text(value):
    """A float member: "%.7f" of the value narrowed to float and widened again."""
    return trimmed("%.7f" % struct.unpack("f", struct.pack("f", value))[0])


def double_text(value):
    return trimmed("%.12f" % value)


def document(body):
    """The stream around an object's events."""
    return ([StreamStartEvent(encoding="utf-8"), DocumentStartEvent(explicit=False)] + body +
            [DocumentEndEvent(explicit=False), StreamEndEvent()])


def emit(body):
    return yaml.emit(document(body), Dumper=yaml.CDumper, indent=4)


def obj(type_name, members=(), anchor=None, metadata=None):
    """An object mapping: "type", its metadata sorted by key, then (name, events) pairs."""
    events = [mapping(anchor), plain("type"), plain(type_name)]
    if metadata:
        events += [plain("__vellmetadata__"), mapping()]
        for key in sorted(metadata):
            events += [quoted(key), quoted(metadata[key])]
        events.append(MappingEndEvent())
    for name, value in members:
        events += [plain(name)] + value
    return events + [MappingEndEvent()]


def alias(anchor):
    return [AliasEvent(anchor)]


def seq(items, flow=False):
    events = [flow_list() if flow else block_list()]
    for item in items:
        events += item
    return events + [SequenceEndEvent()]


def structure_list(fields, items):
    """fields: (name, code, offset); items: one list of component events per element."""
    definition = [seq([[quoted(n)], [plain(str(c))], [plain(str(o))]], flow=True)
                  for n, c, o in fields]
    return ([mapping(), plain("structure")] + seq(definition, flow=True) +
            [plain("items")] + seq([seq(item, flow=True) for item in items]) + [MappingEndEvent()])
