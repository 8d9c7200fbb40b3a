import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from app_session import FAKE_TARNO, start_app, start_attached_app  # noqa: E402


@pytest.fixture
def launch():
    """launch(env) starts the program with extra environment; closed after the test.
    With attached=True the test starts it, so that its session can be renewed."""
    apps = []

    def _launch(env=None, attached=False, **kwargs):
        app = (start_attached_app if attached else start_app)(env, **kwargs)
        apps.append(app)
        return app

    yield _launch
    for app in apps:
        app.close()


@pytest.fixture
def app(launch):
    """The program with the stand-in core as TARNO_BIN."""
    return launch({"TARNO_BIN": os.path.abspath(FAKE_TARNO)})
