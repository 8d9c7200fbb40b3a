"""A notification shows the panel's texts as the characters they hold, also
when they carry what a notification server would read as markup: a hidden
panel whose connect at start fails, with the core's path in the text."""
import json
import xml.etree.ElementTree as ElementTree

import pytest

from deadlines import scaled
from session_bus import SessionBus, wait_for
from test_desktop import notify_calls
from test_hidden_start import APP_ID, CONNECTION, HiddenPanel

MARKUP_SERVER = ["body", "body-markup", "icon-static"]
PLAIN_SERVER = ["body", "icon-static"]


def as_shown(body, reads_markup):
    """What a server shows of `body`: for a markup server, its text once parsed,
    and no element (a link, a picture, bold) may come of it."""
    if not reads_markup:
        return body
    parsed = ElementTree.fromstring(f"<body>{body}</body>")
    assert len(parsed) == 0, f"markup in the notification: {body!r}"
    return parsed.text or ""


@pytest.mark.parametrize("capabilities", [MARKUP_SERVER, PLAIN_SERVER], ids=["markup", "plain"])
def test_a_failure_with_markup_characters_arrives_as_those_characters(tmp_path, capabilities):
    bus = SessionBus(str(tmp_path))
    panel = None
    try:
        bus.start_watcher()
        bus.start_notification_server(capabilities)
        config = tmp_path / "config"
        (config / APP_ID).mkdir(parents=True)
        (config / APP_ID / "settings.json").write_text(
            json.dumps({"connectAtStart": True, "connection": CONNECTION}))
        core = tmp_path / "<b>&</b>"  # no such core: the start fails, naming it
        panel = HiddenPanel({**bus.env(), "XDG_CONFIG_HOME": str(config), "TARNO_BIN": str(core),
                             "NO_AT_BRIDGE": "1"}, tmp_path / "gui.stderr")
        calls = wait_for(lambda: notify_calls(bus), timeout=scaled(30), message="a notification")
        text = f"Connect at start failed: Failed to start tarno ({core}): No such file or directory (os error 2)"
        assert len(calls) == 1
        _, _, _, summary, body, _, _, _ = calls[0]
        assert summary == "tarno VPN disconnected"
        assert as_shown(body, "body-markup" in capabilities) == text
    finally:
        if panel is not None:
            panel.close()
        bus.close()
