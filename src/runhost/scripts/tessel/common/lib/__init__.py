"""Shared library modules of the host application."""
