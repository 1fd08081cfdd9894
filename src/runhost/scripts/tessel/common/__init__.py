"""Shared definitions of the host application."""
