"""Shared fixture of the stackless tests."""
import pytest
import stackless


@pytest.fixture(autouse=True)
def empty_scheduler():
    """Every test starts and ends with only the main tasklet runnable."""
    assert stackless.getruncount() == 1
    yield
    stackless.run()
    assert stackless.getruncount() == 1
    assert stackless.getcurrent() is stackless.getmain()
