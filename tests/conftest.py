"""Fixtures shared by the end-to-end tests (the drivers are in harness.py)."""
import pytest

import harness


@pytest.fixture
def terminal(tmp_path):
    """Starts torvex in an 80 x 25 pty: terminal(args=(), cwd=tmp_path,
    env=None). Every terminal started is closed (killed if still running)
    when the test ends."""
    started = []

    def start(args=(), cwd=None, env=None, **kw):
        t = harness.Terminal(args=args, cwd=cwd or tmp_path, env=env, **kw)
        started.append(t)
        return t

    yield start
    for t in started:
        t.close()
