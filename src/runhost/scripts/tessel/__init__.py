"""The host application's packages (defaults shipped with the host)."""
