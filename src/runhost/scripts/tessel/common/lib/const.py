"""Constants every process of a cluster agrees on: the address types of routed packets."""

ADDRESS_TYPE_NODE = 1
ADDRESS_TYPE_CLIENT = 2
