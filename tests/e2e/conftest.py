import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from app_session import FAKE_TARNO, start_app  # noqa: E402


@pytest.fixture
def launch():
    """launch(env) starts the program with extra environment; closed after the test."""
    apps = []

    def _launch(env=None, **kwargs):
        app = start_app(env, **kwargs)
        apps.append(app)
        return app

    yield _launch
    for app in apps:
        app.close()


@pytest.fixture
def app(launch):
    """The program with the stand-in core as TARNO_BIN."""
    return launch({"TARNO_BIN": os.path.abspath(FAKE_TARNO)})
